#include "escritorio/uninstall_entry.h"

#include <windows.h>

#include <stdexcept>

#include "base/manejadores.h"

namespace tavelora {

namespace {

constexpr wchar_t kUninstallRoot[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
constexpr wchar_t kKeyName[] = L"TaveloraNativo";
constexpr wchar_t kTestKeyPrefix[] = L"TaveloraNativoPrueba-";
constexpr std::size_t kTestServicePrefixUnits = 24;  // "TaveloraNativoUacPrueba-"
constexpr wchar_t kInstallerName[] = L"\\TaveloraNativoInstalar.exe";

void SetText(HKEY key, const wchar_t* name, const std::wstring& value) {
  // The stored size counts the terminating NUL, as Windows expects of REG_SZ.
  const DWORD bytes = static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t));
  if (RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()), bytes) !=
      ERROR_SUCCESS)
    throw std::runtime_error("No se pudo escribir la entrada de desinstalación.");
}

void SetNumber(HKEY key, const wchar_t* name, DWORD value) {
  if (RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                     sizeof value) != ERROR_SUCCESS)
    throw std::runtime_error("No se pudo escribir la entrada de desinstalación.");
}

}  // namespace

std::wstring UninstallKeyPath(const ServiceLocation& location) {
  if (!ResolveInstallerPaths(location.serviceFolder).isTest)
    return std::wstring(kUninstallRoot) + kKeyName;
  const std::wstring& service = location.uacServiceName;
  const std::wstring suffix =
      service.size() > kTestServicePrefixUnits ? service.substr(kTestServicePrefixUnits) : L"";
  return std::wstring(kUninstallRoot) + kTestKeyPrefix + suffix;
}

void WriteUninstallEntry(const ServiceLocation& location, const std::wstring& displayVersion,
                         std::uint32_t sizeKiB) {
  const InstallerPaths paths = ResolveInstallerPaths(location.serviceFolder);
  UniqueKey key;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, UninstallKeyPath(location).c_str(), 0, nullptr,
                      REG_OPTION_NON_VOLATILE, KEY_WOW64_64KEY | KEY_SET_VALUE, nullptr, key.put(),
                      nullptr) != ERROR_SUCCESS)
    throw std::runtime_error("No se pudo crear la entrada en Programas y características.");

  std::wstring uninstall = L"\"" + paths.installFolder + kInstallerName + L"\" --desinstalar";
  if (paths.isTest) uninstall += L" --carpeta \"" + location.serviceFolder + L"\"";
  const std::wstring quiet = uninstall + L" --silencioso";

  SetText(key.get(), L"DisplayName", L"Tavelora");
  SetText(key.get(), L"DisplayVersion", displayVersion);
  SetText(key.get(), L"Publisher", L"Tavelora");
  SetText(key.get(), L"DisplayIcon", paths.agentCopy + L",0");
  SetText(key.get(), L"InstallLocation", paths.installFolder);
  SetText(key.get(), L"UninstallString", uninstall);
  SetText(key.get(), L"QuietUninstallString", quiet);
  SetNumber(key.get(), L"EstimatedSize", sizeKiB);
  SetNumber(key.get(), L"NoModify", 1);
  SetNumber(key.get(), L"NoRepair", 1);
}

long RemoveUninstallEntry(const ServiceLocation& location) {
  return RegDeleteKeyExW(HKEY_LOCAL_MACHINE, UninstallKeyPath(location).c_str(), KEY_WOW64_64KEY,
                         0);
}

}  // namespace tavelora
