#include "base/sha256.h"

#include <windows.h>
#include <bcrypt.h>

#include <limits>
#include <optional>
#include <stdexcept>

#include "base/plain_file.h"

namespace tavelora {
namespace {

constexpr char kCngFailed[] = "Falló la operación criptográfica CNG.";
constexpr DWORD kChunkSize = 65536;
constexpr std::uint64_t kFileLimit = 67108864;

void CheckCng(NTSTATUS status) {
  if (status < 0) throw std::runtime_error(kCngFailed);
}

std::string Hex(const std::uint8_t* data, std::size_t length, const char* alphabet) {
  std::string text;
  text.reserve(length * 2);
  for (std::size_t i = 0; i < length; ++i) {
    text += alphabet[data[i] >> 4];
    text += alphabet[data[i] & 0x0F];
  }
  return text;
}

}  // namespace

Sha256Hasher::Sha256Hasher() {
  // Out-parameters go through locals so that a failing call never leaves garbage in an owner.
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  CheckCng(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0));
  algorithm_.reset(algorithm);

  DWORD objectLength = 0;
  ULONG written = 0;
  CheckCng(BCryptGetProperty(algorithm_.get(), BCRYPT_OBJECT_LENGTH,
                             reinterpret_cast<PUCHAR>(&objectLength), sizeof objectLength, &written,
                             0));
  object_.assign(objectLength, 0);

  // A failure here unwinds the members already built, closing the provider before the caller
  // sees the exception.
  BCRYPT_HASH_HANDLE hash = nullptr;
  CheckCng(BCryptCreateHash(algorithm_.get(), &hash, object_.data(),
                            static_cast<ULONG>(object_.size()), nullptr, 0, 0));
  hash_.reset(hash);
}

void Sha256Hasher::Update(const void* data, std::size_t length) {
  if (!hash_ || length > std::numeric_limits<ULONG>::max())
    throw std::runtime_error("SHA-256 fuera de límite.");
  if (length == 0) return;
  CheckCng(BCryptHashData(hash_.get(), static_cast<PUCHAR>(const_cast<void*>(data)),
                          static_cast<ULONG>(length), 0));
}

Sha256Digest Sha256Hasher::Finish() {
  if (!hash_) throw std::runtime_error("SHA-256 ya terminado.");
  Sha256Digest digest{};
  const NTSTATUS status =
      BCryptFinishHash(hash_.get(), digest.data(), static_cast<ULONG>(digest.size()), 0);
  // CNG leaves the hash unusable after a finish, good or bad: it is released either way.
  hash_.reset();
  CheckCng(status);
  return digest;
}

Sha256Digest Sha256Of(const void* data, std::size_t length) {
  Sha256Hasher hasher;
  hasher.Update(data, length);
  return hasher.Finish();
}

std::string HexLower(const std::uint8_t* data, std::size_t length) {
  return Hex(data, length, "0123456789abcdef");
}

std::string Sha256FileHex(const std::wstring& path) {
  constexpr char kInvalid[] = "Archivo no válido o mayor de 64 MB.";
  UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  // Neither hash follows links: a link is opened as itself and then refused by its attributes.
  const std::optional<std::uint64_t> size =
      file ? PlainFileSizeWithin(file.get(), kFileLimit) : std::nullopt;
  if (!size) throw std::runtime_error(kInvalid);

  Sha256Hasher hasher;
  std::vector<std::uint8_t> buffer(kChunkSize);
  std::uint64_t total = 0;
  for (;;) {
    DWORD read = 0;
    if (!ReadFile(file.get(), buffer.data(), kChunkSize, &read, nullptr))
      throw std::runtime_error("No se pudo leer el archivo.");
    if (read == 0) break;
    hasher.Update(buffer.data(), read);
    total += read;
    // A file that keeps growing would otherwise be read for ever.
    if (total > *size) break;
  }
  if (total != *size) throw std::runtime_error("El tamaño cambió al leer.");
  const Sha256Digest digest = hasher.Finish();
  return HexLower(digest);
}

std::string Sha256ExecutableHex(const std::wstring& path) {
  // Declared in release order: hash, object buffer, provider, file.
  UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file) throw std::runtime_error("No se puede leer el ejecutable para SHA-256.");
  if (!IsPlainFile(file.get())) throw std::runtime_error("Ejecutable SHA-256 no valido.");

  UniqueAlgorithm algorithm;
  BCRYPT_ALG_HANDLE openedAlgorithm = nullptr;
  if (BCryptOpenAlgorithmProvider(&openedAlgorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0)
    throw std::runtime_error("No se pudo iniciar SHA-256.");
  algorithm.reset(openedAlgorithm);

  DWORD objectLength = 0;
  ULONG written = 0;
  if (BCryptGetProperty(algorithm.get(), BCRYPT_OBJECT_LENGTH,
                        reinterpret_cast<PUCHAR>(&objectLength), sizeof objectLength, &written,
                        0) < 0)
    throw std::runtime_error("No se pudo preparar SHA-256.");
  std::vector<std::uint8_t> object(objectLength, 0);

  UniqueHash hash;
  BCRYPT_HASH_HANDLE createdHash = nullptr;
  if (BCryptCreateHash(algorithm.get(), &createdHash, object.data(),
                       static_cast<ULONG>(object.size()), nullptr, 0, 0) < 0)
    throw std::runtime_error("No se pudo crear SHA-256.");
  hash.reset(createdHash);

  std::vector<std::uint8_t> buffer(kChunkSize);
  for (;;) {
    DWORD read = 0;
    if (!ReadFile(file.get(), buffer.data(), kChunkSize, &read, nullptr))
      throw std::runtime_error("No se pudo leer SHA-256.");
    if (read == 0) break;
    if (BCryptHashData(hash.get(), buffer.data(), read, 0) < 0)
      throw std::runtime_error("No se pudo calcular SHA-256.");
  }

  Sha256Digest digest{};
  if (BCryptFinishHash(hash.get(), digest.data(), static_cast<ULONG>(digest.size()), 0) < 0)
    throw std::runtime_error("No se pudo terminar SHA-256.");
  return Hex(digest.data(), digest.size(), "0123456789ABCDEF");
}

}  // namespace tavelora
