#include "servicio/service_deployment.h"

#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "archivos/held_files.h"
#include "archivos/json_file.h"
#include "archivos/private_files.h"
#include "arranque/agent_scan.h"
#include "arranque/token_queries.h"
#include "base/manejadores.h"
#include "base/sha256.h"
#include "base/text.h"
#include "cortafuegos/firewall_rules.h"
#include "servicio/pre_start_config.h"
#include "servicio/service_control.h"
#include "servicio/service_location.h"
#include "servicio/service_paths.h"

namespace tavelora {

namespace {

constexpr char kStatusNotElevated[] = "Ábrelo como administrador";
constexpr char kStatusRunning[] = "Puesto";
constexpr char kStatusRedo[] = "Hay que ponerlo de nuevo";

constexpr wchar_t kServiceExe[] = L"TaveloraNativoServicio.exe";
constexpr wchar_t kDesktopExe[] = L"TaveloraNativoEscritorio.exe";
constexpr wchar_t kAgentRecord[] = L"\\agente.json";
constexpr std::uint32_t kAgentRecordLimit = 65536;
constexpr DWORD kServiceConfigLimit = 65536;

constexpr wchar_t kDisplayName[] = L"Tavelora (aviso de permisos)";
constexpr wchar_t kDisplayNameBesideElectron[] = L"Tavelora nativo (aviso de permisos)";
constexpr wchar_t kElectronServiceName[] = L"TaveloraUac";
constexpr wchar_t kServiceAccount[] = L"LocalSystem";

constexpr DWORD kFailureResetSeconds = 86400;
constexpr DWORD kRestartDelayMs = 10000;
constexpr DWORD kRestartActions = 3;

// A stopping service says how long its next step may take (the wait hint) and counts its steps
// (the check point): "SERVICE_STATUS structure" lets a control program wait as long as either
// moves within the hint, and assume the service failed once neither has. A stop is given at
// least kStopWaitMs without progress, and kStopWaitLimitMs in all.
constexpr ULONGLONG kStopWaitMs = 10000;
constexpr ULONGLONG kStopWaitLimitMs = 120000;
constexpr DWORD kStopProcessWaitMs = 5000;
constexpr ULONGLONG kStartWaitMs = 10000;
// A service its recovery actions are restarting refuses the stop until it runs, and one deleted
// while another program holds a handle to it cannot be changed or created again until that
// handle closes: each is given this long to settle.
constexpr ULONGLONG kSettleWaitMs = 10000;
constexpr DWORD kPollMs = 50;
constexpr std::uint32_t kJumpTestLimitMs = 10000;

// MoveFileExW flags: replace the target and return only once the move is on disk.
constexpr DWORD kMoveReplaceWriteThrough = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
constexpr char kHeldPrefix[] = "servicio de aviso de permisos: ";

bool CreateFolderTree(const std::wstring& folder) {
  const int result = SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr);
  return result == ERROR_SUCCESS || result == ERROR_ALREADY_EXISTS || result == ERROR_FILE_EXISTS;
}

// A service state as the log names it.
std::string StateName(DWORD state) {
  switch (state) {
    case SERVICE_RUNNING:
      return "en marcha";
    case SERVICE_STOP_PENDING:
      return "deteniéndose";
    case SERVICE_START_PENDING:
      return "arrancando";
    case SERVICE_PAUSED:
      return "en pausa";
    default:
      return "en el estado " + std::to_string(state);
  }
}

bool QueryStatus(SC_HANDLE service, SERVICE_STATUS_PROCESS& status) {
  DWORD needed = 0;
  return QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                              sizeof status, &needed) != FALSE;
}

// Takes the service's recovery actions away. Ending its process counts as a failure to the
// service manager, which would start the service again after the restart delay with whatever
// program it names by then: in the middle of replacing its files, or of putting the previous
// version back. ConfigureRecovery puts them back once the right files are in place, right before
// the service is started.
bool ClearRecovery(SC_HANDLE service) {
  // No actions at all: a null list would keep the ones there are.
  SC_ACTION none{SC_ACTION_NONE, 0};
  SERVICE_FAILURE_ACTIONSW actions{};
  actions.cActions = 0;
  actions.lpsaActions = &none;
  return ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &actions) != FALSE;
}

