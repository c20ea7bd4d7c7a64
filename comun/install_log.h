#pragma once
// The run's plain-text log: one "<UTC time stamp> <message>\r\n" line per event, appended only.

#include <string>
#include <string_view>

#include "comun/install_options.h"

namespace tavelora {

// "2025-03-07T09:05:01.042Z": 24 characters, UTC.
[[nodiscard]] std::string UtcTimestamp();

// Appends one line to logPath (nothing when it is empty). A file that cannot be opened loses
// the line, except that when logPath's folder is gone the line goes to keptLogPath, if that
// folder exists; a path through a redirection throws "La ruta tiene una redirección.".
void AppendLogLine(const InstallOptions& options, std::string_view message);

// The place that outlives the install folder: installFolder + "-registro\instalacion10.log",
// a sibling that only SYSTEM and Administrators may write (Program Files lets no one else
// create a folder beside the install folder).
[[nodiscard]] std::wstring KeptLogPath(const InstallerPaths& paths);

// Called right before a run removes the install folder: creates keptLogPath's folder protected
// and appends to keptLogPath what logPath holds (its last 4 MiB at most), so that the log's
// lines, and the later ones AppendLogLine sends there, survive. Nothing when keptLogPath is
// empty. Never throws: a log that cannot be kept is lost with the folder.
void KeepLogOutside(const InstallOptions& options) noexcept;

// Appends one line to serviceFolder + "\servicio.log".
void AppendServiceLogLine(const ServiceLocation& location, std::string_view message);

}  // namespace tavelora
