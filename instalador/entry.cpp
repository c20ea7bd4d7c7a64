#include "instalador/entry.h"

#include <objbase.h>

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/errores.h"
#include "base/text.h"
#include "comun/event_log.h"
#include "comun/install_log.h"
#include "comun/installation_account.h"
#include "instalador/progress_window.h"
#include "instalador/session_end_block.h"
#include "arranque/token_queries.h"
#include "motor/electron_give_back.h"
#include "motor/exe_version.h"
#include "motor/run_installation.h"
#include "paquete/package.h"

namespace tavelora {

namespace {

constexpr wchar_t kCaption[] = L"Tavelora";

// COM for the engine's thread, as a single-threaded apartment, released on every path.
class ComApartment {
 public:
  ComApartment() { (void)CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); }
  ~ComApartment() { CoUninitialize(); }
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;
};

int RunSilent(Ventana& ventana) {
  // An uninstall never reads the package: a damaged package cannot stop it.
  const PackageContents package =
      ventana.uninstall ? PackageContents{} : LoadEmbeddedPackage(ventana.instance);
  const ComApartment apartment;
  // No window of its own to answer Windows' end-of-session question: a hidden one does.
  const SessionEndBlock block(ventana.title);
  const InstallOptions& options = ventana;
  return RunInstallation(options, package, ventana.ownExecutablePath,
                         ventana.ownExecutableFile.get(),
                         [&options](const std::string& line) { AppendLogLine(options, line); });
}

// The outermost report of a failure. It must not fail itself: a log that cannot be written
// (a redirected log path, say) still leaves the box and the exit code.
int ReportFailure(const Ventana& ventana, const std::string& message, bool busy) noexcept {
  try {
    AppendLogLine(ventana, message);
  } catch (...) {
  }
  if (!ventana.silent) {
    try {
      MessageBoxW(nullptr, DisplayText(message).c_str(), kCaption,
                  (busy ? MB_ICONINFORMATION : MB_ICONERROR) | MB_SETFOREGROUND);
    } catch (...) {
      MessageBoxW(nullptr, L"", kCaption,
                  (busy ? MB_ICONINFORMATION : MB_ICONERROR) | MB_SETFOREGROUND);
    }
  }
  return busy ? 170 : 1;
}

// What the Application log hears of a run: once the run begins its work, its start; whatever
// ends it, its end, with the same source and version.
class RunEvents {
 public:
  void Start(const ServiceLocation& location, const InstallOptions& options) noexcept {
    try {
      location_ = location;
      prefix_ = L"Tavelora";
      try {
        prefix_ += L" " + Utf8ToUtf16(VersionText(ReadExeVersion(options.ownExecutablePath)));
      } catch (const std::exception&) {
        // A version that cannot be read leaves the events without it, never without the event.
      }
      prefix_ += L": ";
      work_ = options.uninstall ? L"desinstalaci\u00f3n"
              : options.update  ? L"actualizaci\u00f3n"
                                : L"instalaci\u00f3n";
      ReportRunEvent(*location_, RunEvent::started, prefix_ + L"empieza la " + work_ + L".");
    } catch (...) {
      location_.reset();
    }
  }

  // The code is the run's exit code; the message, the failure's text as the user saw it.
  void End(int code, const std::wstring& message) noexcept {
    if (!location_) return;
    try {
      const std::wstring codeText = L" (c\u00f3digo " + std::to_wstring(code) + L")";
      if (code == 0)
        ReportRunEvent(*location_, RunEvent::succeeded,
                       prefix_ + L"la " + work_ + L" termin\u00f3 bien" + codeText + L".");
      else if (code == 170)
        ReportRunEvent(*location_, RunEvent::refused,
                       prefix_ + L"la " + work_ + L" no se hizo" + codeText + L": " + message);
      else
        ReportRunEvent(*location_, RunEvent::failed,
                       prefix_ + L"la " + work_ + L" fall\u00f3" + codeText + L": " + message);
    } catch (...) {
    }
  }

