#pragma once
// SHA-256 through the Windows CNG provider.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/manejadores.h"

namespace tavelora {

using Sha256Digest = std::array<std::uint8_t, 32>;

// One digest: construct, Update any number of times, Finish once. Failures of CNG throw
// "Falló la operación criptográfica CNG.".
class Sha256Hasher {
 public:
  Sha256Hasher();
  // Throws "SHA-256 fuera de límite." after Finish or for more than 4,294,967,295 bytes at once.
  void Update(const void* data, std::size_t length);
  // Throws "SHA-256 ya terminado." when called twice.
  [[nodiscard]] Sha256Digest Finish();

 private:
  UniqueAlgorithm algorithm_;
  std::vector<std::uint8_t> object_;
  UniqueHash hash_;  // declared after the buffer it lives in, so it is destroyed first
};

[[nodiscard]] Sha256Digest Sha256Of(const void* data, std::size_t length);

// Lower-case hexadecimal, two characters a byte.
[[nodiscard]] std::string HexLower(const std::uint8_t* data, std::size_t length);
template <typename Bytes>
[[nodiscard]] std::string HexLower(const Bytes& bytes) {
  return HexLower(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

// Bounded file hash (64 MiB, links refused), lower-case hex: verifies copies.
[[nodiscard]] std::string Sha256FileHex(const std::wstring& path);

// Executable hash, upper-case hex, no size bound: what the install state records.
[[nodiscard]] std::string Sha256ExecutableHex(const std::wstring& path);

}  // namespace tavelora