// Ends the process `pid` of a service stuck starting, when its image is the service's registered
// program, and waits for it to end; `process` keeps a handle to it. False when it cannot be
// opened, is some other program, the service's recovery actions cannot be taken away first, or
// it does not end.
bool EndHungServiceProcess(SC_HANDLE service, DWORD pid, UniqueHandle& process) {
  if (pid == 0) return false;
  // A service runs as LocalSystem: an administrator may end its process only with this privilege.
  const ScopedPrivileges debug({L"SeDebugPrivilege"});
  process.reset(
      OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return false;
  const std::wstring program = RegisteredServiceProgram(service);
  if (program.empty() || !IsImageOf(ProcessImagePath(process.get()), program)) return false;
  if (!ClearRecovery(service)) return false;
  if (!TerminateProcess(process.get(), ERROR_SERVICE_REQUEST_TIMEOUT) &&
      WaitForSingleObject(process.get(), 0) != WAIT_OBJECT_0)
    return false;
  return WaitForSingleObject(process.get(), kStopProcessWaitMs) == WAIT_OBJECT_0;
}

// The "sha256" of the record being replaced; anything unreadable counts as no earlier hash.
std::string PreviousAgentHash(const std::wstring& serviceFolder) {
  try {
    const nlohmann::json record =
        ParseJsonBounded(ReadPrivateFile(serviceFolder + kAgentRecord, kAgentRecordLimit));
    if (record.is_object()) {
      const auto member = record.find("sha256");
      if (member != record.end() && member->is_string()) return member->get<std::string>();
    }
  } catch (const std::exception&) {
  }
  return {};
}

// Where a file being replaced is parked: ".anterior" beside it, or, while an earlier parked copy
// still runs and cannot be deleted, the first free ".anterior-N".
std::wstring ParkingName(const std::wstring& target) {
  const std::wstring parked = target + L".anterior";
  DeleteFileW(parked.c_str());
  if (GetFileAttributesW(parked.c_str()) == INVALID_FILE_ATTRIBUTES) return parked;
  for (unsigned n = 1;; ++n) {
    const std::wstring other = parked + L"-" + std::to_wstring(n);
    DeleteFileW(other.c_str());
    if (GetFileAttributesW(other.c_str()) == INVALID_FILE_ATTRIBUTES) return other;
  }
}

// Moves the verified `fresh` file onto `target`. Windows lets a running program be renamed but
// never overwritten: when the direct replace fails, the old file is parked while the new one
// moves in, and deleted once nothing runs it (now, or by the next renewal). A scanner that holds
// the fresh copy or the parked one for a moment is waited out. False when neither way worked;
// the old file is then back at `target` and `fresh` is gone.
bool MoveIntoPlace(const std::wstring& fresh, const std::wstring& target,
                   const ProgressSink& sink) {
  const auto move = [](const std::wstring& from, const std::wstring& to, DWORD flags) {
    return [&from, &to, flags] { return MoveFileExW(from.c_str(), to.c_str(), flags) != FALSE; };
  };
  // Access denied is what a running target answers: parking is the way round it, not waiting.
  if (RetryWhileHeld(move(fresh, target, kMoveReplaceWriteThrough), fresh, sink, kHeldPrefix,
                     HeldErrors::kSharingOnly))
    return true;
  const std::wstring parked = ParkingName(target);
  if (RetryWhileHeld(move(target, parked, MOVEFILE_WRITE_THROUGH), target, sink, kHeldPrefix)) {
    if (RetryWhileHeld(move(fresh, target, MOVEFILE_WRITE_THROUGH), fresh, sink, kHeldPrefix)) {
      DeleteFileW(parked.c_str());
      return true;
    }
    (void)RetryWhileHeld(move(parked, target, MOVEFILE_WRITE_THROUGH), parked, sink, kHeldPrefix);
  }
  (void)RetryWhileHeld([&fresh] { return DeleteFileW(fresh.c_str()) != FALSE; }, fresh, sink,
                       kHeldPrefix);
  return false;
}

// The service is stopped by now, but the desktop helper runs in users' sessions from the same
// folder: each program is renewed through a verified ".nuevo" copy, as the agent copy is.
void CopyServiceExecutable(const std::wstring& stagingFolder, const std::wstring& serviceFolder,
                           const wchar_t* name, const ProgressSink& sink) {
  const std::wstring source = FullServicePath(stagingFolder + L"\\" + name);
  const std::wstring target = serviceFolder + L"\\" + name;
  const std::wstring fresh = target + L".nuevo";
  const std::string expected = Sha256ExecutableHex(source);
  if (!CopyFileW(source.c_str(), fresh.c_str(), FALSE))
    throw std::runtime_error("No se pudo copiar el ejecutable del servicio.");
  ProtectServicePath(fresh, false);
  if (Sha256ExecutableHex(fresh) != expected || Sha256ExecutableHex(source) != expected) {
    DeleteFileW(fresh.c_str());
    throw std::runtime_error("No coincide la copia SHA-256 del servicio.");
  }
  if (!MoveIntoPlace(fresh, target, sink))
    throw std::runtime_error("No se pudo copiar el ejecutable del servicio.");
}

// Puts a verified new copy of the agent at `agentCopy`; the old copy may be running.
void RenewProtectedCopy(const std::wstring& source, const std::wstring& agentCopy,
                        const std::string& agentHash, const ProgressSink& sink) {
  const std::wstring fresh = agentCopy + L".nuevo";
  if (!CopyFileW(source.c_str(), fresh.c_str(), FALSE))
    throw std::runtime_error("No se pudo copiar el agente protegido.");
  ProtectServicePath(fresh, false);
  if (Sha256ExecutableHex(fresh) != agentHash || Sha256ExecutableHex(source) != agentHash) {
    DeleteFileW(fresh.c_str());
    throw std::runtime_error("No coincide el SHA-256 del agente protegido.");
  }
  if (!MoveIntoPlace(fresh, agentCopy, sink))
    throw std::runtime_error("No se pudo renovar la copia protegida del agente.");
}

void WriteAgentRecord(const std::wstring& serviceFolder, const std::wstring& source,
                      const std::wstring& agentCopy, const std::string& agentHash,
                      const std::string& previousHash) {
  const nlohmann::json record = {{"ruta", Utf16ToUtf8(source)},
                                 {"copia", Utf16ToUtf8(agentCopy)},
                                 {"sha256", agentHash},
                                 {"sha256Anterior", previousHash}};
  const std::wstring path = serviceFolder + kAgentRecord;
  WritePrivateFile(path, JsonText(record));
  ProtectServicePath(path, false);
}

std::wstring ServiceCommandLine(const ServiceLocation& location) {
  return L"\"" + location.serviceFolder + L"\\" + kServiceExe + L"\" --nombre \"" +
         location.uacServiceName + L"\" --tuberia \"" + location.uacPipeName + L"\"";
}

// Beside the Electron edition's service, and in test installations, the name says which edition
// this is. Windows refuses a second service with a display name already in use, so each test
// installation's name also carries its own service name: several can exist at once.
std::wstring DisplayNameFor(SC_HANDLE manager, const ServiceLocation& location, bool isTest) {
  if (isTest) return std::wstring(kDisplayNameBesideElectron) + L" " + location.uacServiceName;
  const UniqueServiceHandle electron(
      OpenServiceW(manager, kElectronServiceName, SERVICE_QUERY_STATUS));
  if (!electron && GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) return kDisplayName;
  return kDisplayNameBesideElectron;
}

void ConfigureRecovery(SC_HANDLE service) {
  SC_ACTION restarts[kRestartActions];
  for (SC_ACTION& action : restarts) action = {SC_ACTION_RESTART, kRestartDelayMs};
  // Null would keep a reboot message or a command someone set earlier; empty text clears them.
  wchar_t noRebootMessage[] = L"";
  wchar_t noCommand[] = L"";
  SERVICE_FAILURE_ACTIONSW actions{};
  actions.dwResetPeriod = kFailureResetSeconds;
  actions.lpRebootMsg = noRebootMessage;
  actions.lpCommand = noCommand;
  actions.cActions = kRestartActions;
  actions.lpsaActions = restarts;
  if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &actions))
    throw std::runtime_error("No se pudo configurar el reinicio del servicio.");
  SERVICE_FAILURE_ACTIONS_FLAG flag{TRUE};
  if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag))
    throw std::runtime_error("No se pudo configurar el reinicio tras un error del servicio.");
}

