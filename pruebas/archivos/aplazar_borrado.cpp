// Helper of the restart test: makes <folder>\retenido.dat, holds it open without delete sharing
// and deletes the folder with postponing allowed inside the protected tree given second (the
// folder itself when there is none), which it protects first. Exit 0 when the call succeeded and
// the file is still there, waiting for the restart; 4 when the deletion failed.

#include <windows.h>
#include <shlobj.h>

#include <cstdio>
#include <exception>
#include <string>

#include "archivos/file_operations.h"
#include "comun/manejadores.h"

int wmain(int argc, wchar_t** argv) {
  if (argc != 2 && argc != 3) return 2;
  const std::wstring carpeta = argv[1];
  const std::wstring arbol = argc == 3 ? argv[2] : carpeta;
  const std::wstring archivo = carpeta + L"\\retenido.dat";
  SHCreateDirectoryExW(nullptr, carpeta.c_str(), nullptr);
  tavelora::UniqueHandle retenido(CreateFileW(archivo.c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                                              nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                              nullptr));
  if (!retenido) return 3;
  try {
    tavelora::DeleteTree(carpeta, tavelora::ProtectTree(arbol, false));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 4;
  }
  return GetFileAttributesW(archivo.c_str()) != INVALID_FILE_ATTRIBUTES ? 0 : 5;
}
