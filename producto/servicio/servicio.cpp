#include "producto/servicio/servicio.h"

#include <windows.h>
#include <sddl.h>

#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/manejadores.h"
#include "base/text.h"
#include "producto/comun/comportamiento.h"
#include "producto/comun/registro.h"
#include "producto/comun/rutas.h"
#include "producto/comun/version_propia.h"
#include "producto/servicio/reanudar.h"
#include "producto/servicio/salto.h"

namespace tavelora::producto {

namespace {

constexpr wchar_t kServiceLog[] = L"\\servicio.log";
// SYSTEM and Administrators own the pipe; signed-in users may talk to the service.
constexpr wchar_t kPipeSddl[] = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;AU)";
constexpr DWORD kPipeBufferBytes = 4096;
// How often the service looks for a resume request from the installer.
constexpr DWORD kResumePollMs = 250;
constexpr DWORD kStartWaitHintMs = 3000;
// A service told to stay start-pending gives up after this, so no test leaves it behind forever.
constexpr DWORD kStuckStartLimitMs = 120000;

[[noreturn]] void BadArguments() {
  throw std::runtime_error("Argumentos del servicio no validos.");
}

std::string Narrow(const std::wstring& text) {
  return Utf16ToUtf8(text);
}

class Service;
// The Service Control Manager calls ServiceMain without a context: this is how it finds ours.
Service* runningService = nullptr;

class Service {
 public:
  Service(ServiceOptions options, std::wstring folder, Comportamiento behaviour)
      : options_(std::move(options)),
        folder_(std::move(folder)),
        logPath_(folder_ + kServiceLog),
        behaviour_(std::move(behaviour)) {}

  void Log(const std::string& message) const { AppendLogLine(logPath_, "servicio: " + message); }

  void Main() {
    // The events exist before the handler can be called.
    stop_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    jump_.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    status_ = RegisterServiceCtrlHandlerExW(options_.name.c_str(), &Service::Handler, this);
    if (status_ == nullptr) {
      Log("no se pudo registrar el control del servicio (error " +
          Narrow(DecimalText(GetLastError())) + ")");
      return;
    }
    Report(SERVICE_START_PENDING, NO_ERROR, kStartWaitHintMs);
    UniqueHandle pipe = CreatePipe();
    if (!stop_ || !jump_ || !pipe) {
      Log("no se pudo abrir la tubería " + Narrow(options_.pipe) + " (error " +
          Narrow(DecimalText(GetLastError())) + ")");
      Report(SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR);
      return;
    }
    std::thread listener([this, &pipe] { Listen(pipe.get()); });

    if (behaviour_.On("quedaIniciando")) {
      Log("se queda iniciando (comportamiento de prueba)");
      Report(SERVICE_START_PENDING, NO_ERROR, kStuckStartLimitMs);
      WaitForSingleObject(stop_.get(), kStuckStartLimitMs);
    } else {
      Report(SERVICE_RUNNING);
      Log("en marcha como " + Narrow(options_.name) + ", versión " + OwnFileVersion());
      Work();
    }
    SetEvent(stop_.get());
    listener.join();
    Log("detenido");
    Report(SERVICE_STOPPED);
  }

  static void WINAPI ServiceMain(DWORD, LPWSTR*) { runningService->Main(); }

