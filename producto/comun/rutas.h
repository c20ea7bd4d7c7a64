#pragma once
// Where a program of the product finds itself and the files beside it.

#include <string>
#include <vector>

namespace tavelora::producto {

// Full path of the running executable as Windows started it. Throws "No se pudo leer la ruta del
// programa.".
[[nodiscard]] std::wstring OwnImagePath();

// The folder of a path (text before its last "\") and its last component (text after it).
[[nodiscard]] std::wstring FolderOf(const std::wstring& path);
[[nodiscard]] std::wstring LastComponent(const std::wstring& path);

// The program's arguments without its own name, split as CommandLineToArgvW splits them.
[[nodiscard]] std::vector<std::wstring> CommandLineArguments();

}  // namespace tavelora::producto
