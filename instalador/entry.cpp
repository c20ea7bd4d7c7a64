#include "instalador/entry.h"

#include <objbase.h>

#include <exception>
#include <stdexcept>
#include <string>

#include "comun/errores.h"
#include "comun/install_log.h"
#include "instalador/progress_window.h"
#include "instalador/session_end_block.h"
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

bool AskYesNo(const wchar_t* text) {
  return MessageBoxW(nullptr, text, kCaption, MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2) == IDYES;
}

int Run(Ventana& ventana, int argumentCount, const wchar_t* const* arguments) {
  ParseInstallOptionsInto(ventana, argumentCount, arguments);
  const ServiceLocation location = ResolveServiceLocation(ventana.testFolder);
  const InstallerPaths paths = ResolveInstallerPaths(location.serviceFolder);
  if (ventana.logPath.empty()) ventana.logPath = paths.installFolder + L"\\instalacion10.log";
  ventana.ownExecutablePath = OwnExecutablePath();

  // The title also tells Windows, when the session would end, why it must wait.
  ventana.title = ventana.uninstall ? L"Quitando Tavelora" : L"Instalando Tavelora";
  if (ventana.silent) return RunSilent(ventana);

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
  return RunProgressWindow(ventana, &Trabajar);
}

}  // namespace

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
  try {
    return Run(ventana, argumentCount, arguments);
  } catch (const InstalacionOcupada10& busy) {
    return ReportFailure(ventana, busy.what(), true);
  } catch (const std::exception& failure) {
    return ReportFailure(ventana, failure.what(), false);
  } catch (...) {
    return ReportFailure(ventana, "", false);
  }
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
