#include <gtest/gtest.h>

#include <windows.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "paquete/inflate.h"
#include "pruebas/apoyo/carpetas.h"

namespace tavelora {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Deflate(const Bytes& data, int level, int strategy, int windowBits = 15, int memLevel = 8) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, level, Z_DEFLATED, windowBits, memLevel, strategy), Z_OK);
  Bytes out(deflateBound(&stream, static_cast<uLong>(data.size())));
  stream.next_in = const_cast<Bytef*>(data.data());
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// Deflates in slices with a flush after each, which leaves empty stored blocks (LEN 0) and
// many short blocks in the stream.
Bytes DeflateFlushing(const Bytes& data, std::size_t slice, int flush) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, 6, Z_DEFLATED, 15, 1, Z_DEFAULT_STRATEGY), Z_OK);
  Bytes out(deflateBound(&stream, static_cast<uLong>(data.size())) + data.size() / slice * 16 + 64);
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  for (std::size_t at = 0; at < data.size(); at += slice) {
    stream.next_in = const_cast<Bytef*>(data.data() + at);
    stream.avail_in = static_cast<uInt>(std::min(slice, data.size() - at));
    EXPECT_EQ(deflate(&stream, flush), Z_OK);
  }
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

bool Inflate(const Bytes& stream, std::size_t limit, Bytes& out) {
  return InflateZlib(stream.data(), stream.size(), limit, out);
}

// Contents that make zlib choose every kind of block and match.
Bytes Text(std::size_t size) {
  static const char* const words[] = {
      "el ",       "paquete ", "servicio ", "de ",       "la ", "carpeta ", "archivo ", "instala ",
      "Tavelora ", "\r\n",     "copia ",    "registro ", "y ",  "con ",     "0.19.67 "};
  std::mt19937 random(7);
  Bytes out;
  while (out.size() < size) {
    const std::string word = words[random() % std::size(words)];
    out.insert(out.end(), word.begin(), word.end());
  }
  out.resize(size);
  return out;
}

Bytes RandomBytes(std::size_t size) {
  std::mt19937 random(11);
  Bytes out(size);
  for (auto& b : out) b = static_cast<std::uint8_t>(random());
  return out;
}

Bytes Runs(std::size_t size) {
  std::mt19937 random(13);
  Bytes out;
  while (out.size() < size) out.insert(out.end(), random() % 2000 + 1, std::uint8_t(random()));
  out.resize(size);
  return out;
}

// One byte repeated: distance 1 and length 258, over and over.
Bytes OneByteRepeated(std::size_t size) {
  return Bytes(size, 'a');
}

Bytes OwnExecutable(std::size_t size) {
  wchar_t path[MAX_PATH];
  EXPECT_NE(GetModuleFileNameW(nullptr, path, MAX_PATH), 0u);
  const std::string text = pruebas::LeerArchivo(path);
  return Bytes(text.begin(), text.begin() + std::min(size, text.size()));
}

TEST(InflateAgreement, DecodesWhatZlibMakesAtEveryLevelAndStrategy) {
  const struct {
    const char* name;
    Bytes data;
  } contents[] = {
      {"texto", Text(150000)},
      {"aleatorio", RandomBytes(70000)},
      {"rachas", Runs(150000)},
      {"un byte", OneByteRepeated(100000)},
      {"ejecutable", OwnExecutable(300000)},
  };
  const int strategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
  for (const auto& content : contents)
    for (int level = 0; level <= 9; ++level)
      for (int strategy : strategies) {
        const Bytes stream = Deflate(content.data, level, strategy);
        Bytes out;
        EXPECT_TRUE(Inflate(stream, content.data.size(), out));
        EXPECT_TRUE(out == content.data)
            << content.name << " level " << level << " strategy " << strategy;
      }
}

