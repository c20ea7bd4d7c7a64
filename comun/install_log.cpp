#include "comun/install_log.h"

#include <windows.h>

#include <cstdio>

#include <vector>

#include "archivos/file_operations.h"
#include "archivos/protected_folders.h"
#include "base/manejadores.h"
#include "base/path_rules.h"

namespace tavelora {

namespace {

constexpr wchar_t kKeptLogTail[] = L"-registro\\instalacion10.log";
constexpr LONGLONG kKeptLogBytes = 4 << 20;

// One open, one write, one close per line: concurrent writers (both threads of a run, other
// runs, the service) never interleave inside a line, and nothing is lost if the process dies.
// Returns the open's error, ERROR_SUCCESS once the line was handed to WriteFile.
DWORD AppendLine(const std::wstring& file, DWORD attributes, std::string_view message) {
  UniqueHandle handle(CreateFileW(file.c_str(), FILE_APPEND_DATA,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                  FILE_FLAG_OPEN_REPARSE_POINT | attributes, nullptr));
  if (!handle) return GetLastError();
  std::string line = UtcTimestamp();
  line.reserve(line.size() + message.size() + 3);
  line += ' ';
  line += message;
  line += "\r\n";
  DWORD written = 0;
  // A failed or short write is not noticed: the log must never stop the run.
  (void)WriteFile(handle.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  return ERROR_SUCCESS;
}

// The log's last kKeptLogBytes; empty when it cannot be read.
std::vector<char> ReadLogTail(const std::wstring& file) {
  const UniqueHandle handle(CreateFileW(
      file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  LARGE_INTEGER size{};
  if (!handle || !GetFileSizeEx(handle.get(), &size)) return {};
  LARGE_INTEGER start{};
  start.QuadPart = size.QuadPart > kKeptLogBytes ? size.QuadPart - kKeptLogBytes : 0;
  if (!SetFilePointerEx(handle.get(), start, nullptr, FILE_BEGIN)) return {};
  std::vector<char> bytes(static_cast<std::size_t>(size.QuadPart - start.QuadPart));
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    DWORD read = 0;
    if (!ReadFile(handle.get(), bytes.data() + filled, static_cast<DWORD>(bytes.size() - filled),
                  &read, nullptr) ||
        read == 0)
      break;
    filled += read;
  }
  bytes.resize(filled);
  return bytes;
}

}  // namespace

std::string UtcTimestamp() {
  SYSTEMTIME now{};
  GetSystemTime(&now);
  char text[32];
  std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ", now.wYear, now.wMonth,
                now.wDay, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds);
  return text;
}

namespace {

// The run removed the folder that held the log, or left of it only what the next restart removes:
// a line written there would create the log again and keep the folder for good.
bool LogFolderGone(const std::wstring& log) {
  if (GetFileAttributesW(log.c_str()) != INVALID_FILE_ATTRIBUTES) return false;
  const std::wstring folder = log.substr(0, log.rfind(L'\\'));
  return GetFileAttributesW(folder.c_str()) == INVALID_FILE_ATTRIBUTES ||
         OnlyWaitingForRestart(folder);
}

}  // namespace

void AppendLogLine(const InstallOptions& options, std::string_view message) {
  if (options.logPath.empty()) return;
  CheckNoRedirection(options.logPath);
  if ((options.keptLogPath.empty() || !LogFolderGone(options.logPath)) &&
      (AppendLine(options.logPath, 0, message) != ERROR_PATH_NOT_FOUND ||
       options.keptLogPath.empty()))
    return;
  CheckNoRedirection(options.keptLogPath);
  (void)AppendLine(options.keptLogPath, 0, message);
}

std::wstring KeptLogPath(const InstallerPaths& paths) {
  return paths.installFolder + kKeptLogTail;
}

void KeepLogOutside(const InstallOptions& options) noexcept {
  if (options.keptLogPath.empty() || options.logPath.empty()) return;
  try {
    const std::wstring& kept = options.keptLogPath;
    CreateProtectedFolder(kept.substr(0, kept.rfind(L'\\')), false);
    CheckNoRedirection(options.logPath);
    CheckNoRedirection(kept);
    const std::vector<char> bytes = ReadLogTail(options.logPath);
    if (bytes.empty()) return;
    const UniqueHandle handle(CreateFileW(kept.c_str(), FILE_APPEND_DATA,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                          FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!handle) return;
    DWORD written = 0;
    (void)WriteFile(handle.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                    nullptr);
  } catch (...) {
  }
}

void AppendServiceLogLine(const ServiceLocation& location, std::string_view message) {
  CheckNoRedirection(location.serviceFolder);
  AppendLine(location.serviceFolder + L"\\servicio.log", FILE_ATTRIBUTE_NORMAL, message);
}

}  // namespace tavelora