// The location's service with all access, or none when there is no such service. A service of
// that name that runs another installation's program is never touched.
UniqueServiceHandle OpenOwnService(SC_HANDLE manager, const ServiceLocation& location) {
  UniqueServiceHandle service(
      OpenServiceW(manager, location.uacServiceName.c_str(), SERVICE_ALL_ACCESS));
  if (service) {
    const std::wstring program = RegisteredServiceProgram(service.get());
    if (program.empty() || !SameServicePath(program, location.serviceFolder + L"\\" + kServiceExe))
      throw std::runtime_error("El nombre del servicio pertenece a otra instalación.");
  } else if (GetLastError() != ERROR_SERVICE_DOES_NOT_EXIST) {
    throw std::runtime_error("No se pudo abrir el servicio nativo.");
  }
  return service;
}

// Reconfigures the existing service, or creates it, leaving its handle in `service`. A service
// deleted while another program still holds a handle to it stays marked for deletion (1072)
// until that handle closes; our own handle counts too, so it is let go while waiting, and the
// name is looked up again: gone, it is created anew.
void PutServiceInPlace(SC_HANDLE manager, const ServiceLocation& location,
                       UniqueServiceHandle& service, const std::wstring& commandLine,
                       const std::wstring& displayName) {
  const ULONGLONG start = GetTickCount64();
  for (;;) {
    if (service) {
      if (ChangeServiceConfigW(service.get(), SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                               SERVICE_ERROR_NORMAL, commandLine.c_str(), nullptr, nullptr, nullptr,
                               kServiceAccount, nullptr, displayName.c_str()))
        return;
      if (GetLastError() != ERROR_SERVICE_MARKED_FOR_DELETE)
        throw std::runtime_error("No se pudo actualizar el servicio nativo.");
    } else {
      service.reset(CreateServiceW(manager, location.uacServiceName.c_str(), displayName.c_str(),
                                   SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                   SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, commandLine.c_str(),
                                   nullptr, nullptr, nullptr, kServiceAccount, nullptr));
      if (service) return;
      if (GetLastError() != ERROR_SERVICE_MARKED_FOR_DELETE)
        throw std::runtime_error("No se pudo crear el servicio nativo.");
    }
    service.reset();
    if (GetTickCount64() - start >= kSettleWaitMs)
      throw std::runtime_error(
          "El servicio nativo anterior sigue marcado para borrarse: otro programa lo tiene "
          "abierto. Ciérralo y vuelve a instalar.");
    Sleep(kPollMs);
    service = OpenOwnService(manager, location);
  }
}

