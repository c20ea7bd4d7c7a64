/*
 * Finds the running program's path, splits paths at their last backslash and reads the
 * command-line arguments.
 */
#include "producto/comun/rutas.h"

#include <windows.h>
#include <shellapi.h>

#include <stdexcept>

#include "base/manejadores.h"
#include "base/path_rules.h"

namespace tavelora::producto {

std::wstring OwnImagePath() {
  std::wstring buffer(kPathBufferUnits, L'\0');
  const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), kPathBufferUnits);
  // A length equal to the buffer size means the path was cut off, so it is refused rather than
  // used.
  if (length == 0 || length >= kPathBufferUnits)
    throw std::runtime_error("No se pudo leer la ruta del programa.");
  buffer.resize(length);
  return buffer;
}

std::wstring FolderOf(const std::wstring& path) {
  const std::size_t slash = path.rfind(L'\\');
  // "C:\a\b.exe" gives "C:\a". A path without a backslash gives an empty folder, and LastComponent
  // then returns the whole path.
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

std::wstring LastComponent(const std::wstring& path) {
  const std::size_t slash = path.rfind(L'\\');
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

std::vector<std::wstring> CommandLineArguments() {
  int count = 0;
  UniqueLocal<LPWSTR*> argv(CommandLineToArgvW(GetCommandLineW(), &count));
  std::vector<std::wstring> arguments;
  for (int i = 1; argv && i < count; ++i) arguments.emplace_back(argv.get()[i]);
  return arguments;
}

}  // namespace tavelora::producto
