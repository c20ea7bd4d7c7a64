// The one handler around steps 21 to 34 of an install or update. Over an existing installation
// it puts the previous version back from "anterior" and records the failure for the product;
// after a failed first installation it removes what the run installed. A paused Electron edition
// is given back either way. Each undo step stands alone: one that fails is logged and the next
// still runs, so that one file that cannot be put back never leaves the service stopped, the
// agents closed or the Electron edition paused.

#include <windows.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "archivos/file_operations.h"
#include "archivos/json_file.h"
#include "arranque/autostart_task.h"
#include "arranque/session_launch.h"
#include "base/path_rules.h"
#include "base/sha256.h"
#include "base/text.h"
#include "comun/event_log.h"
#include "comun/install_log.h"
#include "electron/electron_edition.h"
#include "electron/pause_record.h"
#include "escritorio/shortcuts.h"
#include "escritorio/uninstall_entry.h"
#include "motor/agent_coordination.h"
#include "motor/electron_give_back.h"
#include "motor/install_record.h"
#include "motor/run_state.h"
#include "servicio/service_deployment.h"
#include "servicio/service_removal.h"

namespace tavelora {

namespace {

// The undo steps of one rollback, each run on its own; the first failure is kept for the run's
// message.
class UndoSteps {
 public:
  explicit UndoSteps(const ProgressSink& sink) : sink_(sink) {}

  template <typename Step>
  void Run(Step&& step) {
    try {
      step();
    } catch (const std::exception& failure) {
      Failed(failure.what());
    }
  }

  [[nodiscard]] bool failed() const { return failed_; }
  [[nodiscard]] const std::string& firstFailure() const { return firstFailure_; }

 private:
  void Failed(const std::string& message) {
    if (!failed_) firstFailure_ = message;
    failed_ = true;
    TellQuietly(sink_, "actualización: vuelta atrás: no se pudo deshacer un paso: " + message);
  }

