#include "archivos/held_files.h"

#include <windows.h>

#include "base/text.h"

namespace tavelora {

namespace {

// 50 + 100 + 200 + 400 + 800 + 1600 ms: a scanner's look at one file takes far less, and a
// program that keeps the file longer is not waited for.
constexpr DWORD kFirstWaitMs = 50;
constexpr int kRetries = 6;

bool IsHeld(DWORD error, HeldErrors held) {
  return error == ERROR_SHARING_VIOLATION ||
         (held == HeldErrors::kSharingOrDenied && error == ERROR_ACCESS_DENIED);
}

std::string LastComponentUtf8(const std::wstring& path) {
  const std::size_t separator = path.rfind(L'\\');
  const std::wstring name = separator == std::wstring::npos ? path : path.substr(separator + 1);
  try {
    return Utf16ToUtf8(name);
  } catch (const std::exception&) {
    return "?";
  }
}

}  // namespace

bool RetryWhileHeld(const std::function<bool()>& act, const std::wstring& path,
                    const HeldFileLog& log, const std::string& prefix, HeldErrors held) {
  DWORD wait = kFirstWaitMs;
  int attempt = 1;
  bool done = act();
  DWORD error = done ? ERROR_SUCCESS : GetLastError();
  for (; !done && IsHeld(error, held) && attempt <= kRetries; ++attempt, wait *= 2) {
    Sleep(wait);
    done = act();
    error = done ? ERROR_SUCCESS : GetLastError();
  }
  if (attempt > 1 && log) {
    const std::string line = prefix +
                             "archivo retenido por otro programa: " + LastComponentUtf8(path) +
                             (done ? "; hecho al intento " + std::to_string(attempt) + "."
                                   : "; sigue retenido tras " + std::to_string(attempt) +
                                         " intentos (error " + std::to_string(error) + ").");
    try {
      log(line);
    } catch (...) {
      // The log is a report: losing a line never changes what was done.
    }
  }
  SetLastError(error);
  return done;
}

}  // namespace tavelora
