#include "electron/account_retirement.h"

#include <windows.h>
#include <objbase.h>
#include <objidl.h>
#include <shlobj.h>
#include <shobjidl.h>
#include <wrl/client.h>

#include <vector>

#include "archivos/file_operations.h"
#include "base/manejadores.h"
#include "base/path_rules.h"
#include "electron/electron_edition.h"
#include "comun/installation_account.h"
#include "escritorio/shortcuts.h"

namespace tavelora {

namespace {

using Microsoft::WRL::ComPtr;

// The shell's link object, {00021401-0000-0000-C000-000000000046}.
constexpr CLSID kShellLinkClass = {
    0x00021401, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

constexpr wchar_t kAccountProgramFolder[] = L"\\Tavelora";
constexpr wchar_t kUninstallKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tavelora";
constexpr wchar_t kUninstallValue[] = L"UninstallString";
constexpr DWORD kUninstallBufferBytes = 4096;
constexpr wchar_t kShortcutName[] = L"\\Tavelora.lnk";
constexpr wchar_t kPinnedFolder[] =
    L"\\Microsoft\\Internet Explorer\\Quick Launch\\User Pinned\\TaskBar";
constexpr int kLinkTargetUnits = 1040;

bool PathExists(const std::wstring& path) {
  return !path.empty() && GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The user's own folders may hold links planted to send an elevated write or delete elsewhere.
bool FreeOfRedirection(const std::wstring& path) {
  try {
    CheckNoRedirection(path);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

ComPtr<IShellLinkW> LoadShortcut(const std::wstring& linkPath, DWORD mode) {
  ComPtr<IShellLinkW> link;
  ComPtr<IPersistFile> file;
  if (FAILED(CoCreateInstance(kShellLinkClass, nullptr, CLSCTX_INPROC_SERVER,
                              IID_PPV_ARGS(link.GetAddressOf()))) ||
      FAILED(link.As(&file)) || FAILED(file->Load(linkPath.c_str(), mode)))
    return nullptr;
  return link;
}

bool ShortcutBelongsToElectron(const std::wstring& linkPath, const std::wstring& programFolder) {
  return PathExists(linkPath) && BelongsToElectron(ReadShortcutTarget(linkPath), programFolder);
}

// Its user can write the folder while the deletion runs: every entry is deleted through a handle
// checked to stay inside the account's local application data, no link is followed, and nothing
// is postponed to a restart. Every folder of this account comes from AccountShellFolder: the
// account's own settings may point a shell folder anywhere (the system's task folder, say), and
// only what lies inside the profile the machine records for it is the account's to have deleted
// or rewritten.
void RemoveAccountProgramFolder(const InstallationAccount& account, const ProgressSink& sink) {
  const std::wstring localAppData = AccountShellFolder(account, CSIDL_LOCAL_APPDATA);
  if (localAppData.empty()) return;
  const std::wstring folder = localAppData + kAccountProgramFolder;
  if (!PathExists(folder)) return;
  const DeletionCounts counts = DeleteTreeInside(localAppData, folder);
  if (counts.failed == 0)
    LogElectron(sink, "app de esta cuenta quitada");
  else
    LogElectron(sink, "app de esta cuenta: " + std::to_string(counts.failed) +
                          " elemento(s) no se pudieron borrar");
}

// The entry is in the account's own hive, loaded under HKEY_USERS while it is signed in; the
// installer's HKEY_CURRENT_USER is its token's, perhaps an administrator's or LocalSystem's.
void RemoveAccountUninstallEntry(const InstallationAccount& account,
                                 const std::wstring& programFolder, const ProgressSink& sink) {
  const std::wstring entry = AccountHiveKey(account, kUninstallKey);
  bool belongs = false;
  {
    UniqueKey key;
    if (RegOpenKeyExW(HKEY_USERS, entry.c_str(), 0, KEY_QUERY_VALUE, key.put()) != ERROR_SUCCESS)
      return;
    // Zeroed and announced two bytes short, so the text always ends inside the buffer.
    std::vector<wchar_t> buffer(kUninstallBufferBytes / sizeof(wchar_t), L'\0');
    DWORD size = kUninstallBufferBytes - sizeof(wchar_t);
    if (RegQueryValueExW(key.get(), kUninstallValue, nullptr, nullptr,
                         reinterpret_cast<BYTE*>(buffer.data()), &size) != ERROR_SUCCESS)
      return;
    belongs = BelongsToElectron(ExpandEnvironment(buffer.data()), programFolder);
  }
  if (belongs && RegDeleteTreeW(HKEY_USERS, entry.c_str()) == ERROR_SUCCESS)
    LogElectron(sink, "quitada de «Aplicaciones instaladas» de esta cuenta");
}

void RemoveAccountStartMenuShortcut(const InstallationAccount& account,
                                    const std::wstring& programFolder, const ProgressSink& sink) {
  const std::wstring programs = AccountShellFolder(account, CSIDL_PROGRAMS);
  if (programs.empty()) return;
  const std::wstring link = programs + kShortcutName;
  if (ShortcutBelongsToElectron(link, programFolder) && FreeOfRedirection(link) &&
      DeleteFileW(link.c_str()))
    LogElectron(sink, "acceso del menú Inicio de esta cuenta quitado (queda el del nativo)");
}

std::vector<std::wstring> ShortcutsToRedirect(const InstallationAccount& account,
                                              const std::wstring& agentCopy) {
  std::vector<std::wstring> links;
  const std::wstring desktop = AccountShellFolder(account, CSIDL_DESKTOPDIRECTORY);
  if (!desktop.empty()) links.push_back(desktop + kShortcutName);
  // Installed for the whole machine, the edition put its desktop shortcut on the public desktop,
  // where every account sees it.
  const std::wstring publicDesktop = ShellFolderPath(CSIDL_COMMON_DESKTOPDIRECTORY);
  if (!publicDesktop.empty()) links.push_back(publicDesktop + kShortcutName);
  const std::wstring roaming = AccountShellFolder(account, CSIDL_APPDATA);
  if (roaming.empty() || agentCopy.empty()) return links;
  const std::wstring pinned = roaming + kPinnedFolder;
  WIN32_FIND_DATAW entry{};
  const UniqueFind find(FindFirstFileW((pinned + L"\\*.lnk").c_str(), &entry));
  if (!find) return links;
  do links.push_back(pinned + L"\\" + entry.cFileName);
  while (FindNextFileW(find.get(), &entry));
  return links;
}

}  // namespace

std::wstring ReadShortcutTarget(const std::wstring& linkPath) {
  const ComPtr<IShellLinkW> link = LoadShortcut(linkPath, STGM_READ);
  if (!link) return {};
  wchar_t target[kLinkTargetUnits] = {};
  if (FAILED(link->GetPath(target, kLinkTargetUnits, nullptr, SLGP_RAWPATH))) return {};
  target[kLinkTargetUnits - 1] = L'\0';
  return ExpandEnvironment(target);
}

bool RetargetShortcut(const std::wstring& linkPath, const std::wstring& agentCopy) {
  const ComPtr<IShellLinkW> link = LoadShortcut(linkPath, STGM_READWRITE);
  if (!link) return false;
  const std::size_t slash = agentCopy.find_last_of(L'\\');
  const std::wstring folder =
      slash == std::wstring::npos ? std::wstring() : agentCopy.substr(0, slash);
  if (FAILED(link->SetPath(agentCopy.c_str())) || FAILED(link->SetArguments(L"")) ||
      FAILED(link->SetWorkingDirectory(folder.c_str())) ||
      FAILED(link->SetIconLocation(agentCopy.c_str(), 0)))
    return false;
  ApplyAppUserModelId(link.Get());
  ComPtr<IPersistFile> file;
  return SUCCEEDED(link.As(&file)) && SUCCEEDED(file->Save(linkPath.c_str(), TRUE));
}

void RetireElectronForThisAccount(const std::wstring& agentCopy, const InstallationAccount& account,
                                  const ProgressSink& sink) {
  const std::wstring programFolder = ElectronProgramFolder();
  const std::int32_t closed = CloseElectronProcesses(programFolder);
  if (closed > 0)
    LogElectron(sink, std::to_string(closed) + " proceso(s) de esta cuenta cerrado(s)");
  if (account.Found()) {
    RemoveAccountProgramFolder(account, sink);
    RemoveAccountUninstallEntry(account, programFolder, sink);
    RemoveAccountStartMenuShortcut(account, programFolder, sink);
  } else {
    LogElectron(sink, "sin cuenta de la instalación: sus piezas de una cuenta se quedan");
  }

  std::uint32_t redirected = 0;
  for (const std::wstring& link : ShortcutsToRedirect(account, agentCopy)) {
    if (!ShortcutBelongsToElectron(link, programFolder) || agentCopy.empty() ||
        !FreeOfRedirection(link) || !RetargetShortcut(link, agentCopy))
      continue;
    SHChangeNotify(SHCNE_UPDATEITEM, SHCNF_PATHW, link.c_str(), nullptr);
    ++redirected;
  }
  if (redirected > 0) {
    LogElectron(sink, std::to_string(redirected) +
                          " acceso(s) anclado(s) o del escritorio abren ahora el nativo");
    SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_IDLIST, nullptr, nullptr);
  }
}

}  // namespace tavelora
