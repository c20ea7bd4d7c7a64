// The uninstall: the agents, the service and everything outside the install folder that points
// at it go first, then the folder, and only on request the identity and the accounts' data. It
// is not rolled back; a second run carries on where a failed one stopped.

#include <windows.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "archivos/file_operations.h"
#include "archivos/protected_folders.h"
#include "arranque/autostart_task.h"
#include "base/errores.h"
#include "base/path_rules.h"
#include "comun/event_log.h"
#include "comun/install_log.h"
#include "electron/account_retirement.h"
#include "electron/electron_edition.h"
#include "escritorio/account_data.h"
#include "escritorio/shortcuts.h"
#include "escritorio/uninstall_entry.h"
#include "motor/agent_coordination.h"
#include "motor/restart_wait.h"
#include "motor/run_state.h"
#include "servicio/service_removal.h"

namespace tavelora {

namespace {

bool LogLiesIn(const std::wstring& logPath, const std::wstring& folder) {
  if (logPath.empty()) return false;
  try {
    return IsStrictlyInside(NormalizeLocalPath(logPath), NormalizeLocalPath(folder));
  } catch (const std::exception&) {
    return true;  // a log that cannot be placed is not risked
  }
}

void WipeIdentityAndAccounts(const RunState& state) {
  const InstallerPaths& paths = state.paths;
  // Postponing is safe only where no user can put a link before the restart: each tree is
  // re-secured first.
  DeleteTree(paths.dataFolder, ProtectTree(paths.dataFolder, false),
             state.HeldLog("desinstalación: "));
  std::vector<std::wstring> accountFolders;
  if (paths.isTest) {
    const std::wstring setAside = paths.installFolder + L"-identidad";
    DeleteTree(setAside, ProtectTree(setAside, false), state.HeldLog("desinstalación: "));
    accountFolders.push_back(paths.installFolder + L"-cuenta\\TaveloraNativo");
  } else {
    accountFolders = AccountDataFolders();
  }
  WipeAccountData(accountFolders, state.sink);
}

}  // namespace

// A test installation's data folder lies inside the test folder: kept, it is set aside beside
// it, where the next test install of the same folder takes it back.
void SetTestIdentityAside(const InstallerPaths& paths) {
  if (!PathExists(paths.dataFolder)) return;
  const std::wstring setAside = paths.installFolder + L"-identidad";
  if (PathExists(setAside)) DeleteTree(setAside);
  if (!MoveFileExW(paths.dataFolder.c_str(), setAside.c_str(), MOVEFILE_WRITE_THROUGH))
    throw std::runtime_error("No se pudo conservar la identidad temporal.");
}

void RunUninstallSequence(RunState& state) {
  const InstallerPaths& paths = state.paths;
  const bool wipe = state.options.wipeIdentity;

  Report(state.sink, "desinstalación: paso cerrar.");
  CloseAgentsOrStartThemAgain(state.location, state.sessions, false, state.sink);

  Report(state.sink, "desinstalación: paso servicio.");
  if (!RemoveNativeService(state.location, state.sink))
    throw std::runtime_error("No se pudo quitar el servicio nativo.");
  RemoveNativeTasks(paths.agentCopy);
  RemoveDesktopShortcuts(state.location);
  // The shortcut of that name is the Electron edition's again when a boot give-back brought it
  // back after a run was ended midway: that one stays.
  const std::wstring startMenu = StartMenuShortcutPath(state.location);
  if (!BelongsToElectron(ReadShortcutTarget(startMenu), ElectronProgramFolder()))
    DeleteFileW(startMenu.c_str());
  RemoveLegacyStartMenuFolder(state.location);
  const long removed = RemoveUninstallEntry(state.location);
  if (removed != ERROR_SUCCESS && removed != ERROR_FILE_NOT_FOUND)
    throw std::runtime_error("No se pudo quitar la entrada del registro.");
  (void)RemoveInstallerEventSource(state.location);

  Report(state.sink,
         wipe ? "desinstalación: se borran la identidad, las contraseñas y los datos de cada "
                "cuenta (pedido)."
              : "desinstalación: se conservan la identidad, las contraseñas y los datos de cada "
                "cuenta.");
  if (paths.isTest && !wipe) SetTestIdentityAside(paths);
  KeepLogOutside(state.options);
  const bool logInFolder = LogLiesIn(state.options.logPath, paths.installFolder);
  // A line about a held file, sent while the folder goes, would create its log again inside it
  // and keep the folder for good: such waits are then not logged.
  const bool waiting = DeleteTree(paths.installFolder, ProtectTree(paths.installFolder, true),
                                  logInFolder ? HeldFileLog() : state.HeldLog("desinstalación: "));
  // The kept log beside the folder takes this line when the default log went with the folder.
  if (waiting && (!logInFolder || !state.options.keptLogPath.empty()))
    Report(state.sink,
           RestartWaitLine("desinstalación: ", CountWaitingForRestart(paths.installFolder),
                           paths.installFolder));
  if (logInFolder) {
    // Whatever of the folder waits for the restart, a line sent now would create the log
    // again inside it and keep the folder for good: such lines are lost.
    state.sink = nullptr;
  }
  if (wipe) WipeIdentityAndAccounts(state);
}

}  // namespace tavelora
