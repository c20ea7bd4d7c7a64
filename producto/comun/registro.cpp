/*
 * Writes one time-stamped line per call to a log shared by processes. The file is opened for
 * appending each time, so every write lands at the current end.
 */
#include "producto/comun/registro.h"

#include <cstdio>

#include "base/manejadores.h"

namespace tavelora::producto {

namespace {

// Another process may hold the log for a moment without sharing (an editor, a backup).
constexpr int kLogOpenAttempts = 20;
constexpr DWORD kLogRetryMs = 10;

}  // namespace

std::string LogTimeStamp(const SYSTEMTIME& utc) {
  // The stamp is 24 characters, which leaves room in 32 for the terminator.
  char text[32];
  std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ", utc.wYear, utc.wMonth,
                utc.wDay, utc.wHour, utc.wMinute, utc.wSecond, utc.wMilliseconds);
  return text;
}

bool AppendLogLine(const std::wstring& logPath, std::string_view message) noexcept {
  try {
    SYSTEMTIME now{};
    GetSystemTime(&now);
    std::string line = LogTimeStamp(now);
    line += ' ';
    line += message;
    line += "\r\n";
    UniqueHandle file;
    // Only a sharing violation is retried: at most 20 tries 10 ms apart, about 200 ms. Any other
    // error stops the loop at once.
    for (int attempt = 0; attempt < kLogOpenAttempts; ++attempt) {
      file.reset(CreateFileW(logPath.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
      if (file || GetLastError() != ERROR_SHARING_VIOLATION) break;
      Sleep(kLogRetryMs);
    }
    if (!file) return false;
    DWORD written = 0;
    return WriteFile(file.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr) &&
           written == line.size();
  } catch (...) {
    return false;
  }
}

}  // namespace tavelora::producto
