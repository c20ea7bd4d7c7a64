// Our inflater against zlib's on the same package: a realistic one built here in memory and,
// when a path is given, the package the build ships. Each record is decoded and hashed as the
// package reader does; the figures are medians of several runs.
//
//   banco_paquete.exe [paquete.bin]

#include <windows.h>
#include <psapi.h>
#include <shellapi.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/manejadores.h"
#include "base/sha256.h"
#include "paquete/inflate.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using tavelora::Sha256Digest;

constexpr int kRuns = 9;
constexpr char kMagic[] = "TVN10PK1";
constexpr char kExtrasTag[] = "EXTRA15";  // and its terminating zero: 8 bytes
constexpr std::size_t kMiB = 1024 * 1024;

struct Record {
  std::string name;
  std::uint32_t rawSize;
  const std::uint8_t* stored;
  std::uint32_t storedSize;
  Sha256Digest digest;
};

double Seconds() {
  static const double frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<double>(f.QuadPart);
  }();
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return static_cast<double>(now.QuadPart) / frequency;
}

Bytes ReadWholeFile(const std::wstring& path) {
  tavelora::UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return {};
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file.get(), &size) || size.QuadPart > 256 * static_cast<LONGLONG>(kMiB))
    return {};
  Bytes bytes(static_cast<std::size_t>(size.QuadPart));
  std::size_t done = 0;
  while (done < bytes.size()) {
    DWORD read = 0;
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 16 * kMiB));
    if (!ReadFile(file.get(), bytes.data() + done, chunk, &read, nullptr) || read == 0) return {};
    done += read;
  }
  return bytes;
}

std::wstring FolderOfThisProgram() {
  std::wstring path(32768, L'\0');
  path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return path.substr(0, path.find_last_of(L'\\'));
}

std::vector<Bytes> ExecutablesBesideThisProgram() {
  const std::wstring folder = FolderOfThisProgram();
  std::vector<Bytes> found;
  WIN32_FIND_DATAW data;
  tavelora::UniqueFind find(FindFirstFileW((folder + L"\\*.exe").c_str(), &data));
  if (!find) return found;
  do {
    Bytes bytes = ReadWholeFile(folder + L"\\" + data.cFileName);
    if (!bytes.empty()) found.push_back(std::move(bytes));
  } while (FindNextFileW(find.get(), &data));
  return found;
}

// An executable of about `size` bytes made of the real ones one after another; every repetition
// is varied a little (as different builds of the same code are) so that no copy is exact.
Bytes ExecutableLike(const std::vector<Bytes>& executables, std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  Bytes out;
  out.reserve(size);
  std::size_t which = seed % executables.size();
  while (out.size() < size) {
    const Bytes& source = executables[which++ % executables.size()];
    const std::size_t start = out.size();
    out.insert(out.end(), source.begin(),
               source.begin() + std::min(source.size(), size - out.size()));
    for (std::size_t at = start + random() % 512; at < out.size(); at += 64 + random() % 512)
      out[at] = static_cast<std::uint8_t>(random());
  }
  return out;
}

// Licence-like prose and source-like lines: what the text records of the package hold.
Bytes TextLike(std::size_t size, unsigned seed, bool source) {
  static const char* const prose[] = {
      "the",     "software", "is",          "provided", "under",    "terms",      "of",
      "this",    "license",  "and",         "any",      "copy",     "or",         "modification",
      "must",    "retain",   "notice",      "without",  "warranty", "including",  "but",
      "not",     "limited",  "to",          "file",     "source",   "code",       "form",
      "Covered", "Software", "Contributor", "Larger",   "Work",     "Executable", "distribute"};
  static const char* const code[] = {
      "if (",  "return ", "const ", "std::string ", "auto ", "for (", "nullptr", "size_t ",
      "value", "length",  "buffer", "== ",          "!= ",   "+= ",   "->",      "();",
      "{",     "}",       "// ",    "uint32_t ",    "error", "state", "result",  "index"};
  std::mt19937 random(seed);
  std::string text;
  text.reserve(size + 64);
  std::size_t column = 0;
  while (text.size() < size) {
    const char* word =
        source ? code[random() % std::size(code)] : prose[random() % std::size(prose)];
    text += word;
    column += std::strlen(word);
    if (column > (source ? 60u : 72u) || random() % 23 == 0) {
      text += "\r\n";
      if (source) text.append(2 * (random() % 4), ' ');
      column = 0;
    } else if (!source) {
      text += ' ';
    }
  }
  text.resize(size);
  return Bytes(text.begin(), text.end());
}

