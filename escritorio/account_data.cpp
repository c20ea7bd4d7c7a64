#include "escritorio/account_data.h"

#include <windows.h>
#include <shlobj.h>

#include <cstdint>

#include "archivos/file_operations.h"
#include "base/manejadores.h"
#include "base/path_rules.h"
#include "escritorio/account_folders.h"
#include "escritorio/shortcuts.h"

namespace tavelora {

namespace {

constexpr wchar_t kProfileList[] = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";
constexpr wchar_t kDataFolder[] = L"\\TaveloraNativo";
constexpr wchar_t kProfileDataFolder[] = L"\\AppData\\Local\\TaveloraNativo";
constexpr const wchar_t* kServiceAccounts[] = {L"S-1-5-18", L"S-1-5-19", L"S-1-5-20"};
constexpr const wchar_t* kAccountItems[] = {L"\\visor", L"\\cuenta17.dat"};
constexpr DWORD kSubkeyNameUnits = 256;

bool IsServiceAccount(const std::wstring& name) {
  for (const wchar_t* account : kServiceAccounts) {
    if (EqualsIgnoringAsciiCase(name, account)) return true;
  }
  return false;
}

}  // namespace

void AddFolderOnce(std::vector<std::wstring>& folders, const std::wstring& path) {
  std::wstring normalized;
  try {
    normalized = NormalizeLocalPath(path);
  } catch (const std::exception&) {
    return;
  }
  for (const std::wstring& listed : folders) {
    if (EqualsIgnoringAsciiCase(listed, normalized)) return;
  }
  folders.push_back(normalized);
}

std::vector<std::wstring> AccountDataFolders() {
  std::vector<std::wstring> folders;
  // The account's own setting may name any folder; only one inside its profile is its data.
  const std::wstring own = OwnAccountFolder(CSIDL_LOCAL_APPDATA);
  if (!own.empty()) AddFolderOnce(folders, own + kDataFolder);

  UniqueKey profiles;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProfileList, 0, KEY_READ | KEY_WOW64_64KEY,
                    profiles.put()) != ERROR_SUCCESS)
    return folders;
  for (DWORD index = 0;; ++index) {
    wchar_t name[kSubkeyNameUnits] = {};
    DWORD units = kSubkeyNameUnits;
    if (RegEnumKeyExW(profiles.get(), index, name, &units, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS)
      break;
    if (IsServiceAccount(name)) continue;
    const std::wstring profile = StoredProfileFolder(profiles.get(), name);
    if (!profile.empty()) AddFolderOnce(folders, profile + kProfileDataFolder);
  }
  return folders;
}

void WipeAccountData(const std::vector<std::wstring>& folders, const ProgressSink& sink) {
  std::uint64_t accounts = 0;
  std::uint64_t removed = 0;
  std::uint64_t failed = 0;
  for (const std::wstring& folder : folders) {
    if (GetFileAttributesW(folder.c_str()) == INVALID_FILE_ATTRIBUTES) continue;
    ++accounts;
    // Standard users can write here: every deletion stays inside the folder, follows no link,
    // and is never postponed to a restart.
    for (const wchar_t* item : kAccountItems) {
      const DeletionCounts counts = DeleteTreeInside(folder, folder + item);
      removed += counts.deleted;
      failed += counts.failed;
    }
  }
  if (!sink) return;
  std::string line = "desinstalación: datos de " + std::to_string(accounts) +
                     " cuenta(s) de Windows: " + std::to_string(removed) + " borrado(s)";
  line +=
      failed == 0 ? std::string(".") : ", " + std::to_string(failed) + " no se pudieron borrar.";
  sink(line);
}

}  // namespace tavelora
