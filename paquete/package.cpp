#include "paquete/package.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "base/path_rules.h"
#include "base/sha256.h"
#include "base/text.h"
#include "paquete/inflate.h"

namespace tavelora {
namespace {

constexpr std::size_t kPackageLimit = 67108864;
constexpr std::uint32_t kMaxExtras = 64;
constexpr std::uint32_t kMaxNameBytes = 600;
constexpr std::size_t kMaxNameUnits = 200;
constexpr std::size_t kDigestSize = 32;
constexpr char kMagic[8] = {'T', 'V', 'N', '1', '0', 'P', 'K', '1'};
constexpr char kExtrasTag[8] = {'E', 'X', 'T', 'R', 'A', '1', '5', '\0'};
constexpr WORD kPackageResource = 210;
constexpr const wchar_t* kFixedNames[] = {L"TaveloraAgente.exe", L"TaveloraNativoServicio.exe",
                                          L"TaveloraNativoEscritorio.exe", L"LEEME.txt"};
constexpr std::wstring_view kNoticesName = L"LICENCIAS-TERCEROS.txt";
constexpr std::wstring_view kMplFolder = L"codigo-mpl\\";

constexpr char kInvalidPackage[] = "El paquete del instalador no es válido.";
constexpr char kBadSize[] = "Tamaño del paquete no válido.";
constexpr char kTrailingBytes[] = "Sobran bytes en el paquete.";

// Walks the package once. Every length is checked against what remains before it is used, and
// no allocation is sized from a field before that field has passed its bound.
class PackageReader {
 public:
  PackageReader(const std::uint8_t* data, std::size_t size) : cursor_(data), end_(data + size) {}

  [[nodiscard]] std::size_t Remaining() const { return static_cast<std::size_t>(end_ - cursor_); }

  [[nodiscard]] bool NextBytesAre(const char (&expected)[8]) const {
    return Remaining() >= sizeof expected && std::memcmp(cursor_, expected, sizeof expected) == 0;
  }

  void Skip(std::size_t count) { cursor_ += count; }

  [[nodiscard]] std::uint32_t ReadUint32() {
    if (Remaining() < 4) throw std::runtime_error("Paquete cortado.");
    const std::uint32_t value = std::uint32_t{cursor_[0]} | std::uint32_t{cursor_[1]} << 8 |
                                std::uint32_t{cursor_[2]} << 16 | std::uint32_t{cursor_[3]} << 24;
    cursor_ += 4;
    return value;
  }

  [[nodiscard]] std::string_view ReadName(std::uint32_t length) {
    const std::string_view name(reinterpret_cast<const char*>(cursor_), length);
    cursor_ += length;
    return name;
  }

  [[nodiscard]] std::vector<std::uint8_t> ReadRecord() {
    const std::uint32_t rawSize = ReadUint32();
    const std::uint32_t storedSize = ReadUint32();
    if (rawSize == 0 || rawSize > kPackageLimit - rawTotal_) throw std::runtime_error(kBadSize);
    if (Remaining() < kDigestSize || storedSize > Remaining() - kDigestSize)
      throw std::runtime_error(kBadSize);
    const std::uint8_t* digest = cursor_;
    cursor_ += kDigestSize;

    // A stream that does not inflate, inflates to another length or to other bytes is one and
    // the same fault: the content is not what was packed.
    std::vector<std::uint8_t> content;
    const bool inflated = InflateZlib(cursor_, storedSize, rawSize, content);
    if (!inflated || content.size() != rawSize ||
        Sha256Of(content.data(), content.size()) != ToDigest(digest))
      throw std::runtime_error(
          "El SHA-256 del contenido no coincide: no se ha escrito ningún archivo.");

    // The stored span may be longer than the stream: the next field starts after all of it.
    cursor_ += storedSize;
    rawTotal_ += rawSize;
    return content;
  }

 private:
  static Sha256Digest ToDigest(const std::uint8_t* bytes) {
    Sha256Digest digest{};
    std::copy_n(bytes, digest.size(), digest.begin());
    return digest;
  }

