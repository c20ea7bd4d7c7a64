// A second installer run in miniature: takes the maintenance lock of an installation the way the
// engine does and writes the outcome ("tomado" or the failure's message) to a file.
//   tomar_cerrojo <agentCopy> <resultFile> [<eventName>]
// With an event name it keeps the lock until a test signals that event.
// Exit codes: 0 taken, 170 busy, 1 any other failure, 2 bad arguments.

#include <windows.h>

#include <fstream>
#include <string>

#include "base/errores.h"
#include "base/manejadores.h"
#include "motor/maintenance_lock.h"

namespace {

void Escribir(const wchar_t* ruta, const std::string& texto) {
  std::ofstream(ruta, std::ios::binary) << texto;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3 && argc != 4) return 2;
  try {
    const tavelora::MaintenanceLock cerrojo = tavelora::AcquireMaintenanceLock(argv[1]);
    Escribir(argv[2], "tomado");
    if (argc == 4) {
      tavelora::UniqueHandle soltar(OpenEventW(SYNCHRONIZE, FALSE, argv[3]));
      if (!soltar || WaitForSingleObject(soltar.get(), 60000) != WAIT_OBJECT_0) return 1;
    }
    return 0;
  } catch (const tavelora::InstalacionOcupada10& e) {
    Escribir(argv[2], e.what());
    return 170;
  } catch (const std::exception& e) {
    Escribir(argv[2], e.what());
    return 1;
  }
}