TEST(InflateAgreement, DecodesFlushedStreamsAndEveryWindowSize) {
  const Bytes text = Text(60000);
  for (int flush : {Z_SYNC_FLUSH, Z_FULL_FLUSH, Z_PARTIAL_FLUSH, Z_BLOCK}) {
    Bytes out;
    EXPECT_TRUE(Inflate(DeflateFlushing(text, 997, flush), text.size(), out));
    EXPECT_TRUE(out == text) << "flush " << flush;
  }
  for (int windowBits = 9; windowBits <= 15; ++windowBits) {
    Bytes out;
    EXPECT_TRUE(Inflate(Deflate(text, 9, Z_DEFAULT_STRATEGY, windowBits, 1), text.size(), out));
    EXPECT_TRUE(out == text) << "window bits " << windowBits;
  }
}

TEST(InflateAgreement, EveryTruncationFails) {
  // Small streams of each block type, so the end of the input falls in every kind of field.
  const Bytes text = Text(3000);
  for (int level : {0, 1, 9})
    for (int strategy : {Z_DEFAULT_STRATEGY, Z_FIXED}) {
      const Bytes stream = Deflate(text, level, strategy);
      Bytes out;
      ASSERT_TRUE(Inflate(stream, text.size(), out));
      for (std::size_t size = 0; size < stream.size(); ++size)
        EXPECT_FALSE(InflateZlib(stream.data(), size, text.size(), out))
            << "level " << level << " strategy " << strategy << " cut at " << size;
    }
}

TEST(InflateLimit, ExactlyTheLimitPassesAndOneByteOverFails) {
  const struct {
    const char* name;
    Bytes data;
    int level;
    int strategy;
  } cases[] = {
      {"stored", Text(5000), 0, Z_DEFAULT_STRATEGY},
      {"matches", OneByteRepeated(5000), 9, Z_DEFAULT_STRATEGY},
      {"literals", Text(5000), 9, Z_HUFFMAN_ONLY},
      {"text", Text(5000), 9, Z_DEFAULT_STRATEGY},
  };
  for (const auto& c : cases) {
    const Bytes stream = Deflate(c.data, c.level, c.strategy);
    Bytes out;
    EXPECT_TRUE(Inflate(stream, c.data.size(), out)) << c.name;
    EXPECT_EQ(out.size(), c.data.size()) << c.name;
    EXPECT_FALSE(Inflate(stream, c.data.size() - 1, out)) << c.name;
    EXPECT_TRUE(out.empty()) << c.name;
    EXPECT_TRUE(Inflate(stream, c.data.size() + 100000, out)) << c.name;
    EXPECT_TRUE(out == c.data) << c.name;
  }
}

// Writes DEFLATE bits in stream order, and wraps them in a zlib header and check value.
class BitWriter {
 public:
  void Bits(std::uint32_t value, unsigned count) {
    for (unsigned i = 0; i < count; ++i) Bit((value >> i) & 1);
  }
  // Huffman codes go most significant bit first.
  void Code(std::uint32_t code, unsigned length) {
    for (unsigned i = length; i-- > 0;) Bit((code >> i) & 1);
  }
  void AlignToByte() {
    while (used_ != 0) Bit(0);
  }
  void Byte(std::uint8_t b) { Bits(b, 8); }

  // The stream as zlib would frame it, checked against `decoded`.
  Bytes Zlib(const Bytes& decoded, std::uint8_t cmf = 0x78, std::uint8_t flg = 0x9C) {
    AlignToByte();
    Bytes out = {cmf, flg};
    out.insert(out.end(), bytes_.begin(), bytes_.end());
    const uLong adler = adler32(1, decoded.data(), static_cast<uInt>(decoded.size()));
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(std::uint8_t(adler >> shift));
    return out;
  }

 private:
  void Bit(unsigned bit) {
    if (used_ == 0) bytes_.push_back(0);
    bytes_.back() = std::uint8_t(bytes_.back() | (bit << used_));
    used_ = (used_ + 1) % 8;
  }
  Bytes bytes_;
  unsigned used_ = 0;
};

// Canonical codes of a set of code lengths.
std::vector<std::uint32_t> CanonicalCodes(const Bytes& lengths) {
  unsigned counts[16] = {};
  for (auto l : lengths) ++counts[l];
  counts[0] = 0;
  std::uint32_t next[16] = {};
  for (int l = 1; l < 16; ++l) next[l] = (next[l - 1] + counts[l - 1]) << 1;
  std::vector<std::uint32_t> codes(lengths.size());
  for (std::size_t s = 0; s < lengths.size(); ++s)
    if (lengths[s] != 0) codes[s] = next[lengths[s]]++;
  return codes;
}

