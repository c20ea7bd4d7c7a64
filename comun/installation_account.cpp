#include "comun/installation_account.h"

#include <windows.h>
#include <sddl.h>
#include <shlobj.h>
#include <wtsapi32.h>

#include <cstdint>
#include <vector>

#include "base/manejadores.h"
#include "base/path_rules.h"
#include "base/text.h"

namespace tavelora {

namespace {

constexpr wchar_t kProfileListKey[] =
    L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\";
constexpr wchar_t kProfilePathValue[] = L"ProfileImagePath";
constexpr DWORD kProfilePathBytes = 520;
constexpr DWORD kExpandedPathUnits = 260;
constexpr DWORD kNoConsoleSession = 0xFFFFFFFF;
constexpr wchar_t kShellFoldersKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
constexpr DWORD kShellFolderBytes = 2048;
constexpr wchar_t kProfileReference[] = L"%USERPROFILE%";

struct ShellFolderPlace {
  int csidl;
  const wchar_t* value;        // its name under "User Shell Folders"
  const wchar_t* defaultTail;  // its place in the profile when the hive names none
};
constexpr ShellFolderPlace kShellFolders[] = {
    {CSIDL_APPDATA, L"AppData", L"\\AppData\\Roaming"},
    {CSIDL_LOCAL_APPDATA, L"Local AppData", L"\\AppData\\Local"},
    {CSIDL_DESKTOPDIRECTORY, L"Desktop", L"\\Desktop"},
    {CSIDL_PROGRAMS, L"Programs", L"\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs"},
};

// One text of a session (WTSUserName, WTSDomainName); empty when Windows gives none.
std::wstring SessionText(DWORD session, WTS_INFO_CLASS kind) {
  UniqueWtsText text;
  DWORD bytes = 0;
  if (!WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session, kind, text.put(), &bytes) ||
      !text || bytes < sizeof(wchar_t))
    return {};
  return std::wstring(text.get(), wcsnlen(text.get(), bytes / sizeof(wchar_t)));
}

// The SID of "<domain>\<name>" on this machine, as text; empty when it cannot be found.
std::wstring AccountSid(const std::wstring& domain, const std::wstring& name) {
  const std::wstring account = domain.empty() ? name : domain + L"\\" + name;
  DWORD sidSize = 0;
  DWORD domainSize = 0;
  SID_NAME_USE use{};
  LookupAccountNameW(nullptr, account.c_str(), nullptr, &sidSize, nullptr, &domainSize, &use);
  if (sidSize == 0 || domainSize == 0) return {};
  std::vector<std::uint64_t> sid((sidSize + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
  std::vector<wchar_t> foundDomain(domainSize);
  if (!LookupAccountNameW(nullptr, account.c_str(), sid.data(), &sidSize, foundDomain.data(),
                          &domainSize, &use) ||
      use != SidTypeUser)
    return {};
  UniqueLocal<wchar_t*> text;
  if (!ConvertSidToStringSidW(sid.data(), text.put())) return {};
  return text.get();
}

std::wstring NormalizedOrEmpty(const std::wstring& path) {
  try {
    return NormalizeLocalPath(path);
  } catch (const std::exception&) {
    return {};
  }
}

bool StartsWithIgnoringCase(const std::wstring& text, const std::wstring& start) {
  return text.size() >= start.size() &&
         CompareStringOrdinal(text.c_str(), static_cast<int>(start.size()), start.c_str(),
                              static_cast<int>(start.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace

bool RunsInSessionZero() noexcept {
  DWORD session = 0;
  return ProcessIdToSessionId(GetCurrentProcessId(), &session) && session == 0;
}

std::wstring StoredProfileFolder(HKEY profiles, const std::wstring& subkey) {
  wchar_t stored[kProfilePathBytes / sizeof(wchar_t)] = {};
  DWORD bytes = kProfilePathBytes;
  if (RegGetValueW(profiles, subkey.c_str(), kProfilePathValue,
                   RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr, stored,
                   &bytes) != ERROR_SUCCESS)
    return {};
  stored[kProfilePathBytes / sizeof(wchar_t) - 1] = L'\0';
  wchar_t expanded[kExpandedPathUnits] = {};
  const DWORD units = ExpandEnvironmentStringsW(stored, expanded, kExpandedPathUnits);
  if (units < 1 || units > kExpandedPathUnits) return {};
  return expanded;
}

InstallationAccount FindInstallationAccount() noexcept {
  InstallationAccount account;
  try {
    DWORD session = 0;
    if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) return account;
    // Session 0 holds services and nobody's desktop: a deployment tool's run is for the person
    // at the console, when somebody is signed in there.
    account.inSessionZero = session == 0;
    if (account.inSessionZero) {
      session = WTSGetActiveConsoleSessionId();
      if (session == kNoConsoleSession || session == 0) return account;
    }
    const std::wstring name = SessionText(session, WTSUserName);
    if (name.empty()) return account;
    const std::wstring domain = SessionText(session, WTSDomainName);
    const std::wstring sid = AccountSid(domain, name);
    if (sid.empty()) return account;
    account.sessionId = session;
    account.name = name;
    account.domain = domain;
    account.sid = sid;
    account.profileFolder =
        NormalizedOrEmpty(StoredProfileFolder(HKEY_LOCAL_MACHINE, kProfileListKey + sid));
  } catch (...) {
    // Out of memory on the way: what was found so far is the answer.
  }
  return account;
}

std::wstring AccountShellFolder(const InstallationAccount& account, int csidl) {
  if (!account.Found() || account.profileFolder.empty()) return {};
  const ShellFolderPlace* place = nullptr;
  for (const ShellFolderPlace& known : kShellFolders)
    if (known.csidl == csidl) place = &known;
  if (place == nullptr) return {};

  std::wstring folder = account.profileFolder + place->defaultTail;
  std::vector<wchar_t> stored(kShellFolderBytes / sizeof(wchar_t), L'\0');
  DWORD bytes = kShellFolderBytes - sizeof(wchar_t);
  if (RegGetValueW(HKEY_USERS, AccountHiveKey(account, kShellFoldersKey).c_str(), place->value,
                   RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr, stored.data(),
                   &bytes) == ERROR_SUCCESS) {
    std::wstring named = stored.data();
    // The account's own variables are not this process's: only its profile folder is known.
    if (StartsWithIgnoringCase(named, kProfileReference))
      named = account.profileFolder + named.substr(std::size(kProfileReference) - 1);
    if (named.find(L'%') != std::wstring::npos) return {};
    folder = named;
  }
  const std::wstring normalized = NormalizedOrEmpty(folder);
  if (normalized.empty() || !IsStrictlyInside(normalized, account.profileFolder)) return {};
  return normalized;
}

std::wstring AccountHiveKey(const InstallationAccount& account, const std::wstring& subkey) {
  return account.sid + L"\\" + subkey;
}

std::string DescribeInstallationAccount(const InstallationAccount& account) {
  if (!account.Found()) return "ninguna";
  const std::wstring full =
      (account.domain.empty() ? account.name : account.domain + L"\\" + account.name) + L" (" +
      account.sid + L")";
  try {
    return Utf16ToUtf8(full);
  } catch (const std::exception&) {
    return Utf16ToUtf8(account.sid);
  }
}

}  // namespace tavelora