void StartAndWait(SC_HANDLE service) {
  if (!StartServiceW(service, 0, nullptr) && GetLastError() != ERROR_SERVICE_ALREADY_RUNNING)
    throw std::runtime_error("No se pudo arrancar el servicio nativo.");
  const ULONGLONG start = GetTickCount64();
  SERVICE_STATUS_PROCESS status{};
  DWORD lastState = 0;
  while (QueryStatus(service, status)) {
    lastState = status.dwCurrentState;
    if (lastState != SERVICE_START_PENDING || GetTickCount64() - start >= kStartWaitMs) break;
    Sleep(kPollMs);
  }
  if (lastState != SERVICE_RUNNING)
    throw std::runtime_error("El servicio nativo no quedó en marcha.");
}

void Deploy(const ServiceLocation& location, const std::wstring& stagedAgent,
            const std::wstring& stagingFolder, const ProgressSink& sink, bool newMachine,
            ServiceDeployResult& result) {
  CheckServiceLocation(location);
  const std::wstring source = FullServicePath(stagedAgent);
  const std::string agentHash = Sha256ExecutableHex(source);
  const std::string previousHash = PreviousAgentHash(location.serviceFolder);

  const UniqueServiceHandle manager(
      OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
  if (!manager) throw std::runtime_error("No se puede abrir el administrador de servicios.");
  UniqueServiceHandle service = OpenOwnService(manager.get(), location);
  // A service stuck starting whose process cannot be ended still gets every file and setting of
  // this version (a running program is parked, never overwritten), so that its next start, at
  // the latest at the next boot, runs this version whole; the run then fails with what blocks.
  std::string stuck;
  if (service) {
    bool stopped = false;
    std::string why;
    try {
      stopped = StopNativeService(service.get(), &why);
    } catch (const std::runtime_error& stillStarting) {
      stuck = stillStarting.what();
    }
    if (!stopped && stuck.empty()) {
      ReportLine(sink, kHeldPrefix + std::string("no se detuvo: ") + why);
      throw std::runtime_error("No se pudo detener el servicio nativo para actualizarlo.");
    }
  }

  if (!CreateFolderTree(location.serviceFolder))
    throw std::runtime_error("No se pudo crear la carpeta del servicio.");
  CheckServiceFolderNoRedirection(location.serviceFolder);
  ProtectServicePath(location.serviceFolder, true);
  for (const wchar_t* name : {kServiceExe, kDesktopExe})
    CopyServiceExecutable(stagingFolder, location.serviceFolder, name, sink);

  const InstallerPaths paths = ResolveInstallerPaths(location.serviceFolder);
  const std::wstring agentFolder = ParentFolderOf(paths.agentCopy);
  if (!CreateFolderTree(agentFolder))
    throw std::runtime_error("No se pudo crear la carpeta del agente protegido.");
  CheckServiceFolderNoRedirection(agentFolder);
  ProtectServicePath(agentFolder, true);
  if (!SameServicePath(source, paths.agentCopy))
    RenewProtectedCopy(source, paths.agentCopy, agentHash, sink);
  ProtectServicePath(paths.agentCopy, false);
  if (Sha256ExecutableHex(paths.agentCopy) != agentHash)
    throw std::runtime_error("La copia protegida no coincide.");

  SetProtectedCopyRules(FirewallRuleName(location), paths.agentCopy);
  ReportLine(sink,
             "cortafuegos: regla de entrada actualizada para la copia protegida, todos los "
             "perfiles");
  WriteAgentRecord(location.serviceFolder, source, paths.agentCopy, agentHash, previousHash);
  if (newMachine) PreparePreStartConfig(paths);

  const std::wstring commandLine = ServiceCommandLine(location);
  const std::wstring displayName = DisplayNameFor(manager.get(), location, paths.isTest);
  PutServiceInPlace(manager.get(), location, service, commandLine, displayName);
  ConfigureRecovery(service.get());
  if (!stuck.empty()) throw std::runtime_error(stuck);
  StartAndWait(service.get());

  result.status = kStatusRunning;
  result.deployed = true;
  result.detail = RunJumpTest(location, kJumpTestLimitMs);
  ReportLine(sink, "servicio de aviso de permisos puesto (" + result.detail + ")");
}

}  // namespace

