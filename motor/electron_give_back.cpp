#include "motor/electron_give_back.h"

#include <taskschd.h>
#include <wrl/client.h>

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include "archivos/file_operations.h"
#include "archivos/held_files.h"
#include "archivos/protected_folders.h"
#include "arranque/autostart_task.h"
#include "arranque/task_scheduler.h"
#include "base/manejadores.h"
#include "base/sha256.h"
#include "electron/electron_edition.h"
#include "electron/pause_record.h"
#include "escritorio/shortcuts.h"
#include "motor/install_record.h"

namespace tavelora {

namespace {

using Microsoft::WRL::ComPtr;

constexpr wchar_t kTaskName[] = L"Devolver Electron nativo";
constexpr wchar_t kCopyName[] = L"\\TaveloraNativoDevolver.exe";
constexpr wchar_t kKeptShortcutName[] = L"\\electron-acceso10.lnk";
constexpr wchar_t kGiveBackArgument[] = L"--devolver-electron";
constexpr wchar_t kTaskNamespace[] = L"http://schemas.microsoft.com/windows/2004/02/mit/task";
constexpr wchar_t kSystemSid[] = L"S-1-5-18";
constexpr wchar_t kCopySddl[] = L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)";
constexpr char kNotPrepared[] = "No se pudo preparar la devolución de la Electron al arrancar.";

std::wstring CopyPath(const InstallerPaths& paths) {
  return paths.dataFolder + kCopyName;
}

std::wstring KeptShortcutPath(const InstallerPaths& paths) {
  return paths.dataFolder + kKeptShortcutName;
}

// At boot, as SYSTEM, before anyone logs on; nothing limits how long it may take.
std::wstring BootTaskXml(const std::wstring& program) {
  std::wstring xml = L"<?xml version=\"1.0\" encoding=\"UTF-16\"?>";
  xml += L"<Task version=\"1.2\" xmlns=\"" + std::wstring(kTaskNamespace) + L"\">";
  xml +=
      L"<RegistrationInfo><Description>Devuelve la edición Electron de Tavelora si una "
      L"instalación del nativo quedó sin terminar.</Description></RegistrationInfo>";
  xml += L"<Triggers><BootTrigger><Enabled>true</Enabled></BootTrigger></Triggers>";
  xml += L"<Principals><Principal id=\"Autor\"><UserId>" + std::wstring(kSystemSid) +
         L"</UserId><RunLevel>HighestAvailable</RunLevel></Principal></Principals>";
  xml +=
      L"<Settings><MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>"
      L"<DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>"
      L"<StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>"
      L"<ExecutionTimeLimit>PT0S</ExecutionTimeLimit><Enabled>true</Enabled></Settings>";
  xml += L"<Actions Context=\"Autor\"><Exec><Command>" + XmlEscape(program) +
         L"</Command><Arguments>" + kGiveBackArgument + L"</Arguments></Exec></Actions>";
  xml += L"</Task>";
  return xml;
}

HRESULT OpenTaskFolder(ComPtr<ITaskFolder>& folder, bool create) {
  ComPtr<ITaskService> service;
  HRESULT result = CreateTaskService(service);
  if (SUCCEEDED(result)) result = ConnectLocal(service.Get());
  ComPtr<ITaskFolder> root;
  if (SUCCEEDED(result)) result = service->GetFolder(MakeBstr(L"\\").get(), root.GetAddressOf());
  if (FAILED(result)) return result;
  return OpenProductTaskFolder(root.Get(), create, folder);
}

void DeleteBootTask() noexcept {
  ComPtr<ITaskFolder> folder;
  if (SUCCEEDED(OpenTaskFolder(folder, false))) folder->DeleteTask(MakeBstr(kTaskName).get(), 0);
}

// Complete: its record names the agent copy that is there, by its hash. The record is written
// only once everything else of the installation is in place.
bool NativeInstallationComplete(const InstallerPaths& paths) {
  try {
    const std::string recorded = RecordText(ReadInstallRecord(paths.installFolder), "sha256");
    return !recorded.empty() &&
           GetFileAttributesW(paths.agentCopy.c_str()) != INVALID_FILE_ATTRIBUTES &&
           Sha256ExecutableHex(paths.agentCopy) == recorded;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

void PrepareBootGiveBack(const InstallerPaths& paths, HANDLE ownExecutableFile) {
  const std::wstring copy = CopyPath(paths);
  try {
    CopyVerifiedFrom(ownExecutableFile, copy);
    ApplyProtectedSddl(copy, kCopySddl);
  } catch (const std::exception&) {
    throw std::runtime_error(kNotPrepared);
  }
  ComPtr<ITaskFolder> folder;
  ComPtr<IRegisteredTask> registered;
  VARIANT system = EmptyVariant();
  UniqueBstr account = MakeBstr(kSystemSid);
  system.vt = VT_BSTR;
  system.bstrVal = account.get();
  if (FAILED(OpenTaskFolder(folder, true)) ||
      FAILED(folder->RegisterTask(MakeBstr(kTaskName).get(), MakeBstr(BootTaskXml(copy)).get(),
                                  TASK_CREATE_OR_UPDATE, system, EmptyVariant(),
                                  TASK_LOGON_SERVICE_ACCOUNT, EmptyVariant(),
                                  registered.GetAddressOf())))
    throw std::runtime_error(kNotPrepared);
}

void KeepStartMenuShortcut(const InstallerPaths& paths, const std::vector<std::uint8_t>& bytes) {
  SaveFile(KeptShortcutPath(paths), bytes);
}

std::vector<std::uint8_t> ReadKeptStartMenuShortcut(const InstallerPaths& paths) {
  const std::wstring kept = KeptShortcutPath(paths);
  if (GetFileAttributesW(kept.c_str()) == INVALID_FILE_ATTRIBUTES) return {};
  try {
    return ReadFileLimited(kept, kLargestShortcut);
  } catch (const std::exception&) {
    return {};
  }
}

void DropBootGiveBack(const InstallerPaths& paths, const HeldFileLog& log) noexcept {
  DeleteBootTask();
  // The copy and the kept shortcut were written by this run or an earlier one; a scanner may
  // hold either for a moment. Access denied is not waited for: the copy may be the program
  // running a give-back, and then it goes at the next run.
  for (const std::wstring& file : {KeptShortcutPath(paths), CopyPath(paths)}) {
    try {
      (void)RetryWhileHeld([&] { return DeleteFileW(file.c_str()) != FALSE; }, file, log, "",
                           HeldErrors::kSharingOnly);
    } catch (const std::exception&) {
      // A log that failed to take the line changes nothing here.
    }
  }
}

void GiveBackElectronAtBoot(const ServiceLocation& location, const InstallerPaths& paths,
                            const ProgressSink& sink) {
  const std::wstring kept = KeptPausePath(paths.dataFolder);
  const std::optional<ElectronPause> pause = ReadKeptPause(kept);
  if (pause) {
    if (NativeInstallationComplete(paths)) {
      // The native edition works: the Electron one stays paused, and the next run removes it.
      LogElectron(sink, "al arrancar: el nativo está completo, la Electron sigue en pausa");
    } else {
      LogElectron(sink, "al arrancar: se devuelve tras una instalación sin terminar");
      // What could not be given back now is tried again at the next boot.
      if (!RestoreElectron(*pause, sink)) return;
      const std::vector<std::uint8_t> shortcut = ReadKeptStartMenuShortcut(paths);
      if (!shortcut.empty()) {
        try {
          SaveFile(StartMenuShortcutPath(location), shortcut);
          LogElectron(sink, "al arrancar: su acceso del menú Inicio, devuelto");
        } catch (const std::exception& e) {
          LogElectron(sink, std::string("al arrancar: su acceso del menú Inicio: ") + e.what());
        }
      }
      if (ForgetKeptPause(kept)) DeleteFileW(KeptShortcutPath(paths).c_str());
    }
  }
  DeleteBootTask();
}

}  // namespace tavelora