struct Code {
  Bytes lengths;
  std::vector<std::uint32_t> codes = CanonicalCodes(lengths);
  void Write(BitWriter& w, unsigned symbol) const { w.Code(codes[symbol], lengths[symbol]); }
};

void FixedSymbol(BitWriter& w, unsigned symbol) {
  if (symbol < 144)
    w.Code(0x30 + symbol, 8);
  else if (symbol < 256)
    w.Code(0x190 + symbol - 144, 9);
  else if (symbol < 280)
    w.Code(symbol - 256, 7);
  else
    w.Code(0xC0 + symbol - 280, 8);
}

// A complete code-length code: 0 to 12 take 4 bits, 13 to 18 take 5.
const Code kCodeLengthCode{[] {
  Bytes l(19, 4);
  for (int s = 13; s < 19; ++s) l[s] = 5;
  return l;
}()};
constexpr unsigned kCodeLengthOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                           11, 4,  12, 3, 13, 2, 14, 1, 15};

// One code-length symbol of a dynamic header and its extra bits.
struct LengthItem {
  unsigned symbol;
  unsigned extra = 0;
};

// Starts a dynamic block; HLIT and HDIST are written as given, even when out of range.
void DynamicHeader(BitWriter& w, bool final, unsigned literalCount, unsigned distanceCount,
                   const std::vector<LengthItem>& items) {
  w.Bits(final, 1);
  w.Bits(2, 2);
  w.Bits(literalCount - 257, 5);
  w.Bits(distanceCount - 1, 5);
  w.Bits(19 - 4, 4);
  for (unsigned s : kCodeLengthOrder) w.Bits(kCodeLengthCode.lengths[s], 3);
  for (const LengthItem& item : items) {
    kCodeLengthCode.Write(w, item.symbol);
    if (item.symbol == 16) w.Bits(item.extra, 2);
    if (item.symbol == 17) w.Bits(item.extra, 3);
    if (item.symbol == 18) w.Bits(item.extra, 7);
  }
}

std::vector<LengthItem> Plain(const Bytes& lengths) {
  std::vector<LengthItem> items;
  for (auto l : lengths) items.push_back({l});
  return items;
}

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Literal/length code: every symbol of the table 9 bits (an incomplete set); distances 5 bits.
Bytes NineBitLiterals(unsigned count) {
  return Bytes(count, 9);
}

// "ab", then a match of length 3 at distance 2, then the end of block: decodes to "ababa".
void WriteSmallBody(BitWriter& w, const Code& literals, const Code& distances) {
  literals.Write(w, 'a');
  literals.Write(w, 'b');
  literals.Write(w, 257);  // length 3
  distances.Write(w, 1);   // distance 2
  literals.Write(w, 256);
}

Bytes DynamicStream(unsigned literalCount, unsigned distanceCount) {
  const Code literals{NineBitLiterals(literalCount)};
  const Code distances{Bytes(distanceCount, 5)};
  BitWriter w;
  DynamicHeader(w, true, literalCount, distanceCount,
                Plain(Concat(literals.lengths, distances.lengths)));
  WriteSmallBody(w, literals, distances);
  return w.Zlib(Bytes{'a', 'b', 'a', 'b', 'a'});
}

struct StreamCase {
  const char* name;
  Bytes stream;
  bool good;
  Bytes decoded = {};
  std::size_t limit = 1000;
};

void ExpectCases(const std::vector<StreamCase>& cases) {
  for (const StreamCase& c : cases) {
    Bytes out;
    EXPECT_EQ(Inflate(c.stream, c.limit, out), c.good) << c.name;
    EXPECT_TRUE(c.good ? out == c.decoded : out.empty()) << c.name;
  }
}

// The smallest stream: one final fixed block holding only the end-of-block code.
Bytes EmptyFixedStream(std::uint8_t cmf, std::uint8_t flg) {
  BitWriter w;
  w.Bits(1, 1);
  w.Bits(1, 2);
  FixedSymbol(w, 256);
  return w.Zlib({}, cmf, flg);
}

