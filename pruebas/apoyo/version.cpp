#include "pruebas/apoyo/version.h"

#include <cwchar>
#include <vector>

namespace tavelora::pruebas {

VersionDeArchivo LeerVersion(const std::wstring& ruta) {
  VersionDeArchivo version;
  DWORD ignorado = 0;
  const DWORD tamanio = GetFileVersionInfoSizeW(ruta.c_str(), &ignorado);
  if (tamanio == 0) return version;
  std::vector<BYTE> datos(tamanio);
  if (!GetFileVersionInfoW(ruta.c_str(), 0, tamanio, datos.data())) return version;
  VS_FIXEDFILEINFO* fija = nullptr;
  UINT largo = 0;
  if (!VerQueryValueW(datos.data(), L"\\", reinterpret_cast<void**>(&fija), &largo)) return version;
  version.archivoMS = fija->dwFileVersionMS;
  version.archivoLS = fija->dwFileVersionLS;
  version.productoMS = fija->dwProductVersionMS;
  version.productoLS = fija->dwProductVersionLS;
  struct Traduccion {
    WORD idioma, paginaDeCodigos;
  }* traduccion = nullptr;
  if (!VerQueryValueW(datos.data(), L"\\VarFileInfo\\Translation",
                      reinterpret_cast<void**>(&traduccion), &largo) ||
      largo < sizeof(Traduccion))
    return version;
  wchar_t bloque[64];
  swprintf(bloque, 64, L"\\StringFileInfo\\%04x%04x\\", traduccion->idioma,
           traduccion->paginaDeCodigos);
  for (const wchar_t* clave : {L"CompanyName", L"FileDescription", L"ProductName", L"InternalName",
                               L"OriginalFilename", L"FileVersion", L"ProductVersion"}) {
    wchar_t* texto = nullptr;
    if (VerQueryValueW(datos.data(), (std::wstring(bloque) + clave).c_str(),
                       reinterpret_cast<void**>(&texto), &largo))
      version.textos[clave] = texto;
  }
  version.leida = true;
  return version;
}

}  // namespace tavelora::pruebas
