#include "servicio/service_paths.h"

#include <windows.h>
#include <sddl.h>

#include <cwchar>
#include <stdexcept>
#include <vector>

#include "base/manejadores.h"
#include "base/path_rules.h"
#include "base/security_descriptors.h"

namespace tavelora {

std::wstring FullServicePath(const std::wstring& path) {
  if (path.empty() || path.find(L'\0') != std::wstring::npos)
    throw std::runtime_error("Ruta del servicio no valida.");
  std::vector<wchar_t> buffer(kPathBufferUnits);
  const DWORD length = GetFullPathNameW(path.c_str(), kPathBufferUnits, buffer.data(), nullptr);
  if (length == 0 || length >= kPathBufferUnits)
    throw std::runtime_error("Ruta del servicio demasiado larga.");
  return std::wstring(buffer.data(), length);
}

bool SameServicePath(const std::wstring& first, const std::wstring& second) {
  return _wcsicmp(FullServicePath(first).c_str(), FullServicePath(second).c_str()) == 0;
}

std::wstring ParentFolderOf(const std::wstring& path) {
  const std::size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? path : path.substr(0, slash);
}

void ProtectServicePath(const std::wstring& path, bool isFolder) {
  UniqueSecurityDescriptor descriptor;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
          isFolder ? kSddlFolderUsersRead : kSddlFileUsersRead, SDDL_REVISION_1, descriptor.put(),
          nullptr))
    throw std::runtime_error("No se pudo preparar la protección del servicio.");
  if (!SetFileSecurityW(path.c_str(),
                        OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                            PROTECTED_DACL_SECURITY_INFORMATION,
                        descriptor.get()))
    throw std::runtime_error("No se pudo proteger la instalación del servicio.");
}

void CheckServiceFolderNoRedirection(const std::wstring& path) {
  const std::wstring full = FullServicePath(path);
  auto refuseLink = [](const std::wstring& prefix) {
    const DWORD attributes = GetFileAttributesW(prefix.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
      throw std::runtime_error("La carpeta del servicio tiene una redirección.");
  };
  for (std::size_t i = 3; i < full.size(); ++i)
    if (full[i] == L'\\') refuseLink(full.substr(0, i));
  refuseLink(full);
}

}  // namespace tavelora