// FLG with its check bits set so that CMF * 256 + FLG is a multiple of 31.
std::uint8_t Checked(std::uint8_t cmf, std::uint8_t flg) {
  flg = std::uint8_t(flg & 0xE0);
  return std::uint8_t(flg + (31 - (cmf * 256 + flg) % 31) % 31);
}

TEST(InflateHeader, RefusesShortInputAndBadHeaders) {
  const Bytes good = EmptyFixedStream(0x78, 0x9C);
  std::vector<StreamCase> cases = {
      {"empty fixed block", good, true},
      {"window 256 bytes", EmptyFixedStream(0x08, Checked(0x08, 0)), true},
      {"level bits ignored", EmptyFixedStream(0x78, Checked(0x78, 0xC0)), true},
      {"five bytes", Bytes(good.begin(), good.begin() + 5), false},
      {"method 7", EmptyFixedStream(0x77, Checked(0x77, 0)), false},
      {"method 15", EmptyFixedStream(0x7F, Checked(0x7F, 0)), false},
      {"window 64 KiB", EmptyFixedStream(0x88, Checked(0x88, 0)), false},
      {"window field 15", EmptyFixedStream(0xF8, Checked(0xF8, 0)), false},
      {"preset dictionary", EmptyFixedStream(0x78, Checked(0x78, 0x20)), false},
      {"check not a multiple of 31", EmptyFixedStream(0x78, 0x9D), false},
  };
  ExpectCases(cases);
  Bytes out;
  EXPECT_FALSE(InflateZlib(nullptr, 8, 100, out));
  // Six bytes is long enough to be looked at, but no stream that short can be whole.
  EXPECT_FALSE(InflateZlib(good.data(), 6, 100, out));
}

Bytes StoredStream(std::uint16_t length, std::uint16_t complement, const Bytes& data) {
  BitWriter w;
  w.Bits(1, 1);
  w.Bits(0, 2);
  w.AlignToByte();
  w.Bits(length, 16);
  w.Bits(complement, 16);
  for (auto b : data) w.Byte(b);
  return w.Zlib(data);
}

TEST(InflateStored, ChecksLengthComplementAndInput) {
  // Ending in a zero byte, as every stream that runs over a limit here does: a decoder that wrote
  // past the limit and then grew the vector over it would still match the check value.
  const Bytes three = {'x', 'y', 0};
  std::vector<StreamCase> cases = {
      {"three bytes", StoredStream(3, 0xFFFC, three), true, three},
      {"length 0", StoredStream(0, 0xFFFF, {}), true},
      {"complement off by one bit", StoredStream(3, 0xFFFD, three), false},
      {"complement equal to length", StoredStream(3, 3, three), false},
      {"more than the input holds", StoredStream(4, 0xFFFB, three), false},
      {"over the limit", StoredStream(3, 0xFFFC, three), false, {}, 2},
      {"exactly the limit", StoredStream(3, 0xFFFC, three), true, three, 3},
  };
  // A stored block after bits of a fixed block: the leftover bits up to the byte are dropped.
  BitWriter w;
  w.Bits(0, 1);
  w.Bits(1, 2);
  FixedSymbol(w, 'q');
  FixedSymbol(w, 256);
  w.Bits(1, 1);
  w.Bits(0, 2);
  w.AlignToByte();
  w.Bits(2, 16);
  w.Bits(0xFFFD, 16);
  w.Byte('r');
  w.Byte('s');
  cases.push_back({"after a fixed block", w.Zlib({'q', 'r', 's'}), true, {'q', 'r', 's'}});
  ExpectCases(cases);
}

