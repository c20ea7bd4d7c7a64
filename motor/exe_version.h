#pragma once
// The four-part file version of the product's programs: what the installer compares before it
// replaces anything, and what it shows.

#include <compare>
#include <cstdint>
#include <string>

namespace tavelora {

struct ExeVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t build = 0;
  std::uint32_t revision = 0;

  // Element by element, major first.
  friend auto operator<=>(const ExeVersion&, const ExeVersion&) = default;
};

// "1.4.20.0".
[[nodiscard]] std::string VersionText(const ExeVersion& version);

// VersionText without its final ".0" when the revision is 0 ("1.4.20"), else unchanged.
[[nodiscard]] std::string DisplayVersionText(const ExeVersion& version);

// The fixed file version of an executable: "El exe no tiene versión." or
// "Versión del exe no válida.".
[[nodiscard]] ExeVersion ReadExeVersion(const std::wstring& path);

}  // namespace tavelora
