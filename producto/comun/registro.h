#pragma once
// Log files shared between processes ("servicio.log" with the installer, "agente.log" between
// agents of one folder): each line is appended whole with its own open, write and close.

#include <windows.h>

#include <string>
#include <string_view>

namespace tavelora::producto {

// "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ" of a UTC time.
[[nodiscard]] std::string LogTimeStamp(const SYSTEMTIME& utc);

// Appends time stamp, space, message and CR LF. A log that cannot be written must never stop the
// program, so this reports failure by its result only.
bool AppendLogLine(const std::wstring& logPath, std::string_view message) noexcept;

}  // namespace tavelora::producto
