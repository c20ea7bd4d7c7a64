// Steps 11 to 35 of an install or update: the package is checked and staged and the installation
// backed up (nothing of the installed product changes yet), then, inside the rollback's one
// handler, the old version is closed and the new one put in place and started.

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "archivos/file_operations.h"
#include "archivos/held_files.h"
#include "archivos/json_file.h"
#include "archivos/protected_folders.h"
#include "archivos/trusted_items.h"
#include "arranque/autostart_task.h"
#include "arranque/session_launch.h"
#include "base/manejadores.h"
#include "base/path_rules.h"
#include "base/sha256.h"
#include "base/text.h"
#include "comun/event_log.h"
#include "comun/install_log.h"
#include "electron/account_retirement.h"
#include "electron/electron_edition.h"
#include "electron/pause_record.h"
#include "escritorio/shortcuts.h"
#include "escritorio/uninstall_entry.h"
#include "motor/agent_coordination.h"
#include "motor/electron_give_back.h"
#include "motor/install_record.h"
#include "motor/restart_wait.h"
#include "motor/run_state.h"
#include "servicio/service_deployment.h"

namespace tavelora {

namespace {

constexpr std::size_t kFixedEntries = 4;  // the three programs and the readme
constexpr std::size_t kProgramEntries = 3;
constexpr wchar_t kInstalledInstaller[] = L"TaveloraNativoInstalar.exe";
constexpr wchar_t kInstallerSddl[] = L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;GRGX;;;BU)";

// Step 11.
void CheckPackage(const PackageContents& package) {
  if (package.size() < kFixedEntries) throw std::runtime_error("Falta el paquete del instalador.");
  for (std::size_t i = kFixedEntries; i < package.size(); ++i)
    if (!IsAllowedExtraName(package[i].name))
      throw std::runtime_error("El paquete trae un archivo extra no admitido.");
  for (std::size_t i = 0; i < kProgramEntries; ++i)
    if (package[i].bytes.empty()) throw std::runtime_error("Falta un ejecutable del paquete.");
}

// Above a test folder, under the drive's root: folders made there would inherit rights that let
// users rename them and put another program where a test service runs from.
void ProtectTestFolderParents(const std::wstring& installFolder) {
  for (std::size_t at = installFolder.find(L'\\', 3); at != std::wstring::npos;
       at = installFolder.find(L'\\', at + 1))
    CreateProtectedFolder(installFolder.substr(0, at), true);
}

// Step 14: a test uninstall that kept the identity set it aside beside the test folder. It is
// taken back only if it is still what the uninstall left: no link, and nothing a user could
// have put there or changed. True when it was taken back.
bool BringBackTestIdentity(const InstallerPaths& paths) {
  const std::wstring setAside = paths.installFolder + L"-identidad";
  if (!PathExists(setAside)) return false;
  if (PathExists(paths.dataFolder))
    throw std::runtime_error("Ya existe una identidad temporal; no se sustituye.");
  CheckNoRedirection(setAside);
  if (!IsTrustedPath(setAside))
    throw std::runtime_error("La identidad temporal apartada no es de fiar; no se recupera.");
  if (!MoveFileExW(setAside.c_str(), paths.dataFolder.c_str(), MOVEFILE_WRITE_THROUGH))
    throw std::runtime_error("No se pudo recuperar la identidad temporal.");
  return true;
}

// Whether a folder exists and holds at least one entry.
bool HoldsEntries(const std::wstring& folder) {
  WIN32_FIND_DATAW entry{};
  UniqueFind find(FindFirstFileW((folder + L"\\*").c_str(), &entry));
  if (!find) return false;
  do {
    const std::wstring name = entry.cFileName;
    if (name != L"." && name != L"..") return true;
  } while (FindNextFileW(find.get(), &entry));
  return false;
}

// An existing folder that someone else could have opened for changing it (a user who made it
// first keeps the handle they opened then) was set aside and made anew, with what of it passed
// the trust check brought over.
void ReportRenewed(const RunState& state, const std::wstring& setAside) {
  if (setAside.empty()) return;
  const std::wstring folder = setAside.substr(0, setAside.rfind(L".no-fiable"));
  Report(state.sink, "instalación: la carpeta " + Utf16ToUtf8(folder) +
                         " no la protegió el instalador: se hace de nuevo con lo que es de fiar "
                         "y la anterior queda como " +
                         Utf16ToUtf8(setAside) + ".");
}

// The record of a change under way: written before this run changes anything of the
// installation and removed once the run has finished it or undone it. Found by a later run, it
// means a run was ended half-way (a power cut, a forced end): "anterior" still holds the
// installation as it was before that run, and whether there was one at all is what the record
// says, not what the half-made folder shows.
constexpr wchar_t kChangeRecord[] = L"cambio-en-curso10.json";
constexpr std::uint32_t kChangeRecordLimit = 4096;

struct ChangeUnderWay {
  bool hadInstallation = false;
  std::optional<bool> previousAutostart;
};

std::optional<ChangeUnderWay> ReadChangeUnderWay(const RunState& state) {
  const std::wstring path = state.InInstallFolder(kChangeRecord);
  if (!PathExists(path)) return std::nullopt;
  nlohmann::json record = nlohmann::json::object();
  try {
    const std::vector<std::uint8_t> bytes = ReadFileLimited(path, kChangeRecordLimit);
    record = ParseJsonBounded(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  } catch (const std::exception&) {
    record = nlohmann::json(nlohmann::json::value_t::discarded);
  }
  // Every save is written whole; one that cannot be read was not written by a run of ours, and
  // the installation is taken as it is, as before the record existed.
  if (record.is_discarded() || !record.is_object() || !record.contains("instalacion") ||
      !record["instalacion"].is_boolean()) {
    Report(state.sink,
           "instalación: el registro del cambio en curso no se puede leer; se toma "
           "la instalación como está.");
    return std::nullopt;
  }
  ChangeUnderWay change;
  change.hadInstallation = record["instalacion"].get<bool>();
  if (record.contains("tarea") && record["tarea"].is_boolean())
    change.previousAutostart = record["tarea"].get<bool>();
  // Without its backup an installation cannot be put back: what is there is taken as it is.
  if (change.hadInstallation && !PathExists(state.BackupFolder() + L"\\agente\\TaveloraAgente.exe"))
    return std::nullopt;
  return change;
}

void WriteChangeUnderWay(const RunState& state) {
  nlohmann::json record{{"instalacion", state.hadInstallation}};
  if (state.previousAutostart) record["tarea"] = *state.previousAutostart;
  WriteJsonFile(state.InInstallFolder(kChangeRecord), record);
}

// Once the change is finished or undone. One left behind would make a later run take this run's
// backup for the installation before it: its removal is retried over a scanner's moment, and a
// failure says so.
void ForgetChangeUnderWay(const RunState& state) noexcept {
  const std::wstring path = state.InInstallFolder(kChangeRecord);
  try {
    if (!PathExists(path)) return;
    if (!RetryWhileHeld([&] { return DeleteFileW(path.c_str()) != FALSE; }, path, state.HeldLog(""),
                        "instalación: ")) {
      const DWORD error = GetLastError();
      if (error != ERROR_FILE_NOT_FOUND)
        TellQuietly(state.sink, "instalación: no se pudo quitar " + Utf16ToUtf8(kChangeRecord) +
                                    " (error " + std::to_string(error) + ")");
    }
  } catch (...) {
  }
}

// The data folder holds the identity and the passwords: protected before anything reads it, and
// whatever a user could have put or changed in it while it was not is set aside unread.
void SecureDataFolder(const RunState& state) {
  const auto report = [&state](const SetAsideItem& item) {
    Report(state.sink, "instalación: se aparta " + Utf16ToUtf8(item.name) +
                           " de la carpeta de datos, que no protegió el instalador (queda como " +
                           Utf16ToUtf8(item.newName) + ").");
  };
  // Its new protection is passed down to what it holds: nothing in it may lead elsewhere. A
  // folder someone else could have changed is not re-secured but made anew (see below).
  if (PathExists(state.paths.dataFolder) && IsTrustedPath(state.paths.dataFolder))
    for (const SetAsideItem& item : SetAsideLinksAndSharedFiles(state.paths.dataFolder))
      report(item);
  ReportRenewed(state, RenewProtectedFolder(state.paths.dataFolder, false));
  for (const SetAsideItem& item : SetAsideUntrustedEntries(state.paths.dataFolder)) report(item);
}

// Steps 11 to 20: nothing of the installed product changes here.
void PrepareInstallation(RunState& state) {
  const InstallerPaths& paths = state.paths;
  CheckPackage(state.package);
  if (paths.isTest) ProtectTestFolderParents(paths.installFolder);
  std::wstring setAside;
  state.installTree.emplace(RenewProtectedTree(paths.installFolder, true, setAside));
  ReportRenewed(state, setAside);
  const std::optional<ChangeUnderWay> resumed = ReadChangeUnderWay(state);
  state.changeUnderWay = resumed.has_value();
  state.hadInstallation = resumed ? resumed->hadInstallation : PathExists(paths.agentCopy);
  if (resumed) {
    Report(state.sink,
           state.hadInstallation
               ? "instalación: una ejecución anterior quedó a medias; se sigue con la copia de la "
                 "instalación de antes que guardó."
               : "instalación: una ejecución anterior quedó a medias en una primera instalación.");
    if (state.hadInstallation) state.previousRecord = ReadInstallRecord(state.BackupFolder());
    state.previousAutostart = resumed->previousAutostart;
  }
  // A data folder that already holds something is an identity too: taken back by a run that
  // was ended before it finished, it must outlive this run's failure just the same.
  if (paths.isTest)
    state.testIdentityBroughtBack = BringBackTestIdentity(paths) || HoldsEntries(paths.dataFolder);
  SecureDataFolder(state);
  const std::wstring staging = state.StagingFolder();
  if (PathExists(staging)) DeleteTree(staging, state.HeldLog("instalación: "));
  // A run ended half-way left the backup of the installation before it: that one stays.
  if (state.hadInstallation && !resumed) {
    const std::wstring backup = state.BackupFolder();
    if (PathExists(backup)) DeleteTree(backup, state.HeldLog("instalación: "));
    CopyBackupTree(paths.installFolder, backup,
                   {L"anterior", L"actualizacion", L"paquete10", kChangeRecord});
  }

  Report(state.sink, "instalación: paso archivos.");
  CreateProtectedFolder(staging, false);
  for (std::size_t i = 0; i < kFixedEntries; ++i)
    SaveFile(staging + L"\\" + state.package[i].name, state.package[i].bytes);

  state.newVersion = ReadExeVersion(staging + L"\\TaveloraAgente.exe");
  if (ReadExeVersion(staging + L"\\TaveloraNativoServicio.exe") != state.newVersion ||
      ReadExeVersion(staging + L"\\TaveloraNativoEscritorio.exe") != state.newVersion)
    throw std::runtime_error("Los ejecutables del paquete tienen versiones diferentes.");
  const std::wstring installedAgent =
      resumed ? state.BackupFolder() + L"\\agente\\TaveloraAgente.exe" : paths.agentCopy;
  if (state.hadInstallation && state.newVersion < ReadExeVersion(installedAgent))
    throw std::runtime_error("No se instala una versión anterior.");

  // How the previous installation had its autostart task, for the rollback; a task whose state
  // cannot be read is never touched by it.
  if (state.hadInstallation && !state.options.update && !resumed) {
    const AutostartState previous = ReadAutostartState(
        MakeAutostartTask(paths.agentCopy, TestTaskPath(state.location), state.account));
    if (previous.error == 0) state.previousAutostart = previous.active;
  }
}

// Step 22.
void MigrateAndPauseElectron(RunState& state) {
  Report(state.sink, "instalación: paso electron.");
  const MigrationResult migration =
      MigrateFromElectron(FindElectronDataFolders(state.account), state.paths.dataFolder,
                          ReadMachineGuid(), state.sink);
  if (migration.alreadyDone)
    Report(state.sink, "migración: ya estaba hecha (ID " + migration.id + ")");
  else if (migration.hadIdentity)
    Report(state.sink, "migración: el nativo sigue con el ID " + migration.id + " de la Electron");
  else
    Report(state.sink, "migración: la Electron no tenía identidad");
  // The record exists before the pause changes anything, so that the rollback gives back
  // whatever the pause did, however far it got; it is kept on disk before each change, so that a
  // run ended meanwhile leaves it for the next run and for the give-back at boot. A kept record
  // is a pause that outlived its run: what it says was there before is what is given back.
  const std::wstring kept = KeptPausePath(state.paths.dataFolder);
  std::optional<ElectronPause> earlier = ReadKeptPause(kept);
  PrepareBootGiveBack(state.paths, state.ownExecutableFile);
  if (earlier) LogElectron(state.sink, "se retoma la pausa que dejó una instalación sin terminar");
  PauseElectron(state.electronPause.emplace(earlier.value_or(ElectronPause{})), state.sink,
                [&kept](const ElectronPause& pause) { KeepPause(kept, pause); });
}

// A migration that found no installation account left the password for a run that finds one.
void BringPendingPassword(const RunState& state) {
  if (!state.account.Found()) return;
  try {
    (void)MigratePendingPassword(FindElectronDataFolders(state.account), state.paths.dataFolder,
                                 state.sink);
  } catch (const std::exception& failure) {
    TellQuietly(state.sink, std::string("migración: la contraseña pendiente no se pudo traer: ") +
                                failure.what());
  }
}

// Step 25: the copy the Uninstall entry starts; the one it replaces stays as ".anterior". It is
// taken from the file this run has held since it started, never from the path: the installer
// may run from a folder its user can write, where the file at that path could be another
// program by now.
void RenewInstalledInstaller(const RunState& state) {
  const std::wstring installed = state.InInstallFolder(kInstalledInstaller);
  if (SamePath(state.ownExecutablePath, installed)) return;
  if (PathExists(installed)) {
    const std::wstring previous = installed + L".anterior";
    DeleteFileW(previous.c_str());
    if (!RetryWhileHeld(
            [&] {
              return MoveFileExW(installed.c_str(), previous.c_str(), MOVEFILE_REPLACE_EXISTING) !=
                     FALSE;
            },
            installed, state.HeldLog("instalación: "), ""))
      throw std::runtime_error("No se pudo renovar el desinstalador.");
  }
  CopyVerifiedFrom(state.ownExecutableFile, installed);
  ApplyProtectedSddl(installed, kInstallerSddl);
}

// Steps 26 and 27.
void WriteReadmeAndExtras(const RunState& state) {
  const std::wstring& installFolder = state.paths.installFolder;
  Report(state.sink, "instalación: paso accesos.");
  SaveFile(state.InInstallFolder(L"LEEME.txt"), state.package[3].bytes);
  if (state.package.size() <= kFixedEntries) return;
  const std::wstring mplFolder = state.InInstallFolder(L"codigo-mpl");
  if (PathExists(mplFolder)) DeleteTree(mplFolder, state.HeldLog("instalación: "));
  // Each folder is made once: one this run made is not checked again as if someone else could
  // have made it.
  std::vector<std::wstring> made{installFolder};
  for (std::size_t i = kFixedEntries; i < state.package.size(); ++i) {
    const std::wstring target = installFolder + L"\\" + state.package[i].name;
    const std::wstring folder = target.substr(0, target.rfind(L'\\'));
    if (std::find(made.begin(), made.end(), folder) == made.end()) {
      CreateProtectedFolder(folder, true);
      made.push_back(folder);
    }
    SaveFile(target, state.package[i].bytes);
  }
  Report(state.sink, "instalación: licencias de terceros y código MPL junto al programa.");
}

// Step 28: an update keeps the task it had.
void RegisterAutostart(RunState& state) {
  state.taskName = RecordText(state.previousRecord, "tarea");
  if (state.options.update) return;
  const AutostartTask task =
      MakeAutostartTask(state.paths.agentCopy, TestTaskPath(state.location), state.account);
  state.autostartChanged = true;
  const AutostartState result = ApplyAutostart(task, state.options.autostart);
  if (result.error != 0) throw std::runtime_error(result.message);
  state.taskName = Utf16ToUtf8(task.taskPath);
}

// The package's size for the Uninstall entry: whole KiB of everything it carries.
std::uint32_t PackageKiB(const PackageContents& package) {
  std::uint64_t bytes = 0;
  for (const PackageEntry& entry : package) bytes += entry.bytes.size();
  return static_cast<std::uint32_t>(bytes >> 10);
}

// The Electron edition's shortcut of the name the native one takes, kept whole for its give-back:
// in memory for this run's rollback, and on disk for a later run's or the boot's.
void KeepElectronStartMenuShortcut(RunState& state, const std::wstring& link) {
  if (!state.ElectronPaused() || !PathExists(link) ||
      !BelongsToElectron(ReadShortcutTarget(link), ElectronProgramFolder()))
    return;
  try {
    state.electronStartMenuShortcut = ReadFileLimited(link, kLargestShortcut);
    KeepStartMenuShortcut(state.paths, state.electronStartMenuShortcut);
  } catch (const std::exception& e) {
    LogElectron(state.sink,
                std::string("su acceso del menú Inicio no se pudo guardar: ") + e.what());
  }
}

// Step 29.
void WriteShortcutsAndEntry(RunState& state) {
  const std::wstring startMenu = StartMenuShortcutPath(state.location);
  KeepElectronStartMenuShortcut(state, startMenu);
  CreateAgentShortcut(state.location, startMenu, "del menú Inicio");
  RemoveLegacyStartMenuFolder(state.location);
  WriteUninstallEntry(state.location, Utf8ToUtf16(DisplayVersionText(state.newVersion)),
                      PackageKiB(state.package));
  // The installed installer carries the events' message table; without its key the events
  // still reach the log, so a failure here costs only their look.
  const long source =
      RegisterInstallerEventSource(state.location, state.InInstallFolder(kInstalledInstaller));
  if (source != ERROR_SUCCESS)
    Report(state.sink, "instalación: sin origen propio en el registro de eventos (error " +
                           std::to_string(source) + ")");
  if (!state.options.update)
    PlaceDesktopShortcut(state.location, state.ElectronPaused(), state.sink);
}

// Steps 21 to 34, the ones the rollback undoes.
void ReplaceInstallation(RunState& state) {
  const InstallOptions& options = state.options;
  const InstallerPaths& paths = state.paths;
  const std::wstring staging = state.StagingFolder();

  if (!state.changeUnderWay) WriteChangeUnderWay(state);
  state.changeUnderWay = true;

  Report(state.sink, "instalación: paso cerrar.");
  CloseAgentsOrStartThemAgain(state.location, state.sessions, options.force || !options.update,
                              state.sink);
  state.oldClosed = true;

  if (!paths.isTest && ElectronPresent(state.account)) MigrateAndPauseElectron(state);
  if (!paths.isTest) BringPendingPassword(state);

  Report(state.sink, "instalación: paso servicio.");
  const bool newMachine = !state.hadInstallation && !options.update && !state.ElectronPaused();
  const ServiceDeployResult deployment = DeployNativeService(
      state.location, staging + L"\\TaveloraAgente.exe", staging, state.sink, newMachine);
  if (!deployment.deployed) throw std::runtime_error(deployment.detail);

  state.agentHash = Sha256ExecutableHex(paths.agentCopy);
  WriteAgentJson(state, state.agentHash, RecordText(state.previousRecord, "sha256"));
  RenewInstalledInstaller(state);
  WriteReadmeAndExtras(state);
  RegisterAutostart(state);
  WriteShortcutsAndEntry(state);
  WriteJsonFile(state.InInstallFolder(L"instalacion10.json"),
                nlohmann::json{{"version", VersionText(state.newVersion)},
                               {"tarea", state.taskName},
                               {"sha256", state.agentHash}});

  if (options.simulateStartFailure)
    throw std::runtime_error(
        "Fallo de arranque simulado exclusivamente en la instalación temporal.");

  Report(state.sink, "instalación: paso abrir.");
  LaunchAgentsInSessions(state.location, state.sessions, !options.update, state.sink);
  WaitForAgentsRegistered(state.location, state.sessions, state.sink);

  if (state.ElectronPaused()) {
    Report(state.sink, "instalación: paso quitar electron.");
    state.electronRemoved = true;
    RemoveElectron(paths.agentCopy, state.account, state.sink);
    state.electronPause.reset();
    if (ForgetKeptPause(KeptPausePath(paths.dataFolder)))
      DropBootGiveBack(paths, state.HeldLog("electron: "));
  }

  const std::string installed = "actualización: puesta " + VersionText(state.newVersion);
  Report(state.sink, installed);
  AppendServiceLogLine(state.location, installed);
}

}  // namespace

void RemoveStagingFolder(const RunState& state) {
  try {
    if (!state.installTree) {
      DeleteTree(state.StagingFolder(), state.HeldLog("instalación: "));
      return;
    }
    if (DeleteTree(state.StagingFolder(), *state.installTree, state.HeldLog("instalación: ")))
      TellQuietly(state.sink,
                  RestartWaitLine("instalación: ", CountWaitingForRestart(state.StagingFolder()),
                                  state.StagingFolder()));
  } catch (const std::exception& failure) {
    TellQuietly(state.sink,
                std::string("instalación: no se pudo quitar paquete10: ") + failure.what());
  }
}

void RunInstallSequence(RunState& state) {
  try {
    PrepareInstallation(state);
  } catch (const std::exception&) {
    // Nothing of the installation changed yet; what this run staged goes with its failure.
    RemoveStagingFolder(state);
    throw;
  }
  try {
    ReplaceInstallation(state);
  } catch (const std::exception& failure) {
    if (!state.electronRemoved) {
      // A rollback that failed too leaves the record: the next run starts again from the backup.
      RollBack(state, failure.what());
      ForgetChangeUnderWay(state);
      throw;
    }
    // Going back now would leave the machine with neither edition.
    TellQuietly(
        state.sink,
        std::string("actualización: sin vuelta atrás, la Electron ya se quitó: ") + failure.what());
    ForgetChangeUnderWay(state);
    RemoveStagingFolder(state);
    throw;
  }
  ForgetChangeUnderWay(state);
  RemoveStagingFolder(state);
}

}  // namespace tavelora
