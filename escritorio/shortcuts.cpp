#include "escritorio/shortcuts.h"

#include <windows.h>
#include <objbase.h>
#include <objidl.h>
#include <propsys.h>
#include <shlobj.h>
#include <shobjidl.h>
#include <wrl/client.h>

#include <stdexcept>

#include "archivos/file_operations.h"
#include "base/manejadores.h"
#include "base/path_rules.h"
#include "escritorio/account_folders.h"

namespace tavelora {

namespace {

using Microsoft::WRL::ComPtr;

// The shell's link object, {00021401-0000-0000-C000-000000000046}.
constexpr CLSID kShellLinkClass = {
    0x00021401, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// PKEY_AppUserModel_ID: {9F4C2855-9F79-4B39-A8D0-E1D42DE1D5F3}, 5.
constexpr PROPERTYKEY kAppUserModelIdKey = {
    {0x9f4c2855, 0x9f79, 0x4b39, {0xa8, 0xd0, 0xe1, 0xd4, 0x2d, 0xe1, 0xd5, 0xf3}}, 5};

constexpr wchar_t kAppUserModelId[] = L"Tavelora.App";
constexpr wchar_t kShortcutName[] = L"\\Tavelora.lnk";
constexpr wchar_t kTestDesktopSuffix[] = L"-escritorio";
constexpr wchar_t kLegacyFolder[] = L"\\Tavelora nativo";
constexpr wchar_t kDescription[] = L"Tavelora \u2014 Soporte remoto";
constexpr DWORD kShellFolderUnits = 260;
constexpr int kLinkTargetUnits = 1040;

std::wstring FolderPart(const std::wstring& path) {
  const std::size_t slash = path.find_last_of(L'\\');
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

HRESULT CreateShellLink(ComPtr<IShellLinkW>& link) {
  return CoCreateInstance(kShellLinkClass, nullptr, CLSCTX_INPROC_SERVER,
                          IID_PPV_ARGS(link.ReleaseAndGetAddressOf()));
}

// A desktop may be a folder its user can write and redirect. One that is, or lies behind, a link
// is left alone; each shortcut goes through a handle that follows no link and must lie inside
// the folder, whatever is renamed or linked meanwhile.
void DeleteShortcutsTo(const std::wstring& folder, const std::wstring& file) {
  if (folder.empty()) return;
  try {
    CheckNoRedirection(folder);
  } catch (const std::exception&) {
    return;
  }
  for (const std::wstring& link : FindShortcutsTo(folder, file))
    (void)DeleteTreeInside(folder, link);
}

// A name beside the target that nobody can have prepared: a fresh GUID.
std::wstring TemporaryNameBeside(const std::wstring& path) {
  GUID guid{};
  wchar_t text[40] = {};
  if (FAILED(CoCreateGuid(&guid)) || StringFromGUID2(guid, text, 40) == 0) return {};
  return path + L"." + text + L".tmp";
}

}  // namespace

std::wstring ShellFolderPath(int csidl) {
  wchar_t buffer[kShellFolderUnits] = {};
  if (FAILED(SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, buffer))) return {};
  buffer[kShellFolderUnits - 1] = L'\0';
  return buffer;
}

std::wstring StartMenuShortcutPath(const ServiceLocation& location) {
  const InstallerPaths paths = ResolveInstallerPaths(location.serviceFolder);
  if (paths.isTest) return paths.installFolder + kShortcutName;
  const std::wstring programs = ShellFolderPath(CSIDL_COMMON_PROGRAMS);
  if (programs.empty()) throw std::runtime_error("No se pudo localizar el menú Inicio.");
  return programs + kShortcutName;
}

std::wstring DesktopShortcutPath(const ServiceLocation& location) {
  const InstallerPaths paths = ResolveInstallerPaths(location.serviceFolder);
  if (paths.isTest) return paths.installFolder + kTestDesktopSuffix + kShortcutName;
  const std::wstring desktop = ShellFolderPath(CSIDL_COMMON_DESKTOPDIRECTORY);
  return desktop.empty() ? std::wstring() : desktop + kShortcutName;
}

void CreateAgentShortcut(const ServiceLocation& location, const std::wstring& linkPath,
                         const std::string& placeWords) {
  const InstallerPaths paths = ResolveInstallerPaths(location.serviceFolder);
  ComPtr<IShellLinkW> link;
  if (FAILED(CreateShellLink(link)))
    throw std::runtime_error("No se pudo preparar el acceso " + placeWords + ".");
  // The link object keeps whatever it is given; a setter that fails shows when the file is read.
  link->SetPath(paths.agentCopy.c_str());
  link->SetWorkingDirectory((paths.installFolder + L"\\agente").c_str());
  link->SetDescription(kDescription);
  link->SetIconLocation(paths.agentCopy.c_str(), 0);
  ApplyAppUserModelId(link.Get());

  CheckNoRedirection(linkPath);
  // Saved under a fresh name beside the target and moved over it: a save in place would write
  // into whatever file a hard link planted at the target's name shares its data with.
  const std::wstring temporary = TemporaryNameBeside(linkPath);
  ComPtr<IPersistFile> file;
  if (temporary.empty() || FAILED(link.As(&file)) || FAILED(file->Save(temporary.c_str(), TRUE)) ||
      !MoveFileExW(temporary.c_str(), linkPath.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    if (!temporary.empty()) DeleteFileW(temporary.c_str());
    throw std::runtime_error("No se pudo guardar el acceso " + placeWords + ".");
  }
}

std::wstring ReadAppUserModelId(IUnknown* link) {
  ComPtr<IPropertyStore> store;
  if (link == nullptr || FAILED(link->QueryInterface(IID_PPV_ARGS(store.GetAddressOf()))))
    return {};
  UniquePropVariant value;
  if (FAILED(store->GetValue(kAppUserModelIdKey, value.put())) || value.get().vt != VT_LPWSTR ||
      value.get().pwszVal == nullptr)
    return {};
  return value.get().pwszVal;
}

bool ApplyAppUserModelId(IUnknown* link) {
  if (ReadAppUserModelId(link) == kAppUserModelId) return false;
  ComPtr<IPropertyStore> store;
  if (link == nullptr || FAILED(link->QueryInterface(IID_PPV_ARGS(store.GetAddressOf()))))
    return false;
  UniquePropVariant value;
  PROPVARIANT* filled = value.put();
  const std::size_t bytes = sizeof kAppUserModelId;
  filled->pwszVal = static_cast<wchar_t*>(CoTaskMemAlloc(bytes));
  if (filled->pwszVal == nullptr) return false;
  CopyMemory(filled->pwszVal, kAppUserModelId, bytes);
  filled->vt = VT_LPWSTR;
  const HRESULT set = store->SetValue(kAppUserModelIdKey, value.get());
  const HRESULT committed = store->Commit();
  return SUCCEEDED(set) && SUCCEEDED(committed);
}

bool ShortcutPointsTo(const std::wstring& linkPath, const std::wstring& file) noexcept {
  try {
    ComPtr<IShellLinkW> link;
    ComPtr<IPersistFile> persist;
    if (FAILED(CreateShellLink(link)) || FAILED(link.As(&persist)) ||
        FAILED(persist->Load(linkPath.c_str(), STGM_READ)))
      return false;
    wchar_t target[kLinkTargetUnits] = {};
    if (FAILED(link->GetPath(target, kLinkTargetUnits, nullptr, 0))) return false;
    target[kLinkTargetUnits - 1] = L'\0';
    if (target[0] == L'\0') return false;
    return SamePath(target, file);
  } catch (...) {
    // A target that is no local absolute path (a network share, say) is no agent copy.
    return false;
  }
}

std::vector<std::wstring> FindShortcutsTo(const std::wstring& folder, const std::wstring& file) {
  std::vector<std::wstring> found;
  if (folder.empty()) return found;
  WIN32_FIND_DATAW entry{};
  const UniqueFind find(FindFirstFileW((folder + L"\\*.lnk").c_str(), &entry));
  if (!find) return found;
  do {
    if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
    const std::wstring candidate = folder + L"\\" + entry.cFileName;
    if (ShortcutPointsTo(candidate, file)) found.push_back(candidate);
  } while (FindNextFileW(find.get(), &entry));
  return found;
}

void PlaceDesktopShortcut(const ServiceLocation& location, bool electronPaused,
                          const ProgressSink& sink) {
  try {
    const std::wstring linkPath = DesktopShortcutPath(location);
    if (linkPath.empty()) return;
    if (electronPaused) {
      Report(sink,
             "instalación: el acceso del escritorio de la Electron pasa a abrir el nativo en "
             "cada cuenta.");
      return;
    }
    const InstallerPaths paths = ResolveInstallerPaths(location.serviceFolder);
    const std::wstring folder = FolderPart(linkPath);
    if (paths.isTest) SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr);

    std::vector<std::wstring> found = FindShortcutsTo(folder, paths.agentCopy);
    if (found.empty() && !paths.isTest)
      found = FindShortcutsTo(ShellFolderPath(CSIDL_DESKTOPDIRECTORY), paths.agentCopy);
    if (!found.empty()) {
      Report(sink, "instalación: ya hay un acceso a Tavelora en el escritorio.");
      return;
    }
    CreateAgentShortcut(location, linkPath, "del escritorio");
    Report(sink, "instalación: acceso directo en el escritorio.");
  } catch (const std::exception& e) {
    Report(sink, std::string("instalación: sin acceso en el escritorio: ") + e.what());
  }
}

void RemoveDesktopShortcuts(const ServiceLocation& location) {
  try {
    const InstallerPaths paths = ResolveInstallerPaths(location.serviceFolder);
    const std::wstring linkPath = DesktopShortcutPath(location);
    if (!linkPath.empty()) DeleteShortcutsTo(FolderPart(linkPath), paths.agentCopy);
    // The account's own desktop only where it lies inside the profile the machine records.
    if (!paths.isTest) DeleteShortcutsTo(OwnAccountFolder(CSIDL_DESKTOPDIRECTORY), paths.agentCopy);
  } catch (...) {
    // Removing shortcuts never stops an uninstall.
  }
}

void RemoveLegacyStartMenuFolder(const ServiceLocation& location) {
  try {
    if (ResolveInstallerPaths(location.serviceFolder).isTest) return;
    const std::wstring programs = ShellFolderPath(CSIDL_COMMON_PROGRAMS);
    if (programs.empty()) return;
    const std::wstring legacy = programs + kLegacyFolder;
    DeleteFileW((legacy + L"\\Tavelora nativo.lnk").c_str());
    DeleteFileW((legacy + L"\\Tavelora.lnk").c_str());
    // Goes only when nothing else is left in it.
    RemoveDirectoryW(legacy.c_str());
  } catch (...) {
  }
}

}  // namespace tavelora
