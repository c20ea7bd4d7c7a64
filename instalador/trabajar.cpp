// The worker thread of the progress window: the engine's half of an interactive run.

#include <objbase.h>

#include <exception>
#include <string>

#include "base/errores.h"
#include "instalador/progress_window.h"
#include "motor/run_installation.h"
#include "paquete/package.h"

namespace tavelora {

void Trabajar(Ventana& ventana) {
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  try {
    // Reading the package is the time the first step of the bar covers.
    const PackageContents package =
        ventana.uninstall ? PackageContents{} : LoadEmbeddedPackage(ventana.instance);
    RunInstallation(ventana, package, ventana.ownExecutablePath, ventana.ownExecutableFile.get(),
                    [&ventana](const std::string& line) { ReportWorkerLine(ventana, line); });
    ventana.succeeded = true;
    if (!ventana.uninstall)
      ventana.agentShown = BringAgentForward(
          ResolveInstallerPaths(ResolveServiceLocation(ventana.testFolder).serviceFolder)
              .agentCopy);
  } catch (const InstalacionOcupada10& busy) {
    RecordWorkerFailure(ventana, busy.what(), true);
  } catch (const std::exception& failure) {
    RecordWorkerFailure(ventana, failure.what(), false);
  } catch (...) {
    RecordWorkerFailure(ventana, "", false);
  }
  if (SUCCEEDED(com)) CoUninitialize();
  PostMessageW(ventana.window, kWorkerFinished, 0, 0);
}

}  // namespace tavelora
