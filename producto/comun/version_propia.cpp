/*
 * Reads the file version from the version resource of the executable's own file and formats it.
 * Any failure gives "?".
 */
#include "producto/comun/version_propia.h"

#include <windows.h>

#include <cstdint>
#include <vector>

namespace tavelora::producto {

std::string OwnFileVersion() {
  std::vector<wchar_t> ruta(32768);
  const DWORD largo = GetModuleFileNameW(nullptr, ruta.data(), static_cast<DWORD>(ruta.size()));
  // A result that fills the 32768-unit buffer was truncated, so it is refused.
  if (largo == 0 || largo >= ruta.size()) return "?";
  DWORD ignorado = 0;
  const DWORD tamano = GetFileVersionInfoSizeW(ruta.data(), &ignorado);
  if (tamano == 0) return "?";
  std::vector<std::uint8_t> bloque(tamano);
  void* fijo = nullptr;
  UINT largoFijo = 0;
  if (!GetFileVersionInfoW(ruta.data(), 0, tamano, bloque.data()) ||
      !VerQueryValueW(bloque.data(), L"\\", &fijo, &largoFijo) ||
      largoFijo < sizeof(VS_FIXEDFILEINFO))
    return "?";
  const auto* info = static_cast<const VS_FIXEDFILEINFO*>(fijo);
  return std::to_string(HIWORD(info->dwFileVersionMS)) + "." +
         std::to_string(LOWORD(info->dwFileVersionMS)) + "." +
         std::to_string(HIWORD(info->dwFileVersionLS)) + "." +
         std::to_string(LOWORD(info->dwFileVersionLS));
}

}  // namespace tavelora::producto
