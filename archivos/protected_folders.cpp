#include "archivos/protected_folders.h"

#include <windows.h>
#include <sddl.h>
#include <shlobj.h>

#include <stdexcept>
#include <string>

#include "base/manejadores.h"
#include "base/path_rules.h"
#include "base/security_descriptors.h"
#include "base/text.h"

namespace tavelora {

namespace {

constexpr SECURITY_INFORMATION kOwnerAndProtectedDacl =
    OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION;

std::wstring LastComponent(const std::wstring& path) {
  const std::size_t separator = path.rfind(L'\\');
  return separator == std::wstring::npos ? path : path.substr(separator + 1);
}

// A tree's root is compared with what lies inside it: normalized, without trailing backslashes.
std::wstring TreeRoot(const std::wstring& path) {
  std::wstring folder = NormalizeLocalPath(path);
  while (folder.size() > 3 && folder.back() == L'\\') folder.pop_back();
  return folder;
}

// Restores a token's privileges to what they were before one adjustment.
class PrivilegeRestorer {
 public:
  PrivilegeRestorer(HANDLE token, const TOKEN_PRIVILEGES& previous)
      : token_(token), previous_(previous) {}
  ~PrivilegeRestorer() {
    TOKEN_PRIVILEGES previous = previous_;
    AdjustTokenPrivileges(token_, FALSE, &previous, 0, nullptr, nullptr);
  }
  PrivilegeRestorer(const PrivilegeRestorer&) = delete;
  PrivilegeRestorer& operator=(const PrivilegeRestorer&) = delete;

 private:
  HANDLE token_;
  TOKEN_PRIVILEGES previous_;
};

}  // namespace

void CreateProtectedFolder(const std::wstring& path, bool usersMayRead) {
  // Everything below works on the normalized form, the one the checks looked at.
  const std::wstring folder = NormalizeLocalPath(path);
  CheckNoRedirection(folder);
  const int created = SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr);
  if (created != ERROR_SUCCESS && created != ERROR_FILE_EXISTS && created != ERROR_ALREADY_EXISTS)
    throw std::runtime_error("No se pudo crear la carpeta protegida.");
  // A link put in place while the folders were being made is caught here.
  CheckNoRedirection(folder);
  // "Already exists" is also the answer for a file of that name: that is no folder to protect.
  const DWORD attributes = GetFileAttributesW(folder.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
    throw std::runtime_error("No se pudo crear la carpeta protegida.");
  ApplyProtectedSddl(folder, usersMayRead ? kSddlFolderUsersRead : kSddlFolderAdminsOnly);
}

void ApplyProtectedSddl(const std::wstring& path, const std::wstring& sddl) {
  CheckLocalPathNoRedirection(path);
  UniqueSecurityDescriptor descriptor;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                            descriptor.put(), nullptr))
    throw std::runtime_error("No se pudo preparar la DACL.");
  if (SetFileSecurityW(path.c_str(), kOwnerAndProtectedDacl, descriptor.get())) return;
  // An older installation may have left a file whose DACL keeps even the Administrators from
  // rewriting it; as owners they may.
  if (GetLastError() == ERROR_ACCESS_DENIED && TakeOwnershipFor(path, descriptor.get()) &&
      SetFileSecurityW(path.c_str(), kOwnerAndProtectedDacl, descriptor.get()))
    return;
  const DWORD error = GetLastError();
  throw std::runtime_error("No se pudo poner la DACL protegida en " +
                           Utf16ToUtf8(LastComponent(path)) + " (error " + std::to_string(error) +
                           ").");
}

ProtectedTree ProtectTree(const std::wstring& path, bool usersMayRead) {
  const std::wstring folder = TreeRoot(path);
  CheckNoRedirection(folder);
  const DWORD attributes = GetFileAttributesW(folder.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return ProtectedTree({});
    throw std::runtime_error("No se pudo crear la carpeta protegida.");
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
    throw std::runtime_error("No se pudo crear la carpeta protegida.");
  ApplyProtectedSddl(folder, usersMayRead ? kSddlFolderUsersRead : kSddlFolderAdminsOnly);
  return ProtectedTree(folder);
}

ProtectedTree CreateProtectedTree(const std::wstring& path, bool usersMayRead) {
  CreateProtectedFolder(path, usersMayRead);
  return ProtectedTree(TreeRoot(path));
}

bool TakeOwnershipFor(const std::wstring& path, void* descriptor) {
  UniqueHandle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, token.put()))
    return false;
  TOKEN_PRIVILEGES enable{};
  enable.PrivilegeCount = 1;
  enable.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  TOKEN_PRIVILEGES previous{};
  DWORD previousSize = 0;
  bool enabled = LookupPrivilegeValueW(nullptr, L"SeTakeOwnershipPrivilege",
                                       &enable.Privileges[0].Luid) != FALSE;
  if (enabled) {
    SetLastError(ERROR_SUCCESS);
    enabled = AdjustTokenPrivileges(token.get(), FALSE, &enable, sizeof previous, &previous,
                                    &previousSize) != FALSE &&
              GetLastError() == ERROR_SUCCESS;  // ERROR_NOT_ALL_ASSIGNED: not ours to enable
  }
  if (!enabled) {
    token.reset();
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  BOOL owned = FALSE;
  DWORD error = ERROR_SUCCESS;
  {
    const PrivilegeRestorer restore(token.get(), previous);
    owned = SetFileSecurityW(path.c_str(), OWNER_SECURITY_INFORMATION, descriptor);
    error = GetLastError();
  }
  token.reset();
  SetLastError(error);
  return owned != FALSE;
}

}  // namespace tavelora