  const std::uint8_t* cursor_;
  const std::uint8_t* end_;
  std::size_t rawTotal_ = 0;
};

bool IsAllowedNameUnit(wchar_t unit) {
  return (unit >= L'0' && unit <= L'9') || (unit >= L'A' && unit <= L'Z') ||
         (unit >= L'a' && unit <= L'z') || unit == L'-' || unit == L'.' || unit == L'_' ||
         unit == L'\\';
}

// Windows opens a device, not a file, for these names, also with an extension ("nul.txt").
bool IsDeviceName(std::wstring_view piece) {
  const std::wstring_view base = piece.substr(0, piece.find(L'.'));
  for (const wchar_t* device : {L"CON", L"PRN", L"AUX", L"NUL"})
    if (EqualsIgnoringAsciiCase(base, device)) return true;
  if (base.size() != 4 || base[3] < L'0' || base[3] > L'9') return false;
  return EqualsIgnoringAsciiCase(base.substr(0, 3), L"COM") ||
         EqualsIgnoringAsciiCase(base.substr(0, 3), L"LPT");
}

}  // namespace

bool IsAllowedExtraName(std::wstring_view name) {
  if (name.empty() || name.size() > kMaxNameUnits) return false;
  if (name.front() == L'\\' || name.back() == L'\\') return false;
  if (!std::all_of(name.begin(), name.end(), IsAllowedNameUnit)) return false;

  // Each piece between backslashes needs something other than dots: no empty piece, no "." or
  // "..", so the name can never climb out of the install folder. Windows drops a piece's trailing
  // dots (spaces never get this far) and reads device names as devices, so such pieces are
  // refused too: two extras never land on one file, and every extra can be written.
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t stop = name.find(L'\\', start);
    if (stop == std::wstring_view::npos) stop = name.size();
    const std::wstring_view piece = name.substr(start, stop - start);
    if (piece.find_first_not_of(L'.') == std::wstring_view::npos) return false;
    if (piece.back() == L'.' || IsDeviceName(piece)) return false;
    start = stop + 1;
  }

  if (EqualsIgnoringAsciiCase(name, kNoticesName)) return true;
  return name.size() >= kMplFolder.size() + 1 &&
         EqualsIgnoringAsciiCase(name.substr(0, kMplFolder.size()), kMplFolder);
}

PackageContents DecodePackage(const std::uint8_t* data, std::size_t size) {
  if (data == nullptr || size < sizeof kMagic || size > kPackageLimit)
    throw std::runtime_error(kInvalidPackage);
  PackageReader reader(data, size);
  if (!reader.NextBytesAre(kMagic)) throw std::runtime_error(kInvalidPackage);
  reader.Skip(sizeof kMagic);

  PackageContents contents;
  for (const wchar_t* name : kFixedNames) contents.push_back({name, reader.ReadRecord()});
  if (reader.Remaining() == 0) return contents;

  if (reader.Remaining() < 12 || !reader.NextBytesAre(kExtrasTag))
    throw std::runtime_error(kTrailingBytes);
  reader.Skip(sizeof kExtrasTag);

  const std::uint32_t count = reader.ReadUint32();
  if (count == 0 || count > kMaxExtras)
    throw std::runtime_error("Lista de extras del paquete no válida.");
  contents.reserve(contents.size() + count);

  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t nameLength = reader.ReadUint32();
    if (nameLength == 0 || nameLength > kMaxNameBytes || nameLength > reader.Remaining())
      throw std::runtime_error("Nombre de extra del paquete no válido.");
    std::wstring name = Utf8ToUtf16(reader.ReadName(nameLength));
    if (!IsAllowedExtraName(name))
      throw std::runtime_error("Nombre de extra del paquete no admitido.");
    const bool repeated = std::any_of(contents.begin(), contents.end(), [&](const PackageEntry& e) {
      return EqualsIgnoringAsciiCase(e.name, name);
    });
    if (repeated) throw std::runtime_error("Extra repetido en el paquete.");
    contents.push_back({std::move(name), reader.ReadRecord()});
  }

  if (reader.Remaining() != 0) throw std::runtime_error(kTrailingBytes);
  return contents;
}

PackageContents LoadEmbeddedPackage(HMODULE module) {
  const HRSRC resource = FindResourceW(module, MAKEINTRESOURCEW(kPackageResource), RT_RCDATA);
  if (resource == nullptr) return DecodePackage(nullptr, 0);
  // The resource stays mapped with the module: it is read in place, never copied.
  const HGLOBAL loaded = LoadResource(module, resource);
  const void* locked = loaded != nullptr ? LockResource(loaded) : nullptr;
  const DWORD size = SizeofResource(module, resource);
  return DecodePackage(static_cast<const std::uint8_t*>(locked), size);
}

}  // namespace tavelora