TEST(InflateDynamic, RefusesOutOfRangeCountsAndBadCodeLengths) {
  const Bytes decoded = {'a', 'b', 'a', 'b', 'a'};
  std::vector<StreamCase> cases = {
      {"HLIT 286 HDIST 30", DynamicStream(286, 30), true, decoded},
      {"HLIT 287", DynamicStream(287, 30), false},
      {"HLIT 288", DynamicStream(288, 30), false},
      {"HDIST 31", DynamicStream(286, 31), false},
      {"HDIST 32", DynamicStream(286, 32), false},
  };

  const Code literals{NineBitLiterals(258)};
  const Code distances{Bytes(2, 5)};
  const Bytes lengths = Concat(literals.lengths, distances.lengths);  // 260 lengths
  auto withItems = [&](const std::vector<LengthItem>& items) {
    BitWriter w;
    DynamicHeader(w, true, 258, 2, items);
    WriteSmallBody(w, literals, distances);
    return w.Zlib(decoded);
  };
  // The same 260 lengths with repeat codes: one 9, then 42 repeats of 6 and one of 5 make the
  // 258 literal lengths; then the two distance lengths, the second one repeated too far.
  std::vector<LengthItem> repeated = {{9}};
  for (int i = 0; i < 42; ++i) repeated.push_back({16, 3});
  repeated.push_back({16, 2});
  repeated.push_back({5});
  repeated.push_back({16, 0});
  cases.push_back({"repeat past the last length", withItems(repeated), false});
  repeated.back() = {5};
  cases.push_back({"repeat codes", withItems(repeated), true, decoded});

  std::vector<LengthItem> repeatFirst = {{16, 0}};
  for (std::size_t i = 3; i < lengths.size(); ++i) repeatFirst.push_back({lengths[i]});
  cases.push_back({"repeat code first", withItems(repeatFirst), false});

  // Zeros by 17 and 18: only 'a', 'b', 256, 257 and distance 2 have codes.
  Bytes sparse(258 + 2, 0);
  sparse['a'] = sparse['b'] = sparse[256] = sparse[257] = 2;
  sparse[258 + 1] = 1;
  const Code sparseLiterals{Bytes(sparse.begin(), sparse.begin() + 258)};
  const Code sparseDistances{Bytes(sparse.begin() + 258, sparse.end())};
  std::vector<LengthItem> zeros = {
      {18, 97 - 11}, {2}, {2}, {18, 138 - 11}, {18, 11 - 11}, {17, 8 - 3}, {2}, {2}, {0}, {1}};
  auto withZeros = [&](const std::vector<LengthItem>& items) {
    BitWriter w;
    DynamicHeader(w, true, 258, 2, items);
    WriteSmallBody(w, sparseLiterals, sparseDistances);
    return w.Zlib(decoded);
  };
  cases.push_back({"zeros by 17 and 18, one distance code", withZeros(zeros), true, decoded});
  zeros.back() = {17, 0};
  cases.push_back({"zeros running past the end", withZeros(zeros), false});

  // End of block without a code.
  Bytes noEnd = lengths;
  noEnd[256] = 0;
  {
    BitWriter w;
    DynamicHeader(w, true, 257, 2, Plain(noEnd));
    const Code c{noEnd};
    c.Write(w, 'a');
    cases.push_back({"no end-of-block code", w.Zlib({'a'}), false});
  }

  // The same lengths without repeats decode too.
  cases.push_back({"plain lengths", withItems(Plain(lengths)), true, decoded});

  // Three codes of length 1 over-subscribe the literal/length code.
  Bytes over(257 + 1, 0);
  over['a'] = over['b'] = over[256] = 1;
  {
    BitWriter w;
    DynamicHeader(w, true, 257, 1, Plain(over));
    // Read with the last code given winning, these bits would be 'b' and the end of block.
    w.Code(1, 1);
    w.Code(0, 1);
    cases.push_back({"over-subscribed literal code", w.Zlib({'b'}), false});
  }
  ExpectCases(cases);
}

