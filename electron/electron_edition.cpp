#include "electron/electron_edition.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>
#include <taskschd.h>
#include <tlhelp32.h>
#include <wrl/client.h>

#include <algorithm>
#include <functional>
#include <new>
#include <stdexcept>

#include "archivos/file_operations.h"
#include "archivos/protected_folders.h"
#include "arranque/task_scheduler.h"
#include "arranque/token_queries.h"
#include "base/path_rules.h"
#include "base/text.h"
#include "electron/account_retirement.h"
#include "electron/firewall_rules.h"
#include "escritorio/shortcuts.h"

namespace tavelora {

namespace {

using Microsoft::WRL::ComPtr;

constexpr char kLogPrefix[] = "electron: ";
constexpr wchar_t kDefaultProgramFiles[] = L"C:\\Program Files";
constexpr wchar_t kProgramFolderName[] = L"\\Tavelora";
constexpr wchar_t kAccountProgram[] = L"\\Tavelora\\Tavelora.exe";
constexpr wchar_t kAccountInstallationMarker[] = L"\\appdata\\local\\tavelora\\";
constexpr wchar_t kServiceName[] = L"TaveloraUac";
constexpr wchar_t kTaskFolder[] = L"\\Tavelora";
constexpr wchar_t kAutostartTaskPrefix[] = L"Inicio automatico - ";
constexpr wchar_t kNativeNoticeService[] = L"TaveloraNativoUac";
constexpr wchar_t kNativeNoticeDisplayName[] = L"Tavelora (aviso de permisos)";

constexpr DWORD kLargestServiceConfig = 65536;
constexpr int kStopPolls = 100;
constexpr DWORD kStopPollMs = 200;
constexpr int kProcessSweeps = 3;
constexpr DWORD kLastReservedProcessId = 4;
constexpr DWORD kProcessExitWaitMs = 5000;
constexpr DWORD kSweepPauseMs = 300;
constexpr int kRenameAttempts = 20;
constexpr DWORD kRenamePauseMs = 250;

std::string Decimal(std::uint64_t value) {
  return std::to_string(value);
}

bool PathExists(const std::wstring& path) {
  return !path.empty() && GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// ASCII letters in lower case and every "/" as "\"; nothing else changes.
std::wstring Fold(const std::wstring& text) {
  std::wstring folded = text;
  for (wchar_t& c : folded) {
    if (c >= L'A' && c <= L'Z')
      c = static_cast<wchar_t>(c - L'A' + L'a');
    else if (c == L'/')
      c = L'\\';
  }
  return folded;
}

// What lies between a leading double quote and the next one; the text itself when unquoted.
std::wstring Unquoted(const std::wstring& text) {
  if (text.empty() || text[0] != L'"') return text;
  const std::size_t closing = text.find(L'"', 1);
  return text.substr(1, closing == std::wstring::npos ? std::wstring::npos : closing - 1);
}

DWORD ServiceState(SC_HANDLE service) {
  SERVICE_STATUS status{};
  return QueryServiceStatus(service, &status) ? status.dwCurrentState : 0;
}

// The scheduler's "\Tavelora" folder, connected for the running account on this machine.
ComPtr<ITaskFolder> OpenElectronTaskFolder() {
  ComPtr<ITaskService> service;
  ComPtr<ITaskFolder> folder;
  if (FAILED(CreateTaskService(service)) || FAILED(ConnectLocal(service.Get())) ||
      FAILED(service->GetFolder(MakeBstr(kTaskFolder).get(), folder.GetAddressOf())))
    return nullptr;
  return folder;
}

bool StartsAnElectronProgram(ITaskDefinition* definition, const std::wstring& programFolder) {
  ComPtr<IActionCollection> actions;
  LONG count = 0;
  if (FAILED(definition->get_Actions(actions.GetAddressOf())) || !actions ||
      FAILED(actions->get_Count(&count)))
    return false;
  for (LONG index = 1; index <= count; ++index) {
    ComPtr<IAction> action;
    ComPtr<IExecAction> exec;
    UniqueBstr path;
    if (FAILED(actions->get_Item(index, action.GetAddressOf())) || !action ||
        FAILED(action.As(&exec)) || FAILED(exec->get_Path(path.put())))
      continue;
    if (BelongsToElectron(ExpandEnvironment(Unquoted(TextOf(path))), programFolder)) return true;
  }
  return false;
}

// Calls the step for each task of "\Tavelora", hidden ones included, that starts an Electron
// program. A scheduler that cannot be reached ends the walk; a task that cannot be read is
// passed over.
void ElectronTaskWalk(const std::function<void(IRegisteredTask*, const std::wstring&)>& step) {
  const ComPtr<ITaskFolder> folder = OpenElectronTaskFolder();
  ComPtr<IRegisteredTaskCollection> tasks;
  LONG count = 0;
  if (!folder || FAILED(folder->GetTasks(TASK_ENUM_HIDDEN, tasks.GetAddressOf())) || !tasks ||
      FAILED(tasks->get_Count(&count)))
    return;
  const std::wstring programFolder = ElectronProgramFolder();
  for (LONG index = 1; index <= count; ++index) {
    VARIANT position = EmptyVariant();
    position.vt = VT_I4;
    position.lVal = index;
    ComPtr<IRegisteredTask> task;
    ComPtr<ITaskDefinition> definition;
    UniqueBstr name;
    if (FAILED(tasks->get_Item(position, task.GetAddressOf())) || !task ||
        FAILED(task->get_Definition(definition.GetAddressOf())) || !definition ||
        !StartsAnElectronProgram(definition.Get(), programFolder) ||
        FAILED(task->get_Name(name.put())) || !name)
      continue;
    step(task.Get(), TextOf(name));
  }
}

// Each task is recorded, and the record kept, before it is disabled, so that a failure further
// on (or the end of the process) still gives it back; one that could not be disabled leaves the
// record again. A task an adopted record already names stays named once.
void DisableElectronTasks(ElectronPause& pause, const PauseKeeper& keep) {
  std::vector<std::wstring>& disabled = pause.disabledTasks;
  ElectronTaskWalk([&](IRegisteredTask* task, const std::wstring& name) {
    VARIANT_BOOL enabled = VARIANT_FALSE;
    const bool read = SUCCEEDED(task->get_Enabled(&enabled));
    task->Stop(0);
    if (!read || enabled != VARIANT_TRUE) return;
    const bool named = std::find(disabled.begin(), disabled.end(), name) != disabled.end();
    if (!named) {
      disabled.push_back(name);
      if (keep) keep(pause);
    }
    if (SUCCEEDED(task->put_Enabled(VARIANT_FALSE)) || named) return;
    disabled.pop_back();
    if (keep) keep(pause);
  });
}

// How many of the disabled tasks were enabled again.
std::size_t EnableElectronTasks(const std::vector<std::wstring>& disabled) {
  std::size_t enabled = 0;
  ElectronTaskWalk([&](IRegisteredTask* task, const std::wstring& name) {
    if (std::find(disabled.begin(), disabled.end(), name) == disabled.end()) return;
    if (FAILED(task->put_Enabled(VARIANT_TRUE))) return;
    ++enabled;
    if (name.starts_with(kAutostartTaskPrefix)) {
      ComPtr<IRunningTask> running;
      task->Run(EmptyVariant(), running.GetAddressOf());
    }
  });
  return enabled;
}

std::vector<std::wstring> CollectElectronTasks() {
  std::vector<std::wstring> names;
  ElectronTaskWalk([&](IRegisteredTask* task, const std::wstring& name) {
    task->Stop(0);
    names.push_back(name);
  });
  return names;
}

std::wstring ProcessImage(HANDLE process) {
  std::wstring image(kPathBufferUnits, L'\0');
  DWORD size = kPathBufferUnits;
  if (!QueryFullProcessImageNameW(process, 0, image.data(), &size)) return {};
  image.resize(size);
  return image;
}

void RemoveServiceForGood(const ProgressSink& sink) {
  std::optional<ElectronService> electron = OpenElectronService(DELETE | SERVICE_STOP);
  if (!electron) return;
  StopServiceAndWait(electron->service.get());
  if (DeleteService(electron->service.get()))
    LogElectron(sink, "servicio quitado");
  else
    LogElectron(sink, "no se pudo quitar su servicio (" + Decimal(GetLastError()) + ")");
}

void RemoveTasksForGood(const ProgressSink& sink) {
  const std::vector<std::wstring> names = CollectElectronTasks();
  std::uint32_t removed = 0;
  if (!names.empty()) {
    if (const ComPtr<ITaskFolder> folder = OpenElectronTaskFolder()) {
      for (const std::wstring& name : names)
        if (SUCCEEDED(folder->DeleteTask(MakeBstr(name).get(), 0))) ++removed;
    }
  }
  LogElectron(sink, Decimal(removed) + " tarea(s) quitada(s)");
}

// Rights that let a holder change what a path inside the folder names: a boot-time deletion
// works by path as SYSTEM, so anyone with one of these could point it elsewhere before then.
constexpr ACCESS_MASK kRightsThatChangeTheTree =
    FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES | FILE_DELETE_CHILD |
    DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL | MAXIMUM_ALLOWED;
constexpr wchar_t kTrustedInstallerSid[] =
    L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

// SYSTEM, Administrators, or the service that owns Windows' own files.
bool IsAdministrativeSid(PSID sid) {
  if (sid == nullptr || !IsValidSid(sid)) return false;
  if (IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid))
    return true;
  UniqueLocal<LPWSTR> text;
  return ConvertSidToStringSidW(sid, text.put()) &&
         std::wstring(text.get()) == kTrustedInstallerSid;
}

// Whether only administrators and SYSTEM may change the folder: a plain folder (no link), owned by
// one of them, whose DACL grants a changing right to no one else. Anything unreadable or unusual
// (a null DACL, an ACE type not understood) is no.
bool OnlyAdministratorsMayWrite(const std::wstring& folder) {
  const UniqueHandle handle(CreateFileW(
      folder.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  BY_HANDLE_FILE_INFORMATION information{};
  if (!handle || !GetFileInformationByHandle(handle.get(), &information) ||
      (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
      (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
    return false;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  UniqueSecurityDescriptor descriptor;
  if (GetSecurityInfo(handle.get(), SE_FILE_OBJECT,
                      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                      &dacl, nullptr, descriptor.put()) != ERROR_SUCCESS ||
      dacl == nullptr || !IsAdministrativeSid(owner))
    return false;
  for (DWORD index = 0; index < dacl->AceCount; ++index) {
    void* ace = nullptr;
    if (!GetAce(dacl, index, &ace)) return false;
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    if (header->AceType == ACCESS_DENIED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0)
      continue;
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) return false;
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    if ((allowed->Mask & kRightsThatChangeTheTree) != 0 &&
        !IsAdministrativeSid(const_cast<DWORD*>(&allowed->SidStart)))
      return false;
  }
  return true;
}

// What a program in use keeps is deleted at the next restart, but only where no one but
// administrators and SYSTEM could swap a path before then.
void RemoveProgramFolder(const std::wstring& folder, const ProgressSink& sink) {
  try {
    DeleteTree(folder);
    LogElectron(sink, "programas quitados de " + Utf16ToUtf8(folder));
    return;
  } catch (const std::exception& e) {
    if (!OnlyAdministratorsMayWrite(folder)) {
      LogElectron(sink, std::string("programas: ") + e.what());
      LogElectron(sink, "programas: nada aplazado, la carpeta no está protegida");
      return;
    }
  }
  try {
    // Re-secured by this run, so the tree vouches for itself.
    (void)DeleteTree(folder, ProtectTree(folder, true));
    LogElectron(sink, "programas quitados de " + Utf16ToUtf8(folder) +
                          " (lo que estaba en uso, al reiniciar)");
  } catch (const std::exception& e) {
    LogElectron(sink, std::string("programas: ") + e.what());
  }
}

// While the Electron service existed the native notice service carried a distinct name; it
// takes the plain one now. The service may still be settling after its start, hence the retries.
void RenameNativeNoticeService(const ProgressSink& sink) {
  const UniqueServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return;
  const UniqueServiceHandle service(
      OpenServiceW(manager.get(), kNativeNoticeService, SERVICE_CHANGE_CONFIG));
  if (!service) return;
  DWORD error = ERROR_SUCCESS;
  for (int attempt = 1; attempt <= kRenameAttempts; ++attempt) {
    if (ChangeServiceConfigW(service.get(), SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                             nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             kNativeNoticeDisplayName)) {
      LogElectron(sink, "el servicio del nativo se llama ahora «Tavelora (aviso de permisos)»");
      return;
    }
    error = GetLastError();
    if (attempt < kRenameAttempts) Sleep(kRenamePauseMs);
  }
  LogElectron(sink, "el servicio del nativo conserva su nombre (" + Decimal(error) + ")");
}

}  // namespace

void LogElectron(const ProgressSink& sink, const std::string& text) {
  Report(sink, kLogPrefix + text);
}

std::wstring ElectronProgramFolder() {
  std::wstring programFiles = ShellFolderPath(CSIDL_PROGRAM_FILES);
  if (programFiles.empty()) programFiles = kDefaultProgramFiles;
  return programFiles + kProgramFolderName;
}

std::wstring ExpandEnvironment(const std::wstring& text) {
  std::wstring expanded(kPathBufferUnits, L'\0');
  const DWORD units = ExpandEnvironmentStringsW(text.c_str(), expanded.data(), kPathBufferUnits);
  if (units == 0 || units > kPathBufferUnits) return text;
  expanded.resize(units - 1);  // the count includes the terminating NUL
  return expanded;
}

bool BelongsToElectron(const std::wstring& path, const std::wstring& folder) {
  if (path.empty()) return false;
  const std::wstring program = Unquoted(Fold(path));
  const std::wstring folded = Fold(folder);
  if (!folded.empty() && program.starts_with(folded + L"\\")) return true;
  // Every account's per-account installation, not only the running account's.
  return program.find(kAccountInstallationMarker) != std::wstring::npos;
}

namespace {

// The edition's service name, or its program folder (unless all it holds waits for the restart
// that removes it).
bool ElectronInstalledForTheMachine() {
  const UniqueServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (manager) {
    // Only the name counts here: a look-alike service still makes the migration run.
    const UniqueServiceHandle service(
        OpenServiceW(manager.get(), kServiceName, SERVICE_QUERY_STATUS));
    if (service) return true;
  }
  // A folder left holding only what waits for the restart is the edition already removed: taking
  // it for the edition would pause and remove it again on every run until the restart.
  const std::wstring programs = ElectronProgramFolder();
  return PathExists(programs) && !OnlyWaitingForRestart(programs);
}

// Without a local application data folder there is no per-account program to look for; a bare
// "\Tavelora\..." would name a folder of the current drive.
bool AccountProgramIn(const std::wstring& localAppData) {
  return !localAppData.empty() && PathExists(localAppData + kAccountProgram);
}

}  // namespace

bool ElectronPresent() {
  return ElectronInstalledForTheMachine() || AccountProgramIn(ShellFolderPath(CSIDL_LOCAL_APPDATA));
}

bool ElectronPresent(const InstallationAccount& account) {
  return ElectronInstalledForTheMachine() ||
         AccountProgramIn(AccountShellFolder(account, CSIDL_LOCAL_APPDATA));
}

std::optional<ElectronService> OpenElectronService(std::uint32_t access) {
  ElectronService electron;
  electron.manager.reset(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!electron.manager) return std::nullopt;
  electron.service.reset(OpenServiceW(electron.manager.get(), kServiceName,
                                      access | SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG));
  if (!electron.service) return std::nullopt;

  DWORD needed = 0;
  QueryServiceConfigW(electron.service.get(), nullptr, 0, &needed);
  if (needed == 0 || needed > kLargestServiceConfig) return std::nullopt;
  // Held as 64-bit words so that the pointers inside the configuration are aligned.
  std::vector<std::uint64_t> buffer((needed + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  if (!QueryServiceConfigW(electron.service.get(), config, needed, &needed)) return std::nullopt;

  electron.startType = config->dwStartType;
  electron.programPath =
      Unquoted(config->lpBinaryPathName != nullptr ? config->lpBinaryPathName : L"");
  // A service of that name that runs some other program is never touched.
  if (!BelongsToElectron(electron.programPath, ElectronProgramFolder())) return std::nullopt;
  return electron;
}

void StopServiceAndWait(SC_HANDLE service) {
  SERVICE_STATUS status{};
  ControlService(service, SERVICE_CONTROL_STOP, &status);
  DWORD state = ServiceState(service);
  for (int poll = 0; poll < kStopPolls && state != SERVICE_STOPPED; ++poll) {
    Sleep(kStopPollMs);
    state = ServiceState(service);
  }
}

std::int32_t CloseElectronProcesses(const std::wstring& folder) {
  // The edition's processes of other accounts open to be ended only with this privilege.
  const ScopedPrivileges debug({L"SeDebugPrivilege"});
  std::int32_t total = 0;
  const DWORD self = GetCurrentProcessId();
  for (int sweep = 0; sweep < kProcessSweeps; ++sweep) {
    const UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) break;
    std::vector<UniqueHandle> terminated;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
         more = Process32NextW(snapshot.get(), &entry)) {
      if (entry.th32ProcessID <= kLastReservedProcessId || entry.th32ProcessID == self) continue;
      UniqueHandle process(
          OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE,
                      entry.th32ProcessID));
      if (!process || !BelongsToElectron(ProcessImage(process.get()), folder)) continue;
      if (TerminateProcess(process.get(), 0)) {
        ++total;
        terminated.push_back(std::move(process));
      }
    }
    if (terminated.empty()) break;
    for (const UniqueHandle& process : terminated)
      WaitForSingleObject(process.get(), kProcessExitWaitMs);
    Sleep(kSweepPauseMs);
  }
  return total;
}

ElectronPause PauseElectron(const ProgressSink& sink) {
  ElectronPause pause;
  PauseElectron(pause, sink);
  return pause;
}

void PauseElectron(ElectronPause& pause, const ProgressSink& sink, const PauseKeeper& keep) {
  if (std::optional<ElectronService> electron =
          OpenElectronService(SERVICE_CHANGE_CONFIG | SERVICE_STOP)) {
    SC_HANDLE service = electron->service.get();
    // A record adopted from a pause that outlived its run holds the state from before that
    // pause; what the service shows now is that pause's doing, not its own.
    if (!pause.serviceFound) {
      pause.serviceFound = true;
      pause.startType = electron->startType;
      pause.wasRunning = ServiceState(service) == SERVICE_RUNNING;
    }
    if (keep) keep(pause);
    if (!ChangeServiceConfigW(service, SERVICE_NO_CHANGE, SERVICE_DISABLED, SERVICE_NO_CHANGE,
                              nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr))
      LogElectron(sink, "no se pudo desactivar su servicio (" + Decimal(GetLastError()) + ")");
    StopServiceAndWait(service);
    LogElectron(sink, ServiceState(service) == SERVICE_STOPPED
                          ? "servicio parado y desactivado"
                          : "servicio parado y desactivado (sigue parándose)");
  }
  DisableElectronTasks(pause, keep);
  if (!pause.disabledTasks.empty())
    LogElectron(sink, Decimal(pause.disabledTasks.size()) + " tarea(s) desactivada(s)");
  pause.processesClosed = CloseElectronProcesses(ElectronProgramFolder());
  LogElectron(
      sink, Decimal(static_cast<std::uint64_t>(pause.processesClosed)) + " proceso(s) cerrado(s)");
}

bool RestoreElectron(const ElectronPause& pause, const ProgressSink& sink) {
  bool whole = true;
  const auto notFully = [&sink, &whole](const std::string& what) {
    whole = false;
    LogElectron(sink, "no se pudo devolver del todo: " + what);
  };
  if (pause.serviceFound) {
    if (std::optional<ElectronService> electron =
            OpenElectronService(SERVICE_CHANGE_CONFIG | SERVICE_START)) {
      bool serviceWhole = true;
      if (!ChangeServiceConfigW(electron->service.get(), SERVICE_NO_CHANGE, pause.startType,
                                SERVICE_NO_CHANGE, nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr, nullptr)) {
        serviceWhole = false;
        notFully("su servicio sigue desactivado (" + Decimal(GetLastError()) + ")");
      }
      if (pause.wasRunning && !StartServiceW(electron->service.get(), 0, nullptr) &&
          GetLastError() != ERROR_SERVICE_ALREADY_RUNNING) {
        serviceWhole = false;
        notFully("su servicio no arrancó (" + Decimal(GetLastError()) + ")");
      }
      if (serviceWhole) LogElectron(sink, "servicio devuelto como estaba");
    } else {
      notFully("su servicio no se pudo abrir");
    }
  }
  const std::size_t enabled = EnableElectronTasks(pause.disabledTasks);
  LogElectron(sink, "devuelta: " + Decimal(enabled) + " tarea(s) activadas otra vez");
  if (enabled < pause.disabledTasks.size())
    notFully(Decimal(pause.disabledTasks.size() - enabled) + " tarea(s) siguen desactivadas");
  return whole;
}

void RemoveElectron(const std::wstring& agentCopy, const InstallationAccount& account,
                    const ProgressSink& sink) {
  const std::wstring folder = ElectronProgramFolder();
  RemoveServiceForGood(sink);
  RemoveTasksForGood(sink);
  const std::int32_t closed = CloseElectronProcesses(folder);
  if (closed > 0)
    LogElectron(sink, Decimal(static_cast<std::uint64_t>(closed)) + " proceso(s) más cerrado(s)");
  RemoveProgramFolder(folder, sink);
  LogElectron(sink, Decimal(RemoveElectronFirewallRules(folder, sink)) +
                        " regla(s) del cortafuegos quitada(s)");
  RetireElectronForThisAccount(agentCopy, account, sink);
  RenameNativeNoticeService(sink);
}

}  // namespace tavelora
