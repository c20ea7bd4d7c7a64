#pragma once
// The run's plain-text log: one "<UTC time stamp> <message>\r\n" line per event, appended only.

#include <string>
#include <string_view>

#include "comun/install_options.h"

namespace tavelora {

// "2025-03-07T09:05:01.042Z": 24 characters, UTC.
[[nodiscard]] std::string UtcTimestamp();

// Appends one line to logPath (nothing when it is empty). A file that cannot be opened loses
// the line; a path through a redirection throws "La ruta tiene una redirección.".
void AppendLogLine(const InstallOptions& options, std::string_view message);

// Appends one line to serviceFolder + "\servicio.log".
void AppendServiceLogLine(const ServiceLocation& location, std::string_view message);

}  // namespace tavelora