 private:
  static DWORD WINAPI Handler(DWORD control, DWORD, void*, void* context) {
    auto* self = static_cast<Service*>(context);
    switch (control) {
      case SERVICE_CONTROL_STOP:
      case SERVICE_CONTROL_SHUTDOWN:
        self->Report(SERVICE_STOP_PENDING, NO_ERROR, kStartWaitHintMs);
        SetEvent(self->stop_.get());
        return NO_ERROR;
      case kJumpTestControl:
        SetEvent(self->jump_.get());
        return NO_ERROR;
      case SERVICE_CONTROL_INTERROGATE:
        return NO_ERROR;
      default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
  }

  void Report(DWORD state, DWORD exitCode = NO_ERROR, DWORD waitHint = 0) {
    std::lock_guard<std::mutex> guard(statusMutex_);
    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted = state == SERVICE_STOPPED || state == SERVICE_STOP_PENDING
                                    ? 0
                                    : SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
    status.dwWin32ExitCode = exitCode;
    status.dwServiceSpecificExitCode = exitCode == ERROR_SERVICE_SPECIFIC_ERROR ? 1 : 0;
    status.dwCheckPoint =
        state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING ? ++checkPoint_ : 0;
    status.dwWaitHint = waitHint;
    SetServiceStatus(status_, &status);
  }

  // The first instance only: a pipe of that name made by anyone else beforehand is refused.
  UniqueHandle CreatePipe() const {
    UniqueSecurityDescriptor descriptor;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kPipeSddl, SDDL_REVISION_1,
                                                              descriptor.put(), nullptr))
      return {};
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.get(), FALSE};
    return UniqueHandle(CreateNamedPipeW(
        options_.pipe.c_str(),
        PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
        kPipeBufferBytes, kPipeBufferBytes, 0, &attributes));
  }

  // Accepts each client and lets it go again: being there is the answer.
  void Listen(HANDLE pipe) {
    UniqueHandle connected(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!connected) return;
    for (;;) {
      OVERLAPPED overlapped{};
      overlapped.hEvent = connected.get();
      ResetEvent(connected.get());
      if (!ConnectNamedPipe(pipe, &overlapped)) {
        const DWORD error = GetLastError();
        if (error == ERROR_IO_PENDING) {
          const HANDLE waits[] = {stop_.get(), connected.get()};
          if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0) {
            CancelIoEx(pipe, &overlapped);
            DWORD ignored = 0;
            GetOverlappedResult(pipe, &overlapped, &ignored, TRUE);
            return;
          }
        } else if (error != ERROR_PIPE_CONNECTED) {
          Log("la tubería dejó de escuchar (error " + Narrow(DecimalText(error)) + ")");
          return;
        }
      }
      DisconnectNamedPipe(pipe);
      if (WaitForSingleObject(stop_.get(), 0) == WAIT_OBJECT_0) return;
    }
  }

  void Work() {
    const bool opensAgents = !behaviour_.On("noAbreAgentes");
    if (!opensAgents) Log("no abre agentes (comportamiento de prueba)");
    ResumeWatcher resume(AgentPlaceFor(folder_),
                         [this](const std::string& line) { AppendLogLine(logPath_, line); });
    const HANDLE waits[] = {stop_.get(), jump_.get()};
    for (;;) {
      if (opensAgents) resume.Look();
      const DWORD wait = WaitForMultipleObjects(2, waits, FALSE, kResumePollMs);
      if (wait == WAIT_OBJECT_0) return;
      if (wait == WAIT_OBJECT_0 + 1) JumpTest();
    }
  }

  void JumpTest() const {
    if (behaviour_.On("sinSalto")) {
      Log("no hace la prueba del salto (comportamiento de prueba)");
      return;
    }
    try {
      WriteJumpTestAnswer(folder_, "salto correcto: " + Narrow(options_.name) + " " +
                                       OwnFileVersion() + ", PID " +
                                       Narrow(DecimalText(GetCurrentProcessId())));
      Log("prueba del salto hecha");
    } catch (const std::exception& e) {
      Log(e.what());
    }
  }

  ServiceOptions options_;
  std::wstring folder_;
  std::wstring logPath_;
  Comportamiento behaviour_;
  SERVICE_STATUS_HANDLE status_ = nullptr;
  std::mutex statusMutex_;
  DWORD checkPoint_ = 0;
  UniqueHandle stop_;
  UniqueHandle jump_;
};

}  // namespace

ServiceOptions ParseServiceOptions(const std::vector<std::wstring>& arguments) {
  ServiceOptions options;
  if (arguments.size() != 4) BadArguments();
  for (std::size_t i = 0; i < arguments.size(); i += 2) {
    std::wstring* target = arguments[i] == L"--nombre"    ? &options.name
                           : arguments[i] == L"--tuberia" ? &options.pipe
                                                          : nullptr;
    if (target == nullptr || !target->empty() || arguments[i + 1].empty()) BadArguments();
    *target = arguments[i + 1];
  }
  return options;
}

int RunService() {
  std::wstring logPath;
  try {
    const std::wstring folder = FolderOf(OwnImagePath());
    logPath = folder + kServiceLog;
    Comportamiento behaviour(folder, {"quedaIniciando", "sinSalto", "noAbreAgentes"},
                             CommandLineArguments());
    ServiceOptions options = ParseServiceOptions(behaviour.OtherArguments());
    std::wstring name = options.name;
    Service service(std::move(options), folder, std::move(behaviour));
    runningService = &service;
    SERVICE_TABLE_ENTRYW table[] = {{name.data(), &Service::ServiceMain}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherW(table)) {
      service.Log("solo arranca como servicio de Windows (error " +
                  Narrow(DecimalText(GetLastError())) + ")");
      return 1;
    }
    return 0;
  } catch (const std::exception& e) {
    if (!logPath.empty()) AppendLogLine(logPath, std::string("servicio: no arranca: ") + e.what());
    return 2;
  }
}

}  // namespace tavelora::producto