void PutU32(Bytes& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void PutRecord(Bytes& out, const Bytes& content) {
  uLongf storedSize = compressBound(static_cast<uLong>(content.size()));
  Bytes stored(storedSize);
  if (compress2(stored.data(), &storedSize, content.data(), static_cast<uLong>(content.size()),
                9) != Z_OK)
    throw std::runtime_error("compress2 failed");
  stored.resize(storedSize);
  PutU32(out, static_cast<std::uint32_t>(content.size()));
  PutU32(out, static_cast<std::uint32_t>(stored.size()));
  const Sha256Digest digest = tavelora::Sha256Of(content.data(), content.size());
  out.insert(out.end(), digest.begin(), digest.end());
  out.insert(out.end(), stored.begin(), stored.end());
}

// About 14 MB decoded: three executables, the readme, the notices file and twelve sources.
Bytes BuildRealisticPackage() {
  const std::vector<Bytes> executables = ExecutablesBesideThisProgram();
  if (executables.empty()) throw std::runtime_error("no .exe files beside the benchmark");
  Bytes package(kMagic, kMagic + 8);
  PutRecord(package, ExecutableLike(executables, 6'400'000, 1));
  PutRecord(package, ExecutableLike(executables, 3'300'000, 2));
  PutRecord(package, ExecutableLike(executables, 2'100'000, 3));
  PutRecord(package, TextLike(6'000, 4, false));
  package.insert(package.end(), kExtrasTag, kExtrasTag + 8);
  PutU32(package, 13);
  auto putExtra = [&](const std::string& name, const Bytes& content) {
    PutU32(package, static_cast<std::uint32_t>(name.size()));
    package.insert(package.end(), name.begin(), name.end());
    PutRecord(package, content);
  };
  putExtra("LICENCIAS-TERCEROS.txt", TextLike(700'000, 5, false));
  putExtra("codigo-mpl\\LEEME.txt", TextLike(3'000, 6, false));
  putExtra("codigo-mpl\\MPL-2.0.txt", TextLike(16'700, 7, false));
  for (unsigned i = 0; i < 10; ++i)
    putExtra("codigo-mpl\\fuente\\modulo" + std::to_string(i) + "\\archivo.cpp",
             TextLike(60'000 + 17'000 * i, 10 + i, true));
  return package;
}

// The record walk of the package reader, without its checks beyond staying inside the data.
std::vector<Record> WalkPackage(const Bytes& package) {
  const std::uint8_t* at = package.data();
  const std::uint8_t* const end = at + package.size();
  auto need = [&](std::size_t n) {
    if (static_cast<std::size_t>(end - at) < n) throw std::runtime_error("package cut short");
  };
  auto u32 = [&] {
    need(4);
    const std::uint32_t v = at[0] | (at[1] << 8) | (at[2] << 16) | (std::uint32_t{at[3]} << 24);
    at += 4;
    return v;
  };
  auto record = [&](std::string name) {
    Record r{std::move(name), u32(), nullptr, u32(), {}};
    need(32 + std::size_t{r.storedSize});
    std::memcpy(r.digest.data(), at, 32);
    r.stored = at + 32;
    at += 32 + std::size_t{r.storedSize};
    return r;
  };
  need(8);
  if (std::memcmp(at, kMagic, 8) != 0) throw std::runtime_error("not a package");
  at += 8;
  std::vector<Record> records;
  for (const char* name : {"TaveloraAgente.exe", "TaveloraNativoServicio.exe",
                           "TaveloraNativoEscritorio.exe", "LEEME.txt"})
    records.push_back(record(name));
  if (at == end) return records;
  need(12);
  if (std::memcmp(at, kExtrasTag, 8) != 0) throw std::runtime_error("bad extras tag");
  at += 8;
  const std::uint32_t count = u32();
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t length = u32();
    need(length);
    std::string name(reinterpret_cast<const char*>(at), length);
    at += length;
    records.push_back(record(std::move(name)));
  }
  return records;
}

using Decoder = bool (*)(const Record&, Bytes&);

bool DecodeOurs(const Record& r, Bytes& out) {
  return tavelora::InflateZlib(r.stored, r.storedSize, r.rawSize, out) && out.size() == r.rawSize;
}

bool DecodeZlib(const Record& r, Bytes& out) {
  out.resize(r.rawSize);
  uLongf length = r.rawSize;
  uLong consumed = r.storedSize;
  return uncompress2(out.data(), &length, r.stored, &consumed) == Z_OK && length == r.rawSize;
}

struct Timing {
  double inflate = 0;          // seconds spent decoding
  double total = 0;            // decoding plus hashing
  std::size_t workingSet = 0;  // with every decoded record of the pass still held
};

std::size_t WorkingSet(bool peak) {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
  return peak ? counters.PeakWorkingSetSize : counters.WorkingSetSize;
}
std::size_t PeakWorkingSet() {
  return WorkingSet(true);
}

// One pass over every record; the decoded records are kept until the end, as the reader does.
Timing DecodeAll(const std::vector<Record>& records, Decoder decode) {
  std::vector<Bytes> kept;
  kept.reserve(records.size());
  Timing t;
  for (const Record& r : records) {
    Bytes out;
    const double start = Seconds();
    const bool good = decode(r, out);
    const double decoded = Seconds();
    const bool same = good && tavelora::Sha256Of(out.data(), out.size()) == r.digest;
    const double hashed = Seconds();
    if (!same) throw std::runtime_error("record " + r.name + " did not decode to its digest");
    t.inflate += decoded - start;
    t.total += hashed - start;
    kept.push_back(std::move(out));
  }
  t.workingSet = WorkingSet(false);
  return t;
}

double Mb(std::size_t bytes) {
  return static_cast<double>(bytes) / 1e6;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void Measure(const char* title, const Bytes& package) {
  const std::vector<Record> records = WalkPackage(package);
  double raw = 0;
  for (const Record& r : records) raw += r.rawSize;
  const double mb = raw / 1e6;
  std::printf("\n%s: %zu records, %.2f MB decoded from %.2f MB\n", title, records.size(), mb,
              Mb(package.size()));

  std::vector<double> oursInflate, oursTotal, zlibInflate, zlibTotal;
  const std::size_t before = WorkingSet(false);
  std::size_t oursHeld = 0, zlibHeld = 0;
  (void)DecodeAll(records, DecodeOurs);  // warm-up: page faults of the first allocations
  for (int run = 0; run < kRuns; ++run) {
    // Alternating which one goes first spreads the machine's drift over both.
    Timing ours, zlib;
    if (run % 2 == 0) {
      ours = DecodeAll(records, DecodeOurs);
      zlib = DecodeAll(records, DecodeZlib);
    } else {
      zlib = DecodeAll(records, DecodeZlib);
      ours = DecodeAll(records, DecodeOurs);
    }
    oursHeld = std::max(oursHeld, ours.workingSet);
    zlibHeld = std::max(zlibHeld, zlib.workingSet);
    oursInflate.push_back(ours.inflate);
    oursTotal.push_back(ours.total);
    zlibInflate.push_back(zlib.inflate);
    zlibTotal.push_back(zlib.total);
  }
  const double oi = Median(oursInflate), zi = Median(zlibInflate);
  const double ot = Median(oursTotal), zt = Median(zlibTotal);
  std::printf("  %-22s %10s %10s %12s\n", "median of 9 runs", "ours", "zlib", "ours/zlib");
  std::printf("  %-22s %7.1f ms %7.1f ms %11.3fx\n", "inflate", oi * 1e3, zi * 1e3, oi / zi);
  std::printf("  %-22s %5.0f MB/s %5.0f MB/s\n", "", mb / oi, mb / zi);
  std::printf("  %-22s %7.1f ms %7.1f ms %11.3fx\n", "inflate + SHA-256", ot * 1e3, zt * 1e3,
              ot / zt);
  std::printf("  %-22s %5.0f MB/s %5.0f MB/s\n", "", mb / ot, mb / zt);
  std::printf(
      "  working set before decoding %.1f MB; with one pass's records held: ours %.1f MB"
      ", zlib %.1f MB (decoded %.1f MB); peak so far %.1f MB\n",
      Mb(before), Mb(oursHeld), Mb(zlibHeld), mb, Mb(PeakWorkingSet()));
}

std::wstring WindowsPath(std::wstring path) {
  // A Unix path from the shell that starts Wine: the Z: drive maps the Unix root.
  if (!path.empty() && path[0] == L'/') {
    std::replace(path.begin(), path.end(), L'/', L'\\');
    path = L"Z:" + path;
  }
  return path;
}

}  // namespace

int main() {
  try {
    int argc = 0;
    tavelora::UniqueLocal<wchar_t**> argv(CommandLineToArgvW(GetCommandLineW(), &argc));
    std::printf("peak working set at start %.1f MB\n", Mb(PeakWorkingSet()));
    {
      const Bytes package = BuildRealisticPackage();
      std::printf("peak working set after building the package %.1f MB\n", Mb(PeakWorkingSet()));
      Measure("built package (TVN10PK1, zlib level 9)", package);
    }
    if (argc > 1) {
      const std::wstring path = WindowsPath(argv.get()[1]);
      const Bytes package = ReadWholeFile(path);
      if (package.empty())
        std::printf("\nshipped package not found, skipped\n");
      else
        Measure("shipped package", package);
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "banco_paquete: %s\n", e.what());
    return 1;
  }
}