TEST(InflateDynamic, AcceptsIncompleteCodesAndDecodesLongOnes) {
  std::vector<StreamCase> cases;
  // Literals only, and no distance code at all.
  {
    Bytes lengths(257 + 1, 0);
    lengths['z'] = 1;
    lengths[256] = 1;
    const Code literals{Bytes(lengths.begin(), lengths.end() - 1)};
    BitWriter w;
    DynamicHeader(w, true, 257, 1, Plain(lengths));
    literals.Write(w, 'z');
    literals.Write(w, 'z');
    literals.Write(w, 256);
    cases.push_back({"no distance codes", w.Zlib({'z', 'z'}), true, {'z', 'z'}});
  }
  // A single distance code of length 1, used by a match.
  {
    Bytes lengths(258 + 2, 0);
    lengths['a'] = 2;
    lengths[256] = 2;
    lengths[257] = 2;
    lengths[258 + 1] = 1;
    const Code literals{Bytes(lengths.begin(), lengths.begin() + 258)};
    const Code distances{Bytes{0, 1}};
    BitWriter w;
    DynamicHeader(w, true, 258, 2, Plain(lengths));
    literals.Write(w, 'a');
    literals.Write(w, 'a');
    literals.Write(w, 257);
    distances.Write(w, 1);
    literals.Write(w, 256);
    const Bytes decoded(5, 'a');
    cases.push_back({"one distance code of length 1", w.Zlib(decoded), true, decoded});
    // The unused half of that code: the bit that has no symbol.
    BitWriter bad;
    DynamicHeader(bad, true, 258, 2, Plain(lengths));
    literals.Write(bad, 'a');
    literals.Write(bad, 'a');
    literals.Write(bad, 257);
    bad.Code(1, 1);
    literals.Write(bad, 256);
    cases.push_back({"distance bits with no code", bad.Zlib(decoded), false});
  }
  // Codes of every length 1 to 15, the long ones past the direct table.
  {
    Bytes lengths(257 + 1, 0);
    lengths[256] = 1;
    Bytes decoded;
    for (unsigned i = 0; i < 15; ++i) {
      lengths['A' + i] = std::uint8_t(i + 2 > 15 ? 15 : i + 2);
      decoded.push_back(std::uint8_t('A' + i));
    }
    const Code literals{Bytes(lengths.begin(), lengths.end() - 1)};
    BitWriter w;
    DynamicHeader(w, true, 257, 1, Plain(lengths));
    for (int round = 0; round < 3; ++round)
      for (unsigned i = 0; i < 15; ++i) literals.Write(w, 'A' + i);
    literals.Write(w, 256);
    Bytes thrice = Concat(Concat(decoded, decoded), decoded);
    cases.push_back({"codes of 1 to 15 bits", w.Zlib(thrice), true, thrice});
  }
  ExpectCases(cases);
}

// A fixed block: literals, then matches given as (length symbol, extra, distance symbol, extra).
struct FixedMatch {
  unsigned lengthSymbol;
  unsigned lengthExtra;
  unsigned distanceSymbol;
  unsigned distanceExtra;
};

Bytes FixedStream(const Bytes& literals, const std::vector<FixedMatch>& matches,
                  const Bytes& decoded, unsigned lengthExtraBits = 0,
                  unsigned distanceExtraBits = 0) {
  BitWriter w;
  w.Bits(1, 1);
  w.Bits(1, 2);
  for (auto b : literals) FixedSymbol(w, b);
  for (const FixedMatch& m : matches) {
    FixedSymbol(w, m.lengthSymbol);
    w.Bits(m.lengthExtra, lengthExtraBits);
    w.Code(m.distanceSymbol, 5);
    w.Bits(m.distanceExtra, distanceExtraBits);
  }
  FixedSymbol(w, 256);
  return w.Zlib(decoded);
}

