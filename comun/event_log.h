#pragma once
// The installer's own source in the Windows Application event log: registered by an installation,
// removed by the uninstall, and used by every run to record its start and its outcome, so that an
// administrator finds the reason of a failed run even when nothing else of it is left.

#include <string>

#include "comun/install_options.h"

namespace tavelora {

// What an event records; the value is the event's ID, which the installer's message table maps
// to the text alone.
enum class RunEvent : unsigned long {
  started = 1,
  succeeded = 2,
  failed = 3,
  refused = 4,  // busy: another run, or someone connected; nothing changed
};

// "TaveloraNativo" for the default installation, "TaveloraNativoPrueba-" and the suffix for a
// test installation.
[[nodiscard]] std::wstring EventSourceName(const ServiceLocation& location);

// The source's key under the Application log, below HKLM.
[[nodiscard]] std::wstring EventSourceKey(const ServiceLocation& location);

// Creates or rewrites the source's key: its message file (the installed installer, which carries
// the message table) and the three event types it reports. Returns the registry's error code.
[[nodiscard]] long RegisterInstallerEventSource(const ServiceLocation& location,
                                                const std::wstring& messageFile);

// Deletes the source's key; ERROR_FILE_NOT_FOUND when it was not there.
[[nodiscard]] long RemoveInstallerEventSource(const ServiceLocation& location);

// Reports one event with the text as its only string. Never throws and never fails the run: an
// event log that cannot be reached loses the event.
void ReportRunEvent(const ServiceLocation& location, RunEvent event,
                    const std::wstring& text) noexcept;

}  // namespace tavelora
