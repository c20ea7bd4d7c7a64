// Deploys or removes the service of a location from the command line, as the installer would, so
// that a script can run it in a prefix of its own (the default location's fixed names) and under
// the stand-in launcher.
//   desplegar_servicio desplegar <staged agent> <staging folder> [<test folder>]
//   desplegar_servicio quitar [<test folder>]
// Prints every reported line, then "estado=", "desplegado=" and "detalle=" for a deployment;
// exit code 0 when deployed (or removed), 1 otherwise.

#include <windows.h>

#include <cstdio>
#include <string>

#include "base/text.h"
#include "comun/install_options.h"
#include "servicio/service_deployment.h"
#include "servicio/service_removal.h"

int wmain(int cuantos, wchar_t** argumentos) {
  using namespace tavelora;
  SetConsoleOutputCP(CP_UTF8);
  const std::wstring orden = cuantos > 1 ? argumentos[1] : L"";
  auto escribir = [](const std::string& linea) { std::printf("%s\n", linea.c_str()); };
  try {
    if (orden == L"desplegar" && (cuantos == 4 || cuantos == 5)) {
      const ServiceLocation ubicacion = ResolveServiceLocation(cuantos == 5 ? argumentos[4] : L"");
      const ServiceDeployResult resultado =
          DeployNativeService(ubicacion, argumentos[2], argumentos[3], escribir, false);
      escribir("estado=" + resultado.status);
      escribir(std::string("desplegado=") + (resultado.deployed ? "si" : "no"));
      escribir("detalle=" + resultado.detail);
      return resultado.deployed ? 0 : 1;
    }
    if (orden == L"quitar" && (cuantos == 2 || cuantos == 3)) {
      const ServiceLocation ubicacion = ResolveServiceLocation(cuantos == 3 ? argumentos[2] : L"");
      return RemoveNativeService(ubicacion, escribir) ? 0 : 1;
    }
  } catch (const std::exception& fallo) {
    escribir(std::string("fallo: ") + fallo.what());
    return 1;
  }
  escribir("argumentos no validos");
  return 2;
}
