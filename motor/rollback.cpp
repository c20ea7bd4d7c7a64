// The one handler around steps 21 to 34 of an install or update. Over an existing installation
// it puts the previous version back from "anterior" and records the failure for the product;
// after a failed first installation it removes what the run installed. A paused Electron edition
// is given back either way.

#include <windows.h>

#include <stdexcept>
#include <string>

#include "archivos/file_operations.h"
#include "archivos/json_file.h"
#include "archivos/text.h"
#include "arranque/autostart_task.h"
#include "arranque/session_launch.h"
#include "comun/install_log.h"
#include "escritorio/shortcuts.h"
#include "escritorio/uninstall_entry.h"
#include "motor/agent_coordination.h"
#include "motor/run_state.h"
#include "paquete/sha256.h"
#include "servicio/service_deployment.h"
#include "servicio/service_removal.h"

namespace tavelora {

namespace {

void WriteFailedUpdateRecord(const RunState& state, const std::string& message) {
  WriteJsonFile(state.InInstallFolder(L"actualizacion-fallida10.json"),
                nlohmann::json{{"version", VersionText(state.newVersion)}, {"motivo", message}});
}

void CopyBackIfPresent(const RunState& state, const wchar_t* name) {
  const std::wstring saved = state.BackupFolder() + L"\\" + name;
  if (PathExists(saved)) CopyVerified(saved, state.InInstallFolder(name));
}

void RestorePreviousVersion(RunState& state, const std::string& message) {
  const InstallerPaths& paths = state.paths;
  const std::wstring backup = state.BackupFolder();
  CloseInstalledAgents(paths.agentCopy, true, state.sink);
  WriteFailedUpdateRecord(state, message);

  // A test installation keeps its service executables at the top of its folder, and so does
  // its backup.
  const std::wstring savedServiceFolder = paths.isTest ? backup : backup + L"\\servicio";
  const ServiceDeployResult redeployment =
      DeployNativeService(state.location, backup + L"\\agente\\TaveloraAgente.exe",
                          savedServiceFolder, state.sink, false);
  if (!redeployment.deployed)
    throw std::runtime_error("Falló también la vuelta atrás: " + redeployment.detail);

  CopyBackIfPresent(state, L"instalacion10.json");
  CopyBackIfPresent(state, L"LEEME.txt");
  CopyBackIfPresent(state, L"TaveloraNativoInstalar.exe");
  WriteUninstallEntry(state.location,
                      Utf8ToUtf16(DisplayVersionText(ReadExeVersion(paths.agentCopy))), 0);
  WriteAgentJson(state, Sha256ExecutableHex(paths.agentCopy), "");
  WriteFailedUpdateRecord(state, message);
  LaunchAgentsInSessions(state.location, state.sessions, false, state.sink);
  AppendServiceLogLine(state.location, "actualización: vuelta atrás: " + message);
}

// What a failed first installation leaves is removed the way an uninstall removes it. The
// machine's data folder stays: outside a test installation it may already hold an identity
// brought over from the Electron edition.
void RemoveFailedFirstInstallation(const RunState& state) {
  const InstallerPaths& paths = state.paths;
  (void)RemoveNativeService(state.location, state.sink);
  RemoveNativeTasks(paths.agentCopy);
  RemoveDesktopShortcuts(state.location);
  DeleteFileW(StartMenuShortcutPath(state.location).c_str());
  RemoveLegacyStartMenuFolder(state.location);
  (void)RemoveUninstallEntry(state.location);
  if (state.installTree)
    DeleteTree(paths.installFolder, *state.installTree);
  else
    DeleteTree(paths.installFolder);
}

}  // namespace

void RollBack(RunState& state, const std::string& message) {
  Report(state.sink, "actualización: vuelta atrás: " + message);
  if (state.oldClosed) {
    if (state.hadInstallation)
      RestorePreviousVersion(state, message);
    else
      RemoveFailedFirstInstallation(state);
  }
  if (state.electronPause) {
    try {
      RestoreElectron(*state.electronPause, state.sink);
    } catch (const std::exception&) {
      Report(state.sink, "electron: no se pudo devolver del todo");
    }
  }
  const std::wstring staging = state.StagingFolder();
  if (PathExists(staging)) DeleteTree(staging);
}

}  // namespace tavelora