void ReportLine(const ProgressSink& sink, const std::string& line) noexcept {
  try {
    if (sink) sink(line);
  } catch (...) {
  }
}

std::wstring RegisteredServiceProgram(SC_HANDLE service) {
  DWORD needed = 0;
  QueryServiceConfigW(service, nullptr, 0, &needed);
  if (needed == 0 || needed > kServiceConfigLimit) return {};
  std::vector<std::uint64_t> buffer((needed + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  if (!QueryServiceConfigW(service, config, needed, &needed)) return {};
  // CommandLineToArgvW answers an empty line with this program's own path.
  if (config->lpBinaryPathName == nullptr || config->lpBinaryPathName[0] == L'\0') return {};
  int count = 0;
  const UniqueLocal<LPWSTR*> arguments(CommandLineToArgvW(config->lpBinaryPathName, &count));
  if (!arguments || count < 1) return {};
  return arguments.get()[0];
}

bool StopNativeService(SC_HANDLE service, std::string* why) {
  const auto fail = [why](std::string reason) {
    if (why != nullptr) *why = std::move(reason);
    return false;
  };
  const auto failedCall = [&fail](const char* what) {
    return fail(std::string(what) + " (error " + std::to_string(GetLastError()) + ")");
  };
  SERVICE_STATUS_PROCESS status{};
  UniqueHandle process;
  // A service that its recovery actions are restarting is START_PENDING and refuses the stop
  // (1061) until it runs: it is given the time a start may take, then the stop is asked again.
  const ULONGLONG settleStart = GetTickCount64();
  for (;;) {
    if (!QueryStatus(service, status)) return failedCall("no se pudo consultar su estado");
    if (status.dwCurrentState == SERVICE_STOPPED) return true;
    process.reset();
    if (status.dwProcessId != 0) process.reset(OpenProcess(SYNCHRONIZE, FALSE, status.dwProcessId));
    if (status.dwCurrentState == SERVICE_STOP_PENDING) break;
    if (status.dwCurrentState != SERVICE_START_PENDING) {
      SERVICE_STATUS answer{};
      if (ControlService(service, SERVICE_CONTROL_STOP, &answer)) break;
      const DWORD error = GetLastError();
      if (error == ERROR_SERVICE_NOT_ACTIVE) break;
      if (error != ERROR_SERVICE_CANNOT_ACCEPT_CTRL)
        return failedCall("no admitió la orden de detenerse");
    }
    if (GetTickCount64() - settleStart >= kSettleWaitMs) {
      // Still starting after the time a start may take: it hangs. Its process is ended when it
      // runs the service's own program, as the service manager itself would end it; then the
      // manager marks the service stopped. Anything else is not this installer's to end.
      if (status.dwCurrentState != SERVICE_START_PENDING ||
          !EndHungServiceProcess(service, status.dwProcessId, process))
        throw std::runtime_error("El servicio nativo sigue arrancando y no admite que se detenga.");
      break;
    }
    Sleep(kPollMs);
  }
  const ULONGLONG start = GetTickCount64();
  ULONGLONG progressAt = start;
  DWORD state = 0;
  DWORD checkPoint = 0;
  for (;;) {
    if (!QueryStatus(service, status)) return failedCall("no se pudo consultar su estado");
    if (status.dwCurrentState == SERVICE_STOPPED) {
      if (!process || WaitForSingleObject(process.get(), kStopProcessWaitMs) == WAIT_OBJECT_0)
        return true;
      return fail("se dio por detenido, pero su proceso sigue en marcha tras " +
                  std::to_string(kStopProcessWaitMs / 1000) + " s");
    }
    const ULONGLONG now = GetTickCount64();
    if (status.dwCurrentState != state || status.dwCheckPoint != checkPoint) {
      state = status.dwCurrentState;
      checkPoint = status.dwCheckPoint;
      progressAt = now;
    }
    const ULONGLONG allowed = std::max<ULONGLONG>(
        kStopWaitMs, status.dwCurrentState == SERVICE_STOP_PENDING ? status.dwWaitHint : 0);
    if (now - progressAt >= allowed || now - start >= kStopWaitLimitMs)
      return fail("sigue " + StateName(status.dwCurrentState) + " (paso " +
                  std::to_string(status.dwCheckPoint) + ") tras " +
                  std::to_string((now - start) / 1000) + " s de espera");
    Sleep(kPollMs);
  }
}

ServiceDeployResult DeployNativeService(const ServiceLocation& location,
                                        const std::wstring& stagedAgent,
                                        const std::wstring& stagingFolder, ProgressSink sink,
                                        bool newMachine) {
  ServiceDeployResult result;
  result.elevated = IsProcessElevated(GetCurrentProcessId());
  if (!result.elevated) {
    result.status = kStatusNotElevated;
    sink = nullptr;
    return result;
  }
  try {
    Deploy(location, stagedAgent, stagingFolder, sink, newMachine, result);
  } catch (const std::exception& failure) {
    result.status = kStatusRedo;
    result.detail = failure.what();
    ReportLine(sink, std::string("servicio de aviso de permisos: ") + failure.what());
  }
  sink = nullptr;
  return result;
}

}  // namespace tavelora
