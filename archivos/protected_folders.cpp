#include "archivos/protected_folders.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>

#include <stdexcept>
#include <string>

#include "archivos/trusted_items.h"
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

// Owner and protected DACL of a converted descriptor, set by name; returns the Windows error.
DWORD SetOwnerAndProtectedDacl(const std::wstring& path, PSECURITY_DESCRIPTOR descriptor) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  if (!GetSecurityDescriptorOwner(descriptor, &owner, &defaulted) ||
      !GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) || !present)
    return ERROR_INVALID_SECURITY_DESCR;
  std::wstring name = path;
  return SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, kOwnerAndProtectedDacl, owner, nullptr,
                               dacl, nullptr);
}

}  // namespace

void CreateProtectedFolder(const std::wstring& path, bool usersMayRead) {
  // Everything below works on the normalized form, the one the checks looked at.
  const std::wstring folder = NormalizeLocalPath(path);
  CheckNoRedirection(folder);
  const std::wstring bare = TreeRoot(folder);
  const wchar_t* const sddl = usersMayRead ? kSddlFolderUsersRead : kSddlFolderAdminsOnly;
  // The folders above keep the security they inherit; only the named one is the installer's.
  const std::size_t separator = bare.rfind(L'\\');
  if (separator != std::wstring::npos && separator > 2) {
    const int created = SHCreateDirectoryExW(nullptr, bare.substr(0, separator).c_str(), nullptr);
    if (created != ERROR_SUCCESS && created != ERROR_FILE_EXISTS && created != ERROR_ALREADY_EXISTS)
      throw std::runtime_error("No se pudo crear la carpeta protegida.");
  }
  // A link put in place while the folders were being made is caught here.
  CheckNoRedirection(folder);
  UniqueSecurityDescriptor descriptor;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, descriptor.put(),
                                                            nullptr))
    throw std::runtime_error("No se pudo preparar la DACL.");
  // Made with its protection in the same call: there is no moment in which the folder stands
  // with what it would inherit (under C:\ or ProgramData, rights for users to change it) and a
  // user could open a handle that keeps those rights.
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.get(), FALSE};
  if (CreateDirectoryW(bare.c_str(), &attributes)) return;
  if (GetLastError() != ERROR_ALREADY_EXISTS)
    throw std::runtime_error("No se pudo crear la carpeta protegida.");
  // "Already exists" is also the answer for a file of that name: that is no folder to protect.
  const DWORD existing = GetFileAttributesW(folder.c_str());
  if (existing == INVALID_FILE_ATTRIBUTES || (existing & FILE_ATTRIBUTE_DIRECTORY) == 0)
    throw std::runtime_error("No se pudo crear la carpeta protegida.");
  ApplyProtectedSddl(folder, sddl);
}

void ApplyProtectedSddl(const std::wstring& path, const std::wstring& sddl) {
  CheckLocalPathNoRedirection(path);
  UniqueSecurityDescriptor descriptor;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                            descriptor.put(), nullptr))
    throw std::runtime_error("No se pudo preparar la DACL.");
  // SetNamedSecurityInfoW, unlike SetFileSecurityW, also passes the new inheritable entries down
  // to what already lies inside a folder, replacing what the children had inherited before.
  DWORD error = SetOwnerAndProtectedDacl(path, descriptor.get());
  if (error == ERROR_SUCCESS) return;
  // An older installation may have left a file whose DACL keeps even the Administrators from
  // rewriting it; as owners they may.
  if (error == ERROR_ACCESS_DENIED && TakeOwnershipFor(path, descriptor.get())) {
    error = SetOwnerAndProtectedDacl(path, descriptor.get());
    if (error == ERROR_SUCCESS) return;
  } else if (error == ERROR_ACCESS_DENIED) {
    error = GetLastError();
  }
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
  // The protection is passed down to what the tree holds: nothing in it may lead elsewhere.
  (void)SetAsideLinksAndSharedFiles(folder);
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
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    std::wstring name = path;
    error = GetSecurityDescriptorOwner(descriptor, &owner, &defaulted)
                ? SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                                        owner, nullptr, nullptr, nullptr)
                : GetLastError();
    owned = error == ERROR_SUCCESS;
  }
  token.reset();
  SetLastError(error);
  return owned != FALSE;
}

}  // namespace tavelora
