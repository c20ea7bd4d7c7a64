#include "paquete/inflate.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace tavelora {
namespace {

constexpr unsigned kMaxCodeLength = 15;
constexpr unsigned kDirectBits = 10;
constexpr unsigned kDirectSize = 1u << kDirectBits;
constexpr unsigned kLiteralLengthSymbols = 288;
constexpr unsigned kDistanceSymbols = 30;
constexpr unsigned kCodeLengthSymbols = 19;
constexpr unsigned kMaxDynamicLiteralLength = 286;
constexpr unsigned kMaxDynamicDistance = 30;
constexpr unsigned kEndOfBlock = 256;
constexpr unsigned kLastLengthSymbol = 285;
constexpr unsigned kLastDistanceSymbol = 29;
constexpr std::size_t kMaxMatchLength = 258;

constexpr std::uint32_t kAdlerModulus = 65521;
// The largest run of bytes whose sums cannot overflow 32 bits before the reduction.
constexpr std::size_t kAdlerBlock = 5552;

constexpr std::array<std::uint16_t, 29> kLengthBase = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                                       15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                                       67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<std::uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<std::uint16_t, 30> kDistanceBase = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::array<std::uint8_t, 30> kDistanceExtra = {0, 0, 0,  0,  1,  1,  2,  2,  3,  3,
                                                         4, 4, 5,  5,  6,  6,  7,  7,  8,  8,
                                                         9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr std::array<std::uint8_t, 19> kCodeLengthOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                           11, 4,  12, 3, 13, 2, 14, 1, 15};

// What a decoded symbol means, resolved once when a table is built so that the decoding loop
// needs a single lookup: code length (bits 0-3), extra bits (4-7), symbol (8-16), base (17-31).
enum class Alphabet { kLiteralLength, kDistance, kCodeLength };

constexpr std::uint32_t MakeEntry(Alphabet alphabet, unsigned symbol, unsigned codeLength) {
  unsigned extra = 0;
  unsigned base = 0;
  if (alphabet == Alphabet::kLiteralLength && symbol > kEndOfBlock && symbol <= kLastLengthSymbol) {
    extra = kLengthExtra[symbol - 257];
    base = kLengthBase[symbol - 257];
  } else if (alphabet == Alphabet::kDistance && symbol <= kLastDistanceSymbol) {
    extra = kDistanceExtra[symbol];
    base = kDistanceBase[symbol];
  }
  return codeLength | (extra << 4) | (symbol << 8) | (base << 17);
}
constexpr unsigned EntryCodeLength(std::uint32_t entry) {
  return entry & 15;
}
constexpr unsigned EntryExtra(std::uint32_t entry) {
  return (entry >> 4) & 15;
}
constexpr unsigned EntrySymbol(std::uint32_t entry) {
  return (entry >> 8) & 511;
}
constexpr unsigned EntryBase(std::uint32_t entry) {
  return entry >> 17;
}

// Input bits, least significant first. The buffer is wider than the 32 bits a byte-at-a-time
// reader needs so that one unaligned load tops it up for a whole length/distance pair; what the
// caller sees (which bits, and whether the input ran out) is the same.
struct InflateBitReader {
  const std::uint8_t* next;
  const std::uint8_t* end;
  std::uint64_t buffer = 0;
  unsigned count = 0;  // valid bits; the buffer may hold copies of later bytes above them
  bool overrun = false;

  // Loads whole input bytes until at least 56 bits are held or the input is exhausted.
  void Refill() {
    if (end - next >= 8) {
      std::uint64_t word;
      std::memcpy(&word, next, sizeof word);
      // The partial byte above the valid bits is loaded again, at the same place, next time.
      buffer |= word << count;
      next += (63 - count) >> 3;
      count |= 56;
    } else {
      while (count <= 56 && next != end) {
        buffer |= std::uint64_t{*next++} << count;
        count += 8;
      }
    }
  }

  void Drop(unsigned n) {
    buffer >>= n;
    count -= n;
  }

  // n is at most 16; yields 0 and sets the overrun flag when the input cannot supply n bits.
  std::uint32_t Bits(unsigned n) {
    if (count < n) {
      Refill();
      if (count < n) {
        overrun = true;
        return 0;
      }
    }
    const auto value = static_cast<std::uint32_t>(buffer & ((std::uint64_t{1} << n) - 1));
    Drop(n);
    return value;
  }

  // Drops the bits up to the next byte boundary and hands the whole bytes still buffered back to
  // the input, so that byte-wise reads continue exactly where the bits stopped.
  void AlignToByte() {
    Drop(count & 7);
    next -= count >> 3;
    buffer = 0;
    count = 0;
  }

