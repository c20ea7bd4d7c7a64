/*
 * Runs the agent process. RunAgent finds the executable and builds an Agent whose switches and
 * single mode come from the command line and comportamiento.json. Run publishes the state events,
 * creates the window, then pumps messages while waiting for the close event, calling Poll about
 * every 100 ms. Poll rereads the switches, updates the busy event, and sets or clears the reserved
 * event by whether the maintenance lock named after this executable's path exists. A start-up
 * failure ends in one log line and exit code 2.
 */
#include "producto/agente/agente.h"

#include <array>
#include <stdexcept>
#include <string>

#include "base/manejadores.h"
#include "base/text.h"
#include "producto/agente/eventos.h"
#include "producto/agente/ventana.h"
#include "producto/comun/comportamiento.h"
#include "producto/comun/huella.h"
#include "producto/comun/registro.h"
#include "producto/comun/rutas.h"

namespace tavelora::producto {

namespace {

constexpr wchar_t kAgentLog[] = L"\\agente.log";
// How often the maintenance lock and the switches are looked at: well inside the installer's
// 4 seconds for the reservation.
constexpr ULONGLONG kPollMs = 100;

// The modes the installer and the autostart task start the agent with, and the viewer.
constexpr std::array<const wchar_t*, 5> kModes = {L"--inicio-windows", L"--cuenta-estandar",
                                                  L"--pre-inicio", L"--prueba-instalador10",
                                                  L"--visor"};
constexpr wchar_t kViewerMode[] = L"--visor";

// Allows at most one argument, and only one from kModes; none gives an empty mode. {"--visor"}
// gives "--visor"; {"--visor", "--pre-inicio"} throws on the second, as does any unknown text.
std::wstring ModeOf(const std::vector<std::wstring>& arguments) {
  std::wstring mode;
  for (const std::wstring& argument : arguments) {
    bool known = false;
    for (const wchar_t* candidate : kModes) known = known || argument == candidate;
    if (!known || !mode.empty())
      throw std::runtime_error("Argumento no valido: " + Utf16ToUtf8(argument));
    mode = argument;
  }
  return mode;
}

class Agent {
 public:
  // Members are initialised in declaration order, and this list relies on it: behaviour_ needs
  // image_, and mode_ reads the arguments behaviour_ kept after taking out its "--comportamiento"
  // pairs. Any of these may throw, and RunAgent logs it.
  Agent(std::wstring image, std::wstring logPath)
      : image_(std::move(image)),
        logPath_(std::move(logPath)),
        prefix_("agente " + Utf16ToUtf8(DecimalText(GetCurrentProcessId())) + ": "),
        behaviour_(FolderOf(image_),
                   {"ocupado", "nuncaListo", "nuncaReserva", "ignoraCerrar", "sinEventoOcupado",
                    "ventanaMuda"},
                   CommandLineArguments()),
        mode_(ModeOf(behaviour_.OtherArguments())),
        lockName_(MaintenanceLockNameFor(image_)) {}

  int Run(HINSTANCE instance) {
    Log("iniciado " + (mode_.empty() ? std::string("sin modo") : Utf16ToUtf8(mode_)));
    // Without this event the busy state is not published at all; when it is published, it starts
    // signalled if "ocupado" is on.
    if (!behaviour_.On("sinEventoOcupado"))
      busyEvent_ = PublishAgentEvent(L"ocupado", kStateEventSddl, behaviour_.On("ocupado"));
    UniqueHandle ready = PublishAgentEvent(L"listo", kStateEventSddl, false);
    UniqueHandle viewer = PublishAgentEvent(L"visor", kStateEventSddl, mode_ == kViewerMode);
    reserved_ = PublishAgentEvent(L"reservado", kStateEventSddl, false);
    UniqueHandle close = PublishAgentEvent(L"cerrar", kCloseEventSddl, false);
    AnswerShowRequests(!behaviour_.On("ventanaMuda"));
    HWND window = CreateAgentWindow(instance);

    if (!behaviour_.On("nuncaListo")) {
      SetEvent(ready.get());
      Log("listo");
    }
    // An agent told to ignore the close request simply never waits for it.
    const bool hearsClose = !behaviour_.On("ignoraCerrar");
    HANDLE closeHandle = close.get();
    ULONGLONG nextPoll = 0;
    for (;;) {
      // The timeout wakes the loop about every 100 ms even with no messages. With a count of 0 the
      // wait ends only on input or timeout, so the loop never ends.
      const DWORD wait = MsgWaitForMultipleObjects(hearsClose ? 1 : 0, &closeHandle, FALSE,
                                                   static_cast<DWORD>(kPollMs), QS_ALLINPUT);
      if (hearsClose && wait == WAIT_OBJECT_0) break;
      MSG message;
      while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
      }
      // Messages can wake the loop far more often than the timeout, so Poll is gated by time;
      // nextPoll starts at 0, so the first pass polls at once.
      if (GetTickCount64() >= nextPoll) {
        Poll();
        nextPoll = GetTickCount64() + kPollMs;
      }
    }
    Log("cerrado a petición");
    DestroyWindow(window);
    maintenanceLock_.reset();
    return 0;
  }

  void Log(const std::string& message) const { AppendLogLine(logPath_, prefix_ + message); }

 private:
  void Poll() {
    try {
      if (behaviour_.Refresh()) {
        AnswerShowRequests(!behaviour_.On("ventanaMuda"));
        if (busyEvent_) {
          if (behaviour_.On("ocupado"))
            SetEvent(busyEvent_.get());
          else
            ResetEvent(busyEvent_.get());
        }
      }
    } catch (const std::exception& e) {
      // The error is logged and swallowed, so a broken file does not stop the agent, and the lock
      // check below still runs.
      Log(e.what());
    }
    // The lock lives while any handle to it is open, ours included: close ours before looking,
    // so that a finished maintenance can vanish and a second installer run is not kept out.
    maintenanceLock_.reset();
    maintenanceLock_.reset(OpenEventW(SYNCHRONIZE, FALSE, lockName_.c_str()));
    if (maintenanceLock_) {
      // Reserves once per maintenance, and only when not busy. An agent that turns busy after
      // reserving stays reserved until the lock disappears.
      if (!restReserved_ && !behaviour_.On("ocupado") && !behaviour_.On("nuncaReserva")) {
        SetEvent(reserved_.get());
        restReserved_ = true;
        Log("reposo reservado para el mantenimiento");
      }
    } else if (restReserved_) {
      ResetEvent(reserved_.get());
      restReserved_ = false;
      Log("mantenimiento terminado");
    }
  }

  std::wstring image_;
  std::wstring logPath_;
  std::string prefix_;
  Comportamiento behaviour_;
  std::wstring mode_;
  std::wstring lockName_;
  UniqueHandle busyEvent_;
  UniqueHandle reserved_;
  UniqueHandle maintenanceLock_;
  // True from setting the reserved event until the lock is gone, so each change is logged once.
  bool restReserved_ = false;
};

}  // namespace

int RunAgent(HINSTANCE instance) {
  std::wstring logPath;
  try {
    const std::wstring image = OwnImagePath();
    logPath = FolderOf(image) + kAgentLog;
    Agent agent(image, logPath);
    return agent.Run(instance);
  } catch (const std::exception& e) {
    // If OwnImagePath fails there is no folder to log into, and only the exit code is left.
    if (!logPath.empty())
      AppendLogLine(logPath, "agente " + Utf16ToUtf8(DecimalText(GetCurrentProcessId())) +
                                 ": no arranca: " + e.what());
    return 2;
  }
}

}  // namespace tavelora::producto
