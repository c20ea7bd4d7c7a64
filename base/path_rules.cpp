#include "base/path_rules.h"

#include <stdexcept>
#include <string_view>
#include <vector>

namespace tavelora {

namespace {

wchar_t FoldAscii(wchar_t c) {
  return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c + 32) : c;
}

constexpr std::wstring_view kExactPrefix = L"\\\\?\\";

// Tests every existing component below the drive root, and the whole path itself. The root
// (the first three units) is never queried. Each prefix is queried with `form` in front of it.
bool AnyComponentIsReparsePoint(const std::wstring& path, std::wstring_view form = {}) {
  const std::size_t length = path.size();
  for (std::size_t i = 4; i <= length; ++i) {
    if (i != length && path[i] != L'\\') continue;
    const std::wstring prefix = std::wstring(form) + path.substr(0, i);
    const DWORD attributes = GetFileAttributesW(prefix.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
      return true;
  }
  return false;
}

}  // namespace

bool EqualsIgnoringAsciiCase(std::wstring_view first, std::wstring_view second) {
  if (first.size() != second.size()) return false;
  for (std::size_t i = 0; i < first.size(); ++i)
    if (FoldAscii(first[i]) != FoldAscii(second[i])) return false;
  return true;
}

std::wstring NormalizeLocalPath(const std::wstring& path) {
  if (path.empty() || path.find(L'\0') != std::wstring::npos)
    throw std::runtime_error("Ruta vacía o no válida.");
  std::vector<wchar_t> buffer(kPathBufferUnits);
  const DWORD length = GetFullPathNameW(path.c_str(), kPathBufferUnits, buffer.data(), nullptr);
  if (length == 0 || length >= kPathBufferUnits) throw std::runtime_error("Ruta demasiado larga.");
  std::wstring full(buffer.data(), length);
  if (full.size() < 3 || full[1] != L':' || full[2] != L'\\' ||
      full.find(L':', 2) != std::wstring::npos)
    throw std::runtime_error("Se exige una ruta local absoluta.");
  return full;
}

void CheckNoRedirection(const std::wstring& path) {
  const std::wstring normalized = NormalizeLocalPath(path);
  if (AnyComponentIsReparsePoint(normalized))
    throw std::runtime_error("La ruta tiene una redirección.");
}

void CheckLocalPathNoRedirection(const std::wstring& path) {
  if (path.size() <= 2 || path[1] != L':' || path[2] != L'\\' ||
      path.find(L'\0') != std::wstring::npos)
    throw std::runtime_error("Se exige una ruta local absoluta.");
  if (AnyComponentIsReparsePoint(path)) throw std::runtime_error("La ruta tiene una redireccion.");
}

std::wstring ExactPathForm(const std::wstring& path) {
  return std::wstring(kExactPrefix) + path;
}

void CheckListedPathNoRedirection(const std::wstring& path) {
  if (path.size() <= 2 || path[1] != L':' || path[2] != L'\\' ||
      path.find(L'\0') != std::wstring::npos)
    throw std::runtime_error("Se exige una ruta local absoluta.");
  if (AnyComponentIsReparsePoint(path, kExactPrefix))
    throw std::runtime_error("La ruta tiene una redirección.");
}

std::wstring FinalPathOf(HANDLE handle) {
  std::vector<wchar_t> buffer(kPathBufferUnits);
  const DWORD length = GetFinalPathNameByHandleW(handle, buffer.data(), kPathBufferUnits, 0);
  if (length == 0 || length >= kPathBufferUnits) return {};
  std::wstring result(buffer.data(), length);
  if (result.starts_with(L"\\\\?\\UNC\\")) return {};
  if (result.starts_with(L"\\\\?\\")) result.erase(0, 4);
  return result;
}

bool IsStrictlyInside(const std::wstring& child, const std::wstring& parent) {
  if (parent.empty() || child.size() <= parent.size()) return false;
  if (child[parent.size()] != L'\\') return false;
  return EqualsIgnoringAsciiCase(std::wstring_view(child).substr(0, parent.size()), parent);
}

bool SamePath(const std::wstring& first, const std::wstring& second) {
  return EqualsIgnoringAsciiCase(NormalizeLocalPath(first), NormalizeLocalPath(second));
}

}  // namespace tavelora
