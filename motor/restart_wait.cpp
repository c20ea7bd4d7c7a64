#include "motor/restart_wait.h"

#include <windows.h>

#include <vector>

#include "base/path_rules.h"
#include "base/text.h"

namespace tavelora {

namespace {

constexpr wchar_t kSessionManager[] = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager";
constexpr wchar_t kPendingOperations[] = L"PendingFileRenameOperations";
constexpr DWORD kLargestList = 1 << 20;

// A path as the list holds it ("\??\C:\..."), as a plain path.
std::wstring PlainPath(std::wstring path) {
  if (path.starts_with(L"\\??\\")) path.erase(0, 4);
  return path;
}

}  // namespace

std::uint32_t CountWaitingForRestart(const std::wstring& folder) noexcept {
  try {
    const std::wstring root = NormalizeLocalPath(folder);
    DWORD bytes = 0;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, kSessionManager, kPendingOperations,
                     RRF_RT_REG_MULTI_SZ | RRF_SUBKEY_WOW6464KEY, nullptr, nullptr,
                     &bytes) != ERROR_SUCCESS ||
        bytes > kLargestList)
      return 0;
    std::vector<wchar_t> list(bytes / sizeof(wchar_t) + 2, L'\0');
    if (RegGetValueW(HKEY_LOCAL_MACHINE, kSessionManager, kPendingOperations,
                     RRF_RT_REG_MULTI_SZ | RRF_SUBKEY_WOW6464KEY, nullptr, list.data(),
                     &bytes) != ERROR_SUCCESS)
      return 0;
    // Pairs of strings, source then target; an empty target is a deletion.
    std::vector<std::wstring> strings;
    const std::size_t units = bytes / sizeof(wchar_t);
    for (std::size_t start = 0, i = 0; i < units; ++i) {
      if (list[i] != L'\0') continue;
      strings.emplace_back(list.data() + start, i - start);
      start = i + 1;
    }
    std::uint32_t count = 0;
    for (std::size_t i = 0; i + 1 < strings.size(); i += 2) {
      if (strings[i].empty()) break;  // the list's end
      if (!strings[i + 1].empty()) continue;
      const std::wstring path = PlainPath(strings[i]);
      if (EqualsIgnoringAsciiCase(path, root) || IsStrictlyInside(path, root)) ++count;
    }
    return count;
  } catch (...) {
    return 0;
  }
}

std::string RestartWaitLine(const std::string& prefix, std::uint32_t count,
                            const std::wstring& folder) {
  return prefix + std::to_string(count) + (count == 1 ? " elemento" : " elementos") + " de " +
         Utf16ToUtf8(folder) +
         " esperan al próximo reinicio para quitarse; no hace falta reiniciar para seguir.";
}

}  // namespace tavelora
