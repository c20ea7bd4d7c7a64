#include "comun/install_log.h"

#include <windows.h>

#include <cstdio>

#include "archivos/path_rules.h"
#include "comun/manejadores.h"

namespace tavelora {

namespace {

// One open, one write, one close per line: concurrent writers (both threads of a run, other
// runs, the service) never interleave inside a line, and nothing is lost if the process dies.
void AppendLine(const std::wstring& file, DWORD attributes, std::string_view message) {
  UniqueHandle handle(CreateFileW(file.c_str(), FILE_APPEND_DATA,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                  FILE_FLAG_OPEN_REPARSE_POINT | attributes, nullptr));
  if (!handle) return;
  std::string line = UtcTimestamp();
  line.reserve(line.size() + message.size() + 3);
  line += ' ';
  line += message;
  line += "\r\n";
  DWORD written = 0;
  // A failed or short write is not noticed: the log must never stop the run.
  (void)WriteFile(handle.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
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

void AppendLogLine(const InstallOptions& options, std::string_view message) {
  if (options.logPath.empty()) return;
  CheckNoRedirection(options.logPath);
  AppendLine(options.logPath, 0, message);
}

void AppendServiceLogLine(const ServiceLocation& location, std::string_view message) {
  CheckNoRedirection(location.serviceFolder);
  AppendLine(location.serviceFolder + L"\\servicio.log", FILE_ATTRIBUTE_NORMAL, message);
}

}  // namespace tavelora
