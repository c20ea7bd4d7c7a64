#pragma once
// The older Electron edition found on a machine: how its pieces are recognised, and its pause
// during an installation, its removal at the end of a successful one and its give-back after a
// failed one. Nothing here throws for a missing or unreadable piece of that edition; what could
// not be done is logged with the prefix "electron: ". COM must be initialised on the calling
// thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/manejadores.h"
#include "comun/installation_account.h"
#include "comun/progress_sink.h"

namespace tavelora {

// What the pause changed, so that a failed installation can give it back.
struct ElectronPause {
  bool serviceFound = false;
  std::uint32_t startType = 0;  // as configured before the pause
  bool wasRunning = false;
  std::vector<std::wstring> disabledTasks;  // enabled before, disabled by the pause, in order
  std::int32_t processesClosed = 0;
};

// Sends "electron: " and the text when the sink holds a callable.
void LogElectron(const ProgressSink& sink, const std::string& text);

// The per-machine program folder: Program Files (or "C:\Program Files") and "\Tavelora".
[[nodiscard]] std::wstring ElectronProgramFolder();

// Environment references expanded; the text unchanged when that fails.
[[nodiscard]] std::wstring ExpandEnvironment(const std::wstring& text);

// Whether a program path (possibly quoted, with arguments after the quote) lies in the folder
// or in any account's per-account installation, comparing ASCII letters without case and "/"
// as "\".
[[nodiscard]] bool BelongsToElectron(const std::wstring& path, const std::wstring& folder);

// Whether the Electron edition is on the machine: its service name, its program folder (unless
// all it holds waits for the restart that removes it) or the running account's per-account
// program.
[[nodiscard]] bool ElectronPresent();

// The same with the installation account's per-account program instead of the running token's.
[[nodiscard]] bool ElectronPresent(const InstallationAccount& account);

// The Electron service, open, when a service of its name exists and runs one of its programs.
struct ElectronService {
  UniqueServiceHandle manager;
  UniqueServiceHandle service;
  std::uint32_t startType = 0;
  std::wstring programPath;
};
[[nodiscard]] std::optional<ElectronService> OpenElectronService(std::uint32_t access);

// Asks the service to stop and waits up to 20 s for it to be stopped.
void StopServiceAndWait(SC_HANDLE service);

// Terminates every process whose image belongs to the Electron edition (up to three sweeps) and
// gives how many were terminated.
[[nodiscard]] std::int32_t CloseElectronProcesses(const std::wstring& folder);

// Disables and stops the service, stops and disables the tasks, closes the processes.
[[nodiscard]] ElectronPause PauseElectron(const ProgressSink& sink);

// Called with the record as it will be, before each change the pause makes; what it throws
// stops the pause there.
using PauseKeeper = std::function<void(const ElectronPause&)>;

// The same, recording into `pause` each change before it is made: whatever stops the pause
// half-way, a throwing sink included, `pause` holds everything there is to give back, and `keep`
// has been given it before the change. `pause` may hold a record adopted from a pause that
// outlived its run: the service's state from before that pause is kept (the service is disabled
// and stopped by that pause, not by its owner), and tasks disabled now are added to its list.
void PauseElectron(ElectronPause& pause, const ProgressSink& sink, const PauseKeeper& keep = {});

// Gives back what the pause changed: the service's start type and running state, and the tasks
// it disabled (the autostart ones are run again). What could not be given back is logged as
// "electron: no se pudo devolver del todo: " and what stayed as the pause left it. True when
// everything was given back.
bool RestoreElectron(const ElectronPause& pause, const ProgressSink& sink);

// Removes the edition for good: service, tasks, processes, program folder (what is in use there
// is deleted at the next restart, but only once no one but administrators and SYSTEM can change
// the folder), firewall rules, the installation account's own installation and shortcuts and the
// public desktop's (redirected to agentCopy), and gives the native notice service its plain
// display name.
void RemoveElectron(const std::wstring& agentCopy, const InstallationAccount& account,
                    const ProgressSink& sink);

}  // namespace tavelora
