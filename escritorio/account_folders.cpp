#include "escritorio/account_folders.h"

#include <windows.h>
#include <sddl.h>

#include <cstdint>
#include <vector>

#include "base/manejadores.h"
#include "base/path_rules.h"
#include "escritorio/shortcuts.h"

namespace tavelora {

namespace {

constexpr wchar_t kProfileListKey[] =
    L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\";

std::wstring OwnUserSid() {
  UniqueHandle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put())) return {};
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size < sizeof(TOKEN_USER)) return {};
  std::vector<std::uint64_t> buffer((size + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
  if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return {};
  UniqueLocal<LPWSTR> text;
  if (!ConvertSidToStringSidW(reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid,
                              text.put()))
    return {};
  return text.get();
}

}  // namespace

std::wstring OwnProfileFolder() {
  const std::wstring sid = OwnUserSid();
  if (sid.empty()) return {};
  const std::wstring expanded = StoredProfileFolder(HKEY_LOCAL_MACHINE, kProfileListKey + sid);
  if (expanded.empty()) return {};
  try {
    return NormalizeLocalPath(expanded);
  } catch (const std::exception&) {
    return {};
  }
}

std::wstring OwnAccountFolder(int csidl) {
  const std::wstring profile = OwnProfileFolder();
  const std::wstring folder = ShellFolderPath(csidl);
  if (profile.empty() || folder.empty()) return {};
  try {
    if (IsStrictlyInside(NormalizeLocalPath(folder), profile)) return folder;
  } catch (const std::exception&) {
  }
  return {};
}

}  // namespace tavelora