  [[nodiscard]] std::size_t BytesLeft() const { return static_cast<std::size_t>(end - next); }
};

template <unsigned MaxSymbols>
struct HuffmanTable {
  std::array<std::uint16_t, kMaxCodeLength + 1> counts;
  std::array<std::uint16_t, MaxSymbols> symbols;  // canonical order: by length, then value
  std::array<std::uint32_t, kDirectSize> direct;  // entries for codes of up to 10 bits
  Alphabet alphabet;
};

unsigned ReverseBits(unsigned code, unsigned length) {
  unsigned reversed = 0;
  for (unsigned i = 0; i < length; ++i) {
    reversed = (reversed << 1) | (code & 1);
    code >>= 1;
  }
  return reversed;
}

// False for an over-subscribed set; incomplete sets, empty ones included, are accepted.
template <unsigned MaxSymbols>
bool BuildTable(HuffmanTable<MaxSymbols>& table, const std::uint8_t* lengths, unsigned n,
                Alphabet alphabet) {
  table.alphabet = alphabet;
  table.counts.fill(0);
  for (unsigned symbol = 0; symbol < n; ++symbol) ++table.counts[lengths[symbol]];
  table.counts[0] = 0;

  int left = 1;
  for (unsigned length = 1; length <= kMaxCodeLength; ++length) {
    left = left * 2 - table.counts[length];
    if (left < 0) return false;
  }

  std::array<std::uint16_t, kMaxCodeLength + 2> offsets{};
  for (unsigned length = 1; length <= kMaxCodeLength; ++length)
    offsets[length + 1] = static_cast<std::uint16_t>(offsets[length] + table.counts[length]);
  for (unsigned symbol = 0; symbol < n; ++symbol)
    if (lengths[symbol] != 0) table.symbols[offsets[lengths[symbol]]++] = std::uint16_t(symbol);

  table.direct.fill(0);
  unsigned code = 0;
  unsigned index = 0;
  for (unsigned length = 1; length <= kDirectBits; ++length) {
    for (unsigned k = 0; k < table.counts[length]; ++k, ++code) {
      const std::uint32_t entry = MakeEntry(alphabet, table.symbols[index++], length);
      for (unsigned slot = ReverseBits(code, length); slot < kDirectSize; slot += 1u << length)
        table.direct[slot] = entry;
    }
    code <<= 1;
  }
  return true;
}

// The canonical walk, for codes longer than the direct table covers and for the last bits of
// the input. Walks from length 1 so that it stands on its own whatever the direct entry said.
template <unsigned MaxSymbols>
[[gnu::noinline]] bool DecodeCanonically(InflateBitReader& bits,
                                         const HuffmanTable<MaxSymbols>& table,
                                         std::uint32_t& entry) {
  std::uint64_t pending = bits.buffer;
  int code = 0;
  int first = 0;
  int index = 0;
  for (unsigned length = 1; length <= kMaxCodeLength && length <= bits.count; ++length) {
    code |= static_cast<int>(pending & 1);
    pending >>= 1;
    const int count = table.counts[length];
    if (code - count < first) {
      entry = MakeEntry(table.alphabet, table.symbols[index + (code - first)], length);
      bits.Drop(length);
      return true;
    }
    index += count;
    first = (first + count) << 1;
    code <<= 1;
  }
  return false;
}

template <unsigned MaxSymbols>
inline bool DecodeSymbol(InflateBitReader& bits, const HuffmanTable<MaxSymbols>& table,
                         std::uint32_t& entry) {
  if (bits.count < kMaxCodeLength) bits.Refill();
  entry = table.direct[bits.buffer & (kDirectSize - 1)];
  const unsigned length = EntryCodeLength(entry);
  // Unsigned wrap sends "no entry" (length 0) down the slow path with the short-buffer case.
  if (length - 1 < bits.count) {
    bits.Drop(length);
    return true;
  }
  return DecodeCanonically(bits, table, entry);
}

// The output grows in its own zero-filled steps inside the capacity reserved up front, so that
// bytes are written through a pointer instead of one push_back at a time. Its size never passes
// the limit; the bytes past `length` are scratch until the call ends.
struct InflateOutput {
  static constexpr std::size_t kStep = 256 * 1024;
  // Matches at distance 8 or more are copied 8 bytes at a time and may write this far past their
  // end, always inside the vector's size.
  static constexpr std::size_t kCopySlack = 8;
  static constexpr std::size_t kLargestReservation = 64u * 1024 * 1024;

  std::vector<std::uint8_t>& bytes;
  std::size_t limit;
  std::uint8_t* data = nullptr;
  std::size_t length = 0;

  [[nodiscard]] std::size_t Space() const { return bytes.size() - length; }

