#include "archivos/protected_folders.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "archivos/held_files.h"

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

namespace {

constexpr unsigned kDeepestLevel = 64;
constexpr unsigned kSetAsideNames = 100;
constexpr wchar_t kSetAsideSuffix[] = L".no-fiable";

// Whether an existing folder is trusted or, in the other case, what becomes of it.
enum class Untrusted { kRefuse, kRenew };

[[noreturn]] void RefuseFolder(const std::wstring& folder) {
  throw std::runtime_error("La carpeta " + Utf16ToUtf8(LastComponent(folder)) +
                           " ya existía y no es de fiar; no se usa.");
}

// Renames the item an open handle refers to, never replacing what holds the new name. The
// rename goes by the handle: a path could reach another item by now.
bool RenameByHandle(HANDLE item, const std::wstring& target) {
  const std::size_t bytes = target.size() * sizeof(wchar_t);
  std::vector<std::uint64_t> buffer((sizeof(FILE_RENAME_INFO) + bytes + sizeof(std::uint64_t) - 1) /
                                    sizeof(std::uint64_t));
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  rename->ReplaceIfExists = FALSE;
  rename->RootDirectory = nullptr;
  rename->FileNameLength = static_cast<DWORD>(bytes);
  std::memcpy(rename->FileName, target.c_str(), bytes);
  return SetFileInformationByHandle(item, FileRenameInfo, rename,
                                    static_cast<DWORD>(buffer.size() * sizeof(std::uint64_t))) !=
         FALSE;
}

// Opens an entry of a folder being brought over without following a link and without sharing
// delete: while it is held nobody renames or replaces it, and a handle someone opened before
// with the right to do so makes the open fail. A file is not shared for writing either (one
// someone holds open for changing stays behind); a folder is, since adding entries to it
// changes nothing that is brought over. A scanner's moment is waited out.
UniqueHandle OpenHeld(const std::wstring& path, DWORD access, bool folder) {
  UniqueHandle item;
  (void)RetryWhileHeld(
      [&] {
        item.reset(CreateFileW(path.c_str(), access | READ_CONTROL | FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | (folder ? FILE_SHARE_WRITE : 0), nullptr,
                               OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        return static_cast<bool>(item);
      },
      path, {}, "", HeldErrors::kSharingOnly);
  return item;
}

// Whether an open entry may come into a fresh protected folder: no link, no second name, and
// nobody but SYSTEM, the Administrators and TrustedInstaller could have changed it. A folder
// others could only add entries to (every folder an older version made in ProgramData) comes
// too: made fresh, it takes in what passes the check of its own.
bool MayComeOver(HANDLE item, bool& isFolder) {
  BY_HANDLE_FILE_INFORMATION information{};
  if (!GetFileInformationByHandle(item, &information) ||
      (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    return false;
  isFolder = (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (!isFolder && information.nNumberOfLinks != 1) return false;
  return IsTrustedItem(item) || (isFolder && OthersMayOnlyAddTo(item));
}

// The entries of a folder held open, read through the handle (a listing by path would have to
// share the right to move the folder), each with whether it is listed as a folder; links are
// left out as listed, as well as they are later seen through their handle: some file systems
// open a link's target even when asked for the link itself.
std::vector<std::pair<std::wstring, bool>> ListHeld(HANDLE folder) {
  std::vector<std::pair<std::wstring, bool>> names;
  std::vector<std::uint64_t> buffer(8192);
  for (FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;;
       kind = FileIdBothDirectoryInfo) {
    if (!GetFileInformationByHandleEx(folder, kind, buffer.data(),
                                      static_cast<DWORD>(buffer.size() * sizeof(std::uint64_t)))) {
      if (GetLastError() == ERROR_NO_MORE_FILES) return names;
      throw std::runtime_error("No se pudo crear la carpeta protegida.");
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(buffer.data());
    for (;;) {
      const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(bytes);
      const std::wstring name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L".." &&
          (entry->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
        names.emplace_back(name, (entry->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0);
      if (entry->NextEntryOffset == 0) break;
      bytes += entry->NextEntryOffset;
    }
  }
}

// Moves into `to` (fresh, protected) every file of the folder `from`, held as `held`, that may
// come over, and makes a fresh folder in `to` for every such folder and walks it. `from` and
// each folder walked are held without delete sharing meanwhile, so their paths lead where they
// led when they were vetted. What may not come over stays where it is.
void BringOver(HANDLE held, const std::wstring& from, const std::wstring& to, unsigned depth) {
  for (const auto& [name, listedFolder] : ListHeld(held)) {
    const std::wstring source = from + L"\\" + name;
    const std::wstring target = to + L"\\" + name;
    UniqueHandle item = OpenHeld(source, DELETE | FILE_LIST_DIRECTORY, listedFolder);
    bool isFolder = false;
    if (!item || !MayComeOver(item.get(), isFolder) || isFolder != listedFolder) continue;
    if (isFolder) {
      if (depth >= kDeepestLevel) continue;  // too deep to vet: nothing below is believed
      // Made inside the fresh folder, it takes that folder's protection when it is made.
      if (!CreateDirectoryW(target.c_str(), nullptr))
        throw std::runtime_error("No se pudo crear la carpeta protegida.");
      BringOver(item.get(), source, target, depth + 1);
    } else if (!RenameByHandle(item.get(), target)) {
      throw std::runtime_error("No se pudo traer " + Utf16ToUtf8(name) +
                               " a la carpeta protegida nueva.");
    }
  }
}

// The folders above keep the security they inherit; only the named one is the installer's.
void CreateParents(const std::wstring& bare) {
  const std::size_t separator = bare.rfind(L'\\');
  if (separator != std::wstring::npos && separator > 2) {
    const int created = SHCreateDirectoryExW(nullptr, bare.substr(0, separator).c_str(), nullptr);
    if (created != ERROR_SUCCESS && created != ERROR_FILE_EXISTS && created != ERROR_ALREADY_EXISTS)
      throw std::runtime_error("No se pudo crear la carpeta protegida.");
  }
}

// An existing folder someone else could have opened for changing it is not re-secured: a
// handle opened before keeps the rights it was opened with, whatever the folder's new
// protection says. It is set aside as "<name>.no-fiable" (or "-2", "-3"...), held without delete
// sharing so that nobody moves it meanwhile (which a handle with delete rights opened before
// would allow: then nothing is done), and a fresh folder made with its protection takes what in
// it may come over. Returns the path it was set aside as.
std::wstring Renew(const std::wstring& bare, const SECURITY_ATTRIBUTES& attributes) {
  UniqueHandle old = OpenHeld(bare, DELETE | FILE_LIST_DIRECTORY, true);
  if (!old) RefuseFolder(bare);
  BY_HANDLE_FILE_INFORMATION information{};
  if (!GetFileInformationByHandle(old.get(), &information) ||
      (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
      (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
    throw std::runtime_error("No se pudo crear la carpeta protegida.");
  std::wstring setAside;
  for (unsigned n = 1; n <= kSetAsideNames && setAside.empty(); ++n) {
    const std::wstring name =
        bare + kSetAsideSuffix + (n == 1 ? std::wstring() : L"-" + std::to_wstring(n));
    if (RenameByHandle(old.get(), name)) {
      setAside = name;
    } else if (const DWORD error = GetLastError();
               error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS) {
      break;
    }
  }
  if (setAside.empty()) RefuseFolder(bare);
  // Where users may create folders (ProgramData) one may have taken the name again meanwhile.
  SECURITY_ATTRIBUTES fresh = attributes;
  if (!CreateDirectoryW(bare.c_str(), &fresh))
    throw std::runtime_error("No se pudo crear la carpeta protegida.");
  BringOver(old.get(), setAside, bare, 0);
  return setAside;
}

// Creates the folder with its protection, or takes an existing one: re-secured in place only
// when nobody but SYSTEM, the Administrators and TrustedInstaller could have changed it (an
// earlier run made it); otherwise refused or renewed. Returns the path an untrusted folder was
// set aside as, or empty.
std::wstring MakeProtectedFolder(const std::wstring& path, bool usersMayRead, Untrusted untrusted) {
  // Everything below works on the normalized form, the one the checks looked at.
  const std::wstring folder = NormalizeLocalPath(path);
  CheckNoRedirection(folder);
  const std::wstring bare = TreeRoot(folder);
  const wchar_t* const sddl = usersMayRead ? kSddlFolderUsersRead : kSddlFolderAdminsOnly;
  CreateParents(bare);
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
  if (CreateDirectoryW(bare.c_str(), &attributes)) return {};
  if (GetLastError() != ERROR_ALREADY_EXISTS)
    throw std::runtime_error("No se pudo crear la carpeta protegida.");
  // "Already exists" is also the answer for a file of that name: that is no folder to protect.
  const DWORD existing = GetFileAttributesW(folder.c_str());
  if (existing == INVALID_FILE_ATTRIBUTES || (existing & FILE_ATTRIBUTE_DIRECTORY) == 0)
    throw std::runtime_error("No se pudo crear la carpeta protegida.");
  if (IsTrustedPath(bare)) {
    ApplyProtectedSddl(folder, sddl);
    return {};
  }
  if (untrusted == Untrusted::kRefuse) RefuseFolder(bare);
  return Renew(bare, attributes);
}

}  // namespace

void CreateProtectedFolder(const std::wstring& path, bool usersMayRead) {
  (void)MakeProtectedFolder(path, usersMayRead, Untrusted::kRefuse);
}

std::wstring RenewProtectedFolder(const std::wstring& path, bool usersMayRead) {
  return MakeProtectedFolder(path, usersMayRead, Untrusted::kRenew);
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
  if (IsTrustedPath(folder)) {
    // The protection is passed down to what the tree holds: nothing in it may lead elsewhere.
    (void)SetAsideLinksAndSharedFiles(folder);
    ApplyProtectedSddl(folder, usersMayRead ? kSddlFolderUsersRead : kSddlFolderAdminsOnly);
  } else {
    // Re-secured, it would still be open to whoever holds a handle from before: what is ours
    // in it goes into a fresh folder, which is the one protected, and the rest is left aside.
    (void)RenewProtectedFolder(folder, usersMayRead);
  }
  return ProtectedTree(folder);
}

ProtectedTree CreateProtectedTree(const std::wstring& path, bool usersMayRead) {
  CreateProtectedFolder(path, usersMayRead);
  return ProtectedTree(TreeRoot(path));
}

ProtectedTree RenewProtectedTree(const std::wstring& path, bool usersMayRead,
                                 std::wstring& setAside) {
  setAside = RenewProtectedFolder(path, usersMayRead);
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
