#include "archivos/trusted_items.h"

#include <aclapi.h>
#include <sddl.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "base/manejadores.h"
#include "base/path_rules.h"

namespace tavelora {

namespace {

constexpr unsigned kDeepestLevel = 64;
constexpr unsigned kSetAsideNames = 100;
constexpr wchar_t kSetAsideSuffix[] = L".no-fiable";

// Every right that changes an item, its contents, its name or its protection.
constexpr ACCESS_MASK kChangingRights =
    FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_DELETE_CHILD | FILE_WRITE_ATTRIBUTES |
    DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL | MAXIMUM_ALLOWED;

// The account that runs the installer elevated is an administrator (or lent one's rights): what
// it could write without elevation it could as well have written elevated.
bool IsOwnAccount(PSID sid) {
  UniqueHandle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put())) return false;
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return false;
  std::vector<std::uint64_t> buffer((size + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
  if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return false;
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
  return user->User.Sid != nullptr && EqualSid(user->User.Sid, sid) != FALSE;
}

// NT SERVICE\TrustedInstaller, which owns Windows' own files and holds full control of every
// folder under Program Files: as able as SYSTEM and the Administrators, and no one else's.
constexpr wchar_t kTrustedInstallerSid[] =
    L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

bool IsTrustedInstaller(PSID sid) {
  UniqueLocal<PSID> trustedInstaller;
  return ConvertStringSidToSidW(kTrustedInstallerSid, trustedInstaller.put()) &&
         EqualSid(trustedInstaller.get(), sid) != FALSE;
}

bool IsTrustedSid(PSID sid) {
  return IsValidSid(sid) && (IsWellKnownSid(sid, WinLocalSystemSid) ||
                             IsWellKnownSid(sid, WinBuiltinAdministratorsSid) ||
                             IsTrustedInstaller(sid) || IsOwnAccount(sid));
}

// What anyone may be let do to a folder whose entries are still believed: add entries of their
// own and change the folder's attributes and extended attributes.
constexpr ACCESS_MASK kAddingRights =
    FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES;

bool OnlyTrustedMayChange(PACL dacl, ACCESS_MASK othersMay = 0) {
  ACL_SIZE_INFORMATION size{};
  if (!GetAclInformation(dacl, &size, sizeof size, AclSizeInformation)) return false;
  for (DWORD i = 0; i < size.AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) return false;
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    // Entries only passed down to what is created inside do not apply to the item itself.
    if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    switch (header->AceType) {
      case ACCESS_ALLOWED_ACE_TYPE: {
        const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
        if ((allowed->Mask & kChangingRights & ~othersMay) != 0 &&
            !IsTrustedSid(const_cast<DWORD*>(&allowed->SidStart)))
          return false;
        break;
      }
      case ACCESS_DENIED_ACE_TYPE:
      case ACCESS_DENIED_OBJECT_ACE_TYPE:
      case ACCESS_DENIED_CALLBACK_ACE_TYPE:
      case ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE:
        break;  // a denial only takes rights away
      default:
        return false;  // an allow entry of a form not read here
    }
  }
  return true;
}

bool IsSetAsideName(const std::wstring& name) {
  const std::size_t at = name.rfind(kSetAsideSuffix);
  if (at == std::wstring::npos || at == 0) return false;
  const std::wstring rest = name.substr(at + (sizeof kSetAsideSuffix / sizeof(wchar_t) - 1));
  if (rest.empty()) return true;
  return rest.size() >= 2 && rest[0] == L'-' &&
         rest.find_first_not_of(L"0123456789", 1) == std::wstring::npos;
}

void SetAside(const std::wstring& folder, const std::wstring& relative,
              std::vector<SetAsideItem>& renamed) {
  const std::wstring path = folder + L"\\" + relative;
  for (unsigned n = 1; n <= kSetAsideNames; ++n) {
    const std::wstring newName =
        relative + kSetAsideSuffix + (n == 1 ? std::wstring() : L"-" + std::to_wstring(n));
    // No replacing: whatever holds the name already stays as it is.
    if (MoveFileExW(path.c_str(), (folder + L"\\" + newName).c_str(), MOVEFILE_WRITE_THROUGH)) {
      renamed.push_back({relative, newName});
      return;
    }
    const DWORD error = GetLastError();
    if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS) break;
  }
  throw std::runtime_error("No se pudo apartar un archivo no fiable de la carpeta de datos.");
}

void SetAsideWithin(const std::wstring& folder, const std::wstring& relative, unsigned depth,
                    std::vector<SetAsideItem>& renamed) {
  const std::wstring here = relative.empty() ? folder : folder + L"\\" + relative;
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW entry{};
  UniqueFind find(FindFirstFileW((here + L"\\*").c_str(), &entry));
  if (!find) return;
  do {
    const std::wstring name = entry.cFileName;
    if (name != L"." && name != L"..") names.push_back(name);
  } while (FindNextFileW(find.get(), &entry));
  find.reset();
  for (const std::wstring& name : names) {
    const std::wstring child = relative.empty() ? name : relative + L"\\" + name;
    if (IsSetAsideName(name)) continue;
    const std::wstring path = folder + L"\\" + child;
    if (!IsTrustedPath(path)) {
      SetAside(folder, child, renamed);
      continue;
    }
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      if (depth >= kDeepestLevel)
        SetAside(folder, child, renamed);  // too deep to vet: nothing below is believed
      else
        SetAsideWithin(folder, child, depth + 1, renamed);
    }
  }
}

