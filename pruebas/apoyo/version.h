#pragma once
// The version resource of a program of the build, as Windows reads it.

#include <windows.h>

#include <map>
#include <string>

namespace tavelora::pruebas {

struct VersionDeArchivo {
  bool leida = false;
  DWORD archivoMS = 0, archivoLS = 0;    // VS_FIXEDFILEINFO file version
  DWORD productoMS = 0, productoLS = 0;  // and product version
  // The strings of the first translation the resource lists, by key.
  std::map<std::wstring, std::wstring> textos;
};

[[nodiscard]] VersionDeArchivo LeerVersion(const std::wstring& ruta);

}  // namespace tavelora::pruebas
