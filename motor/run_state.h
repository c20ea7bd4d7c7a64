#pragma once
// The working state of one engine run, shared by its phases: created by the preamble, read and
// changed by the install or uninstall sequence and the rollback, released when the run ends.

#include <windows.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "archivos/held_files.h"
#include "archivos/protected_folders.h"
#include "arranque/session_launch.h"
#include "comun/install_options.h"
#include "comun/installation_account.h"
#include "comun/progress_sink.h"
#include "electron/electron_edition.h"
#include "electron/migration.h"
#include "motor/exe_version.h"
#include "motor/maintenance_lock.h"
#include "paquete/package.h"

namespace tavelora {

struct RunState {
  RunState(const InstallOptions& runOptions, const PackageContents& runPackage,
           const std::wstring& runExecutable, HANDLE runExecutableFile, ProgressSink runSink)
      : options(runOptions),
        package(runPackage),
        ownExecutablePath(runExecutable),
        ownExecutableFile(runExecutableFile),
        sink(std::move(runSink)) {}

  const InstallOptions& options;
  const PackageContents& package;
  const std::wstring& ownExecutablePath;
  HANDLE ownExecutableFile;  // held by the caller for the whole run
  ProgressSink sink;

  ServiceLocation location;
  InstallerPaths paths;
  nlohmann::json previousRecord;
  std::optional<MaintenanceLock> lock;
  std::optional<ProtectedTree> installTree;  // the install folder, as this run protected it
  SessionSnapshot sessions;
  // The person the installation is for, found through the installer's session (not its token).
  InstallationAccount account;

  bool hadInstallation = false;
  bool changeUnderWay = false;  // its record is on disk: this run's, or one an ended run left
  bool oldClosed = false;       // the installed copy's agents were closed by this run
  // A test install took back the identity an uninstall had set aside beside its folder, or
  // found one in its data folder already (taken back by a run ended before it finished).
  bool testIdentityBroughtBack = false;
  std::optional<ElectronPause> electronPause;  // held while the Electron edition is paused
  // Set once the Electron edition's removal for good has begun: from then on the new
  // installation is the only one the machine has, and no failure removes it.
  bool electronRemoved = false;
  // Whether the previous installation's autostart task was active; empty when unknown.
  std::optional<bool> previousAutostart;
  bool autostartChanged = false;  // this run registered or deleted the task
  // The Electron edition's common Start-menu shortcut, as it was before the native one took its
  // name; empty when there was none. Put back when the edition is given back.
  std::vector<std::uint8_t> electronStartMenuShortcut;
  ExeVersion newVersion;
  std::string agentHash;  // upper-case SHA-256 of the new agent copy
  std::string taskName;

  // Folders and files of the install folder that the sequences own.
  [[nodiscard]] std::wstring InInstallFolder(const wchar_t* name) const {
    return paths.installFolder + L"\\" + name;
  }
  [[nodiscard]] std::wstring StagingFolder() const { return InInstallFolder(L"paquete10"); }
  [[nodiscard]] std::wstring BackupFolder() const { return InInstallFolder(L"anterior"); }
  [[nodiscard]] bool ElectronPaused() const { return electronPause.has_value(); }
  // Where the file operations report a file another program held for a moment: the run's sink
  // as it is when the line comes, with the step's prefix.
  [[nodiscard]] HeldFileLog HeldLog(std::string prefix) const {
    return [this, prefix = std::move(prefix)](const std::string& line) {
      Report(sink, prefix + line);
    };
  }
};

// Steps 11 to 35 of an install or update, the rollback around 21 to 34 included.
void RunInstallSequence(RunState& state);

// The uninstall sequence.
void RunUninstallSequence(RunState& state);

// Moves a test installation's data folder (its identity) to "<installFolder>-identidad", where the
// next test install of the same folder takes it back; nothing when there is none. Throws "No se
// pudo conservar la identidad temporal.".
void SetTestIdentityAside(const InstallerPaths& paths);

// The one handler of a failure in steps 21 to 34: puts the previous installation back (or removes
// a failed first one) and gives back a paused Electron edition. The caller rethrows the failure;
// what this throws replaces it.
void RollBack(RunState& state, const std::string& message);

// Deletes the staging folder. What cannot go now waits for the restart under a name of its own
// and is logged; a staging folder left behind never fails a run (the next run replaces it).
void RemoveStagingFolder(const RunState& state);

// Sends a line; a sink that fails loses the line, never the work around it.
void TellQuietly(const ProgressSink& sink, const std::string& line) noexcept;

// Whether a file or folder exists at the path.
[[nodiscard]] bool PathExists(const std::wstring& path);

// "agente.json" in the service folder, as the engine writes it after a deployment.
void WriteAgentJson(const RunState& state, const std::string& sha256,
                    const std::string& previousSha256);

}  // namespace tavelora
