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
// folder exists (trimmed first, as below, once it has grown past its limit); a path through a
// redirection throws "La ruta tiene una redirección.".
void AppendLogLine(const InstallOptions& options, std::string_view message);

// The place that outlives the install folder: installFolder + "-registro\instalacion10.log",
// a sibling that only SYSTEM and Administrators may write (Program Files lets no one else
// create a folder beside the install folder).
[[nodiscard]] std::wstring KeptLogPath(const InstallerPaths& paths);

// Called right before a run removes the install folder: creates keptLogPath's folder protected
// and adds to keptLogPath what logPath holds (its last 4 MiB at most, from a whole line), under
// a line that opens this run's part, so that the log's lines, and the later ones AppendLogLine
// sends there, survive. The kept log stays within 8 MiB: its oldest whole runs are dropped, and
// the file is replaced whole for that. Nothing when keptLogPath is empty. Never throws: a log
// that cannot be kept is lost with the folder.
void KeepLogOutside(const InstallOptions& options) noexcept;

// Appends one line to serviceFolder + "\servicio.log".
void AppendServiceLogLine(const ServiceLocation& location, std::string_view message);

}  // namespace tavelora