  // Makes at least `wanted` bytes writable past `length`, or all of them up to the limit.
  void Provide(std::size_t wanted) {
    if (Space() >= wanted || bytes.size() == limit) return;
    const std::size_t grown = std::max(length + wanted, bytes.size() + kStep);
    bytes.resize(std::min(grown, limit));
    data = bytes.data();
  }
};

bool DecodeBlockData(InflateBitReader& bits, const HuffmanTable<kLiteralLengthSymbols>& literals,
                     const HuffmanTable<kDistanceSymbols>& distances, InflateOutput& out) {
  for (;;) {
    if (out.Space() < kMaxMatchLength + InflateOutput::kCopySlack)
      out.Provide(kMaxMatchLength + InflateOutput::kCopySlack);
    std::uint32_t entry;
    if (!DecodeSymbol(bits, literals, entry)) return false;
    const unsigned symbol = EntrySymbol(entry);
    if (symbol < kEndOfBlock) {
      if (out.length == out.limit) return false;
      out.data[out.length++] = static_cast<std::uint8_t>(symbol);
      continue;
    }
    if (symbol == kEndOfBlock) return true;
    if (symbol > kLastLengthSymbol) return false;
    const std::size_t length = EntryBase(entry) + bits.Bits(EntryExtra(entry));

    if (!DecodeSymbol(bits, distances, entry)) return false;
    if (EntrySymbol(entry) > kLastDistanceSymbol) return false;
    const std::size_t distance = EntryBase(entry) + bits.Bits(EntryExtra(entry));
    if (bits.overrun) return false;
    if (distance > out.length || length > out.limit - out.length) return false;

    // Byte order matters when the distance is shorter than the length: the copy reads bytes it
    // has just written, repeating the recent ones.
    std::uint8_t* to = out.data + out.length;
    const std::uint8_t* from = to - distance;
    if (distance >= 8 && out.Space() >= length + InflateOutput::kCopySlack) {
      std::uint8_t* const stop = to + length;
      do {
        std::uint64_t word;
        std::memcpy(&word, from, sizeof word);
        std::memcpy(to, &word, sizeof word);
        to += 8;
        from += 8;
      } while (to < stop);
    } else if (distance == 1) {
      std::memset(to, *from, length);
    } else {
      for (std::size_t i = 0; i < length; ++i) to[i] = from[i];
    }
    out.length += length;
  }
}

bool CopyStoredBlock(InflateBitReader& bits, InflateOutput& out) {
  bits.AlignToByte();
  if (bits.BytesLeft() < 4) return false;
  const unsigned length = bits.next[0] | (bits.next[1] << 8);
  const unsigned complement = bits.next[2] | (bits.next[3] << 8);
  bits.next += 4;
  if ((length ^ 0xFFFFu) != complement) return false;
  if (length > out.limit - out.length) return false;
  if (bits.BytesLeft() < length) return false;
  out.Provide(length);
  if (length != 0) std::memcpy(out.data + out.length, bits.next, length);
  out.length += length;
  bits.next += length;
  return true;
}

void BuildFixedTables(HuffmanTable<kLiteralLengthSymbols>& literals,
                      HuffmanTable<kDistanceSymbols>& distances) {
  std::array<std::uint8_t, kLiteralLengthSymbols> lengths;
  std::fill(lengths.begin(), lengths.begin() + 144, std::uint8_t{8});
  std::fill(lengths.begin() + 144, lengths.begin() + 256, std::uint8_t{9});
  std::fill(lengths.begin() + 256, lengths.begin() + 280, std::uint8_t{7});
  std::fill(lengths.begin() + 280, lengths.end(), std::uint8_t{8});
  (void)BuildTable(literals, lengths.data(), kLiteralLengthSymbols, Alphabet::kLiteralLength);
  lengths.fill(5);
  (void)BuildTable(distances, lengths.data(), kDistanceSymbols, Alphabet::kDistance);
}

bool ReadDynamicTables(InflateBitReader& bits, HuffmanTable<kLiteralLengthSymbols>& literals,
                       HuffmanTable<kDistanceSymbols>& distances) {
  const unsigned literalCount = bits.Bits(5) + 257;
  const unsigned distanceCount = bits.Bits(5) + 1;
  const unsigned codeLengthCount = bits.Bits(4) + 4;
  if (bits.overrun) return false;
  if (literalCount > kMaxDynamicLiteralLength || distanceCount > kMaxDynamicDistance) return false;

  std::array<std::uint8_t, kCodeLengthSymbols> codeLengthLengths{};
  for (unsigned i = 0; i < codeLengthCount; ++i)
    codeLengthLengths[kCodeLengthOrder[i]] = static_cast<std::uint8_t>(bits.Bits(3));
  if (bits.overrun) return false;
  HuffmanTable<kCodeLengthSymbols> codeLengths;
  if (!BuildTable(codeLengths, codeLengthLengths.data(), kCodeLengthSymbols, Alphabet::kCodeLength))
    return false;

  std::array<std::uint8_t, kMaxDynamicLiteralLength + kMaxDynamicDistance> lengths{};
  const unsigned total = literalCount + distanceCount;
  unsigned position = 0;
  while (position < total) {
    std::uint32_t entry;
    if (!DecodeSymbol(bits, codeLengths, entry)) return false;
    const unsigned symbol = EntrySymbol(entry);
    if (symbol < 16) {
      lengths[position++] = static_cast<std::uint8_t>(symbol);
      continue;
    }
    std::uint8_t value = 0;
    unsigned repeat;
    if (symbol == 16) {
      if (position == 0) return false;
      value = lengths[position - 1];
      repeat = 3 + bits.Bits(2);
    } else if (symbol == 17) {
      repeat = 3 + bits.Bits(3);
    } else {
      repeat = 11 + bits.Bits(7);
    }
    if (bits.overrun || repeat > total - position) return false;
    std::fill_n(lengths.begin() + position, repeat, value);
    position += repeat;
  }
  if (lengths[kEndOfBlock] == 0) return false;
  return BuildTable(literals, lengths.data(), literalCount, Alphabet::kLiteralLength) &&
         BuildTable(distances, lengths.data() + literalCount, distanceCount, Alphabet::kDistance);
}

bool Inflate(const std::uint8_t* input, std::size_t inputLength, std::size_t outputLimit,
             std::vector<std::uint8_t>& output) {
  if (input == nullptr || inputLength < 6) return false;

  const unsigned method = input[0];
  const unsigned flags = input[1];
  if ((method & 0x0F) != 8 || (method >> 4) > 7 || (method * 256 + flags) % 31 != 0 ||
      (flags & 0x20) != 0)
    return false;

  // The limit is the record's declared size, already bounded by the caller: reserving it once
  // keeps the output in place for the whole decoding.
  output.reserve(std::min(outputLimit, InflateOutput::kLargestReservation));
  InflateOutput out{output, outputLimit};
  out.data = output.data();
  InflateBitReader bits{input + 2, input + inputLength};

  HuffmanTable<kLiteralLengthSymbols> literals;
  HuffmanTable<kDistanceSymbols> distances;
  bool last = false;
  while (!last) {
    last = bits.Bits(1) != 0;
    const std::uint32_t type = bits.Bits(2);
    if (bits.overrun) return false;
    bool good = false;
    if (type == 0) {
      good = CopyStoredBlock(bits, out);
    } else if (type == 1) {
      BuildFixedTables(literals, distances);
      good = DecodeBlockData(bits, literals, distances, out);
    } else if (type == 2) {
      good = ReadDynamicTables(bits, literals, distances) &&
             DecodeBlockData(bits, literals, distances, out);
    }
    if (!good) return false;
  }

  bits.AlignToByte();
  if (bits.BytesLeft() < 4) return false;
  const std::uint32_t expected = (std::uint32_t{bits.next[0]} << 24) |
                                 (std::uint32_t{bits.next[1]} << 16) |
                                 (std::uint32_t{bits.next[2]} << 8) | bits.next[3];
  output.resize(out.length);
  return Adler32(output.data(), output.size(), 1) == expected;
}

}  // namespace

std::uint32_t Adler32(const std::uint8_t* data, std::size_t length, std::uint32_t start) {
  std::uint32_t low = start & 0xFFFF;
  std::uint32_t high = start >> 16;
  while (length != 0) {
    std::size_t block = std::min(length, kAdlerBlock);
    length -= block;
    for (; block >= 8; block -= 8, data += 8) {
      low += data[0];
      high += low;
      low += data[1];
      high += low;
      low += data[2];
      high += low;
      low += data[3];
      high += low;
      low += data[4];
      high += low;
      low += data[5];
      high += low;
      low += data[6];
      high += low;
      low += data[7];
      high += low;
    }
    for (; block != 0; --block) {
      low += *data++;
      high += low;
    }
    low %= kAdlerModulus;
    high %= kAdlerModulus;
  }
  return (high << 16) | low;
}

bool InflateZlib(const std::uint8_t* input, std::size_t inputLength, std::size_t outputLimit,
                 std::vector<std::uint8_t>& output) {
  output.clear();
  // A failed stream leaves nothing behind, not even the bytes decoded before the fault.
  if (Inflate(input, inputLength, outputLimit, output)) return true;
  output.clear();
  return false;
}

}  // namespace tavelora