// Whether the entry is a link of any kind, or a file with another name somewhere: either would
// carry a change of security made through it to an item elsewhere.
bool LeadsElsewhere(const std::wstring& path, DWORD listedAttributes) {
  if ((listedAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return true;
  UniqueHandle item(CreateFileW(
      path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  BY_HANDLE_FILE_INFORMATION information{};
  if (!item || !GetFileInformationByHandle(item.get(), &information)) return false;
  return (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
         ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
          information.nNumberOfLinks != 1);
}

// Moves an entry out of the tree into the folder's ".no-fiable" sibling, under its relative path
// with "\\" turned into "_" (and "-2", "-3"... when taken): a renamed link or a second name left
// inside would still carry the tree's new protection to whatever it leads to.
void SetAsideOutside(const std::wstring& folder, const std::wstring& relative,
                     std::vector<SetAsideItem>& renamed) {
  const std::wstring aside = folder + kSetAsideSuffix;
  if (!CreateDirectoryW(aside.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
    throw std::runtime_error("No se pudo apartar un archivo no fiable de la carpeta de datos.");
  CheckNoRedirection(aside);
  std::wstring flat = relative;
  for (wchar_t& c : flat)
    if (c == L'\\') c = L'_';
  const std::size_t separator = folder.rfind(L'\\');
  const std::wstring asideName =
      (separator == std::wstring::npos ? folder : folder.substr(separator + 1)) + kSetAsideSuffix;
  for (unsigned n = 1; n <= kSetAsideNames; ++n) {
    const std::wstring newName = flat + (n == 1 ? std::wstring() : L"-" + std::to_wstring(n));
    if (MoveFileExW((folder + L"\\" + relative).c_str(), (aside + L"\\" + newName).c_str(),
                    MOVEFILE_WRITE_THROUGH)) {
      renamed.push_back({relative, L"..\\" + asideName + L"\\" + newName});
      return;
    }
    const DWORD error = GetLastError();
    if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS) break;
  }
  throw std::runtime_error("No se pudo apartar un archivo no fiable de la carpeta de datos.");
}

void SetAsideLinksWithin(const std::wstring& folder, const std::wstring& relative, unsigned depth,
                         std::vector<SetAsideItem>& renamed) {
  const std::wstring here = relative.empty() ? folder : folder + L"\\" + relative;
  std::vector<std::pair<std::wstring, DWORD>> entries;
  WIN32_FIND_DATAW entry{};
  UniqueFind find(FindFirstFileW((here + L"\\*").c_str(), &entry));
  if (!find) return;
  do {
    const std::wstring name = entry.cFileName;
    if (name != L"." && name != L"..") entries.emplace_back(name, entry.dwFileAttributes);
  } while (FindNextFileW(find.get(), &entry));
  find.reset();
  for (const auto& [name, attributes] : entries) {
    const std::wstring child = relative.empty() ? name : relative + L"\\" + name;
    if (IsSetAsideName(name)) continue;
    if (LeadsElsewhere(folder + L"\\" + child, attributes)) {
      SetAsideOutside(folder, child, renamed);
    } else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      if (depth >= kDeepestLevel)
        SetAsideOutside(folder, child, renamed);  // too deep to walk: not re-secured through
      else
        SetAsideLinksWithin(folder, child, depth + 1, renamed);
    }
  }
}

}  // namespace

std::vector<SetAsideItem> SetAsideLinksAndSharedFiles(const std::wstring& folder) {
  const std::wstring root = NormalizeLocalPath(folder);
  CheckNoRedirection(root);
  std::vector<SetAsideItem> renamed;
  SetAsideLinksWithin(root, L"", 0, renamed);
  return renamed;
}

bool IsTrustedSecurity(PSID owner, PACL dacl) {
  // A null DACL lets everyone do everything.
  return owner != nullptr && dacl != nullptr && IsTrustedSid(owner) && OnlyTrustedMayChange(dacl);
}

bool IsTrustedItem(HANDLE item) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  UniqueSecurityDescriptor descriptor;
  if (GetSecurityInfo(item, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                      &owner, nullptr, &dacl, nullptr, descriptor.put()) != ERROR_SUCCESS)
    return false;
  return IsTrustedSecurity(owner, dacl);
}

bool OthersMayOnlyAddTo(HANDLE folder) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  UniqueSecurityDescriptor descriptor;
  if (GetSecurityInfo(folder, SE_FILE_OBJECT,
                      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                      &dacl, nullptr, descriptor.put()) != ERROR_SUCCESS)
    return false;
  return owner != nullptr && dacl != nullptr && IsTrustedSid(owner) &&
         OnlyTrustedMayChange(dacl, kAddingRights);
}

bool IsTrustedPath(const std::wstring& path) {
  // The path's own attributes as well as the handle's: a handle may have reached past a link.
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    return false;
  UniqueHandle item(
      CreateFileW(path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!item) return false;
  BY_HANDLE_FILE_INFORMATION information{};
  if (!GetFileInformationByHandle(item.get(), &information) ||
      (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    return false;
  if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
      information.nNumberOfLinks != 1)
    return false;
  return IsTrustedItem(item.get());
}

std::vector<SetAsideItem> SetAsideUntrustedEntries(const std::wstring& folder) {
  const std::wstring root = NormalizeLocalPath(folder);
  CheckNoRedirection(root);
  std::vector<SetAsideItem> renamed;
  SetAsideWithin(root, L"", 0, renamed);
  return renamed;
}

}  // namespace tavelora
