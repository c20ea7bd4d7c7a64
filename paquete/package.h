#pragma once
// The package the installer carries as its resource 210: four fixed entries and optional extras,
// each a zlib stream checked against its SHA-256.

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavelora {

struct PackageEntry {
  std::wstring name;
  std::vector<std::uint8_t> bytes;
};

// Positions 0 to 3: "TaveloraAgente.exe", "TaveloraNativoServicio.exe",
// "TaveloraNativoEscritorio.exe" and "LEEME.txt"; then the extras in package order. Every entry
// owns its bytes.
using PackageContents = std::vector<PackageEntry>;

// Decodes and verifies a whole package. Returns everything or throws the message of the first
// fault; never returns part of the list. `data` may be null.
[[nodiscard]] PackageContents DecodePackage(const std::uint8_t* data, std::size_t size);

// Whether an extra may carry this name: "LICENCIAS-TERCEROS.txt" or a relative path under
// "codigo-mpl\" made only of ASCII letters, digits, '-', '.', '_' and '\', with no empty, "." or
// ".." piece, no piece ending with a dot and no piece that is a device name, with or without an
// extension ("CON", "nul.txt", "COM1.c"). Names that pass and differ other than in letter case
// are different files.
[[nodiscard]] bool IsAllowedExtraName(std::wstring_view name);

// Decodes the module's RCDATA 210 in place. A missing or unreadable resource gives
// "El paquete del instalador no es válido.".
[[nodiscard]] PackageContents LoadEmbeddedPackage(HMODULE module);

}  // namespace tavelora