  const ProgressSink& sink_;
  bool failed_ = false;
  std::string firstFailure_;
};

void WriteFailedUpdateRecord(const RunState& state, const std::string& message) {
  WriteJsonFile(state.InInstallFolder(L"actualizacion-fallida10.json"),
                nlohmann::json{{"version", VersionText(state.newVersion)}, {"motivo", message}});
}

void CopyBackIfPresent(const RunState& state, const wchar_t* name) {
  const std::wstring saved = state.BackupFolder() + L"\\" + name;
  if (PathExists(saved)) CopyVerified(saved, state.InInstallFolder(name));
}

// A record is put back whole, as every save writes it: a rollback ended half-way through must
// leave the record it was replacing, never one cut short.
constexpr std::uint32_t kLargestPutBack = 1 << 26;
void PutBackWholeIfPresent(const RunState& state, const wchar_t* name) {
  const std::wstring saved = state.BackupFolder() + L"\\" + name;
  if (PathExists(saved))
    SaveFile(state.InInstallFolder(name), ReadFileLimited(saved, kLargestPutBack));
}

// The run that fails may be the installed copy itself: then it was never replaced (and Windows
// would refuse to overwrite a running program anyway).
void CopyBackInstalledInstaller(const RunState& state) {
  const std::wstring installed = state.InInstallFolder(L"TaveloraNativoInstalar.exe");
  if (SamePath(state.ownExecutablePath, installed)) return;
  CopyBackIfPresent(state, L"TaveloraNativoInstalar.exe");
}

// The autostart task as the previous installation had it, when this run changed it.
void RestoreAutostart(const RunState& state) {
  if (!state.autostartChanged || !state.previousAutostart.has_value()) return;
  const AutostartTask task =
      MakeAutostartTask(state.paths.agentCopy, TestTaskPath(state.location), state.account);
  const AutostartState result = ApplyAutostart(task, *state.previousAutostart);
  if (result.error != 0) throw std::runtime_error(result.message);
}

void RestorePreviousVersion(RunState& state, const std::string& message, UndoSteps& steps) {
  const InstallerPaths& paths = state.paths;
  const std::wstring backup = state.BackupFolder();
  steps.Run([&] { CloseInstalledAgents(paths.agentCopy, true, state.sink); });
  steps.Run([&] { WriteFailedUpdateRecord(state, message); });
  steps.Run([&] {
    // A test installation keeps its service executables at the top of its folder, and so
    // does its backup.
    const std::wstring savedServiceFolder = paths.isTest ? backup : backup + L"\\servicio";
    const auto redeploy = [&] {
      return DeployNativeService(state.location, backup + L"\\agente\\TaveloraAgente.exe",
                                 savedServiceFolder, state.sink, false);
    };
    // The previous service running is what the rollback is for: a redeploy that failed half-way
    // (a disk full for a moment, a file held briefly) left the service stopped, and is tried once
    // more.
    ServiceDeployResult redeployment = redeploy();
    if (!redeployment.deployed) redeployment = redeploy();
    if (!redeployment.deployed) throw std::runtime_error(redeployment.detail);
  });
  steps.Run([&] { PutBackWholeIfPresent(state, L"instalacion10.json"); });
  steps.Run([&] { PutBackWholeIfPresent(state, L"LEEME.txt"); });
  steps.Run([&] { CopyBackInstalledInstaller(state); });
  steps.Run([&] { RestoreAutostart(state); });
  steps.Run([&] {
    WriteUninstallEntry(state.location,
                        Utf8ToUtf16(DisplayVersionText(ReadExeVersion(paths.agentCopy))), 0);
  });
  steps.Run([&] { WriteAgentJson(state, Sha256ExecutableHex(paths.agentCopy), ""); });
  steps.Run([&] { WriteFailedUpdateRecord(state, message); });
  steps.Run([&] { LaunchAgentsInSessions(state.location, state.sessions, false, state.sink); });
  steps.Run(
      [&] { AppendServiceLogLine(state.location, "actualización: vuelta atrás: " + message); });
}

// What a failed first installation leaves is removed the way an uninstall removes it, its
// agents first: one left running would keep its file, and that file's deletion would wait for
// a restart that may come after a new installation was put in the same place. The machine's
// data folder stays: outside a test installation it may already hold an identity brought over
// from the Electron edition.
void RemoveFailedFirstInstallation(const RunState& state, UndoSteps& steps) {
  const InstallerPaths& paths = state.paths;
  steps.Run([&] { CloseInstalledAgents(paths.agentCopy, true, state.sink); });
  steps.Run([&] { (void)RemoveNativeService(state.location, state.sink); });
  // The service may have opened an agent again before it stopped.
  steps.Run([&] { CloseInstalledAgents(paths.agentCopy, true, state.sink); });
  steps.Run([&] { RemoveNativeTasks(paths.agentCopy); });
  steps.Run([&] { RemoveDesktopShortcuts(state.location); });
  steps.Run([&] { DeleteFileW(StartMenuShortcutPath(state.location).c_str()); });
  steps.Run([&] { RemoveLegacyStartMenuFolder(state.location); });
  steps.Run([&] { (void)RemoveUninstallEntry(state.location); });
  steps.Run([&] { (void)RemoveInstallerEventSource(state.location); });
  KeepLogOutside(state.options);
  // The identity a test install took back lies inside the folder about to go: it goes back where
  // the install took it from, and the folder stays when it cannot, so that it is never lost.
  bool identityKept = true;
  if (state.testIdentityBroughtBack) {
    identityKept = false;
    steps.Run([&] {
      SetTestIdentityAside(paths);
      identityKept = true;
    });
  }
  if (!identityKept) return;
  steps.Run([&] {
    if (state.installTree)
      (void)DeleteTree(paths.installFolder, *state.installTree, state.HeldLog("instalación: "));
    else
      DeleteTree(paths.installFolder, state.HeldLog("instalación: "));
  });
}

}  // namespace

void TellQuietly(const ProgressSink& sink, const std::string& line) noexcept {
  try {
    Report(sink, line);
  } catch (...) {
  }
}

void RollBack(RunState& state, const std::string& message) {
  TellQuietly(state.sink, "actualización: vuelta atrás: " + message);
  UndoSteps steps(state.sink);
  if (state.oldClosed) {
    if (state.hadInstallation)
      RestorePreviousVersion(state, message, steps);
    else
      RemoveFailedFirstInstallation(state, steps);
  }
  if (state.electronPause) {
    // A run ended after it overwrote the shortcut left the Electron edition's on disk; this
    // run then found the native one in its place and kept nothing.
    const std::vector<std::uint8_t> shortcut = state.electronStartMenuShortcut.empty()
                                                   ? ReadKeptStartMenuShortcut(state.paths)
                                                   : state.electronStartMenuShortcut;
    if (!shortcut.empty()) {
      try {
        SaveFile(StartMenuShortcutPath(state.location), shortcut);
        TellQuietly(state.sink, "electron: su acceso del menú Inicio, devuelto");
      } catch (const std::exception& e) {
        TellQuietly(state.sink, std::string("electron: su acceso del menú Inicio: ") + e.what());
      }
    }
    try {
      // Given back whole, the pause is over; otherwise its record stays for the next run (which
      // adopts it) and for the give-back at boot.
      if (RestoreElectron(*state.electronPause, state.sink) &&
          ForgetKeptPause(KeptPausePath(state.paths.dataFolder)))
        DropBootGiveBack(state.paths, state.HeldLog("electron: "));
    } catch (const std::exception&) {
      TellQuietly(state.sink, "electron: no se pudo devolver del todo");
    }
  }
  RemoveStagingFolder(state);
  if (steps.failed())
    throw std::runtime_error("Falló también la vuelta atrás: " + steps.firstFailure());
}

}  // namespace tavelora