 private:
  std::optional<ServiceLocation> location_;
  std::wstring prefix_;
  std::wstring work_;
};

// The failure's text for the event; a message that is not UTF-8 is shown as the box shows it.
std::wstring EventMessage(const std::string& message) noexcept {
  try {
    return DisplayText(message);
  } catch (...) {
    return {};
  }
}

bool AskYesNo(const wchar_t* text) {
  return MessageBoxW(nullptr, text, kCaption, MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2) == IDYES;
}

int Run(Ventana& ventana, int argumentCount, const wchar_t* const* arguments, RunEvents& events) {
  ParseInstallOptionsInto(ventana, argumentCount, arguments);
  const ServiceLocation location = ResolveServiceLocation(ventana.testFolder);
  const InstallerPaths paths = ResolveInstallerPaths(location.serviceFolder);
  if (ventana.logPath.empty()) {
    ventana.logPath = paths.installFolder + L"\\instalacion10.log";
    ventana.keptLogPath = KeptLogPath(paths);
  }
  ventana.ownExecutablePath = OwnExecutablePath();
  if (ventana.giveBackElectron) {
    ventana.silent = true;
    if (!IsProcessElevated(GetCurrentProcessId()))
      throw std::runtime_error("La instalación necesita permisos de administrador.");
    const ComApartment apartment;
    // At boot nobody reads a box: the log alone says what happened, and a log that cannot be
    // written never stops the give-back.
    GiveBackElectronAtBoot(location, paths, [&ventana](const std::string& line) {
      try {
        AppendLogLine(ventana, line);
      } catch (...) {
      }
    });
    return 0;
  }
  // Only an install copies the installer; an uninstall started from the installed copy must be
  // able to set that copy aside under a name of its own for the restart, which a held file
  // without delete sharing would forbid.
  if (!ventana.uninstall) ventana.ownExecutableFile = OpenOwnExecutable(ventana.ownExecutablePath);

  // The title also tells Windows, when the session would end, why it must wait.
  ventana.title = ventana.uninstall ? L"Quitando Tavelora" : L"Instalando Tavelora";
  // Session 0 has no desktop anyone sees: a tool or script that runs the installer there (the
  // Uninstall entry's command, say) would wait for an answer until it gives up and ends it.
  if (!ventana.silent && RunsInSessionZero()) {
    ventana.silent = true;
    AppendLogLine(ventana,
                  std::string(ventana.uninstall ? "desinstalación: " : "instalación: ") +
                      "en la sesión 0 nadie puede responder; sigue como con --silencioso.");
  }
  if (ventana.silent) {
    events.Start(location, ventana);
    return RunSilent(ventana);
  }

  if (ventana.uninstall) {
    if (!ConfirmUninstall(ventana)) return 0;
    ventana.steps = kUninstallSteps;
    ventana.stepCount = std::size(kUninstallSteps);
    ventana.subtitle = L"Tarda unos segundos.";
  } else {
    ventana.subtitle = GetFileAttributesW(paths.agentCopy.c_str()) == INVALID_FILE_ATTRIBUTES
                           ? L"Solo la primera vez: tarda unos segundos."
                           : L"Tarda unos segundos.";
  }
  events.Start(location, ventana);
  const int code = RunProgressWindow(ventana, &Trabajar);
  // The window reported its failure itself; the event gets the text its box showed.
  events.End(code, ventana.message);
  events = RunEvents{};
  return code;
}

}  // namespace

UniqueHandle OpenOwnExecutable(const std::wstring& path) {
  // Neither write nor delete access is shared: while it is held, the file can be neither
  // renamed, nor deleted, nor overwritten, so the program at this path stays the one running.
  return UniqueHandle(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

bool ConfirmUninstall(InstallOptions& options) {
  if (!AskYesNo(L"\u00bfQuitar Tavelora de este equipo?")) return false;
  if (!options.wipeIdentity) {
    options.wipeIdentity = AskYesNo(
        L"\u00bfBorrar tambi\u00e9n el ID y los datos de Tavelora?\n\n"
        L"Se borran el ID y la contrase\u00f1a de este equipo y, en cada cuenta de Windows, el "
        L"nombre, los recientes y las contrase\u00f1as guardadas.\n\n"
        L"Si dices que no, al volver a instalar Tavelora todo seguir\u00e1 como estaba.");
  }
  return true;
}

int RunInstaller(Ventana& ventana, int argumentCount, const wchar_t* const* arguments) {
  RunEvents events;
  int code = 0;
  std::string message;
  try {
    code = Run(ventana, argumentCount, arguments, events);
  } catch (const InstalacionOcupada10& busy) {
    message = busy.what();
    code = ReportFailure(ventana, message, true);
  } catch (const std::exception& failure) {
    message = failure.what();
    code = ReportFailure(ventana, message, false);
  } catch (...) {
    code = ReportFailure(ventana, "", false);
  }
  events.End(code, EventMessage(message));
  return code;
}

void ReleaseWindowResources(Ventana& ventana) noexcept {
  if (ventana.titleFont != nullptr) DeleteObject(ventana.titleFont);
  if (ventana.textFont != nullptr) DeleteObject(ventana.textFont);
  if (ventana.icon != nullptr) DestroyIcon(ventana.icon);
  ventana.titleFont = nullptr;
  ventana.textFont = nullptr;
  ventana.icon = nullptr;
}

}  // namespace tavelora