TEST(InflateFixed, ChecksSymbolsDistancesAndTheLimit) {
  const Bytes abc = {'a', 'b', 'c'};
  // Length symbol 257 is 3 bytes; distance symbols 0..3 are distances 1..4; 285 is 258.
  Bytes longRun(1 + 258, 'a');
  Bytes abcabc = {'a', 'b', 'c', 'a', 'b', 'c'};
  const Bytes lastOver = {'a', 'b', 'c', 0};
  const Bytes zeros = {'a', 0, 0};
  const Bytes zerosTwice = {'a', 0, 0, 'a', 0, 0};
  std::vector<StreamCase> cases = {
      {"literals", FixedStream(abc, {}, abc), true, abc},
      {"distance 3", FixedStream(abc, {{257, 0, 2, 0}}, abcabc), true, abcabc},
      {"distance 4 past the start", FixedStream(abc, {{257, 0, 3, 0}}, abcabc), false},
      {"distance 1 length 258", FixedStream({'a'}, {{285, 0, 0, 0}}, longRun), true, longRun},
      // Checked against "abc", so that only the refusal of the symbol can fail them.
      {"length symbol 286", FixedStream(abc, {{286, 0, 0, 0}}, abc), false},
      {"length symbol 287", FixedStream(abc, {{287, 0, 0, 0}}, abc), false},
      {"distance symbol 30", FixedStream(abc, {{257, 0, 30, 0}}, abcabc), false},
      {"distance symbol 31", FixedStream(abc, {{257, 0, 31, 0}}, abcabc), false},
      {"match at the limit", FixedStream(zeros, {{257, 0, 2, 0}}, zerosTwice), true, zerosTwice, 6},
      {"match one over the limit", FixedStream(zeros, {{257, 0, 2, 0}}, zerosTwice), false, {}, 5},
      {"literal at the limit", FixedStream(lastOver, {}, lastOver), true, lastOver, 4},
      {"literal one over the limit", FixedStream(lastOver, {}, lastOver), false, {}, 3},
      {"empty output, limit 0", EmptyFixedStream(0x78, 0x9C), true, {}, 0},
  };
  // Stored bytes with a wrong check value, and a good stream with bytes after it.
  Bytes wrongAdler = FixedStream(abc, {}, abc);
  wrongAdler.back() ^= 1;
  cases.push_back({"wrong Adler-32", wrongAdler, false});
  cases.push_back(
      {"trailing bytes", Concat(FixedStream(abc, {}, abc), {0xDE, 0xAD, 0xBE, 0xEF}), true, abc});
  // Block type 3, final and not.
  for (unsigned final : {0u, 1u}) {
    BitWriter w;
    w.Bits(final, 1);
    w.Bits(3, 2);
    FixedSymbol(w, 256);
    cases.push_back({"block type 3", w.Zlib({}), false});
  }
  // A non-final block must be followed by another.
  {
    BitWriter w;
    w.Bits(0, 1);
    w.Bits(1, 2);
    FixedSymbol(w, 'a');
    FixedSymbol(w, 256);
    cases.push_back({"no final block", w.Zlib({'a'}), false});
  }
  ExpectCases(cases);
}

TEST(InflateFixed, DistanceExtraBitsReachTheWholeWindow) {
  // 32768 bytes of text, then a match reaching back to the very first byte (symbol 29, extra
  // 8191 -> distance 32768), then one that reaches one byte further.
  const Bytes text = Text(32768);
  Bytes decoded = Concat(text, Bytes(text.begin(), text.begin() + 3));
  Bytes out;
  EXPECT_TRUE(Inflate(FixedStream(text, {{257, 0, 29, 8191}}, decoded, 0, 13), 100000, out));
  EXPECT_TRUE(out == decoded);
  Bytes shorter(text.begin() + 1, text.end());
  EXPECT_FALSE(Inflate(FixedStream(shorter, {{257, 0, 29, 8191}}, decoded, 0, 13), 100000, out));
}

TEST(Adler32, MatchesKnownValuesAndContinues) {
  const std::string wiki = "Wikipedia";
  EXPECT_EQ(Adler32(reinterpret_cast<const std::uint8_t*>(wiki.data()), wiki.size(), 1),
            0x11E60398u);
  EXPECT_EQ(Adler32(nullptr, 0, 1), 1u);
  // Long runs of 0xFF are the worst case for the deferred reduction.
  for (std::size_t size : {1u, 7u, 5551u, 5552u, 5553u, 11104u, 11105u, 1000000u}) {
    const Bytes ff(size, 0xFF);
    EXPECT_EQ(Adler32(ff.data(), ff.size(), 1), adler32(1, ff.data(), uInt(size))) << size;
  }
  const Bytes data = RandomBytes(20000);
  const std::uint32_t whole = Adler32(data.data(), data.size(), 1);
  EXPECT_EQ(whole, adler32(1, data.data(), uInt(data.size())));
  EXPECT_EQ(Adler32(data.data() + 7777, data.size() - 7777, Adler32(data.data(), 7777, 1)), whole);
  EXPECT_EQ(Adler32(data.data(), 100, 0xFFF0FFF0u), adler32(0xFFF0FFF0u, data.data(), 100));
}

}  // namespace
}  // namespace tavelora
