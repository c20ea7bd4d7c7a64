#include "servicio/service_removal.h"

#include <windows.h>

#include <stdexcept>
#include <string>

#include "arranque/token_queries.h"
#include "base/manejadores.h"
#include "cortafuegos/firewall_rules.h"
#include "servicio/service_control.h"
#include "servicio/service_deployment.h"
#include "servicio/service_location.h"
#include "servicio/service_paths.h"

namespace tavelora {

namespace {

constexpr wchar_t kServiceExe[] = L"\\TaveloraNativoServicio.exe";

void Remove(const ServiceLocation& location, const ProgressSink& sink) {
  CheckServiceLocation(location);
  const UniqueServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) throw std::runtime_error("No se puede abrir el administrador de servicios.");
  UniqueServiceHandle service(OpenServiceW(
      manager.get(), location.uacServiceName.c_str(),
      DELETE | SERVICE_STOP | SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG | SERVICE_CHANGE_CONFIG));
  if (service) {
    const std::wstring program = RegisteredServiceProgram(service.get());
    if (program.empty() || !SameServicePath(program, location.serviceFolder + kServiceExe))
      throw std::runtime_error("Se rehúsa quitar un servicio de otra instalación.");
    std::string why;
    if (!StopNativeService(service.get(), &why)) {
      ReportLine(sink, "servicio de aviso de permisos: no se detuvo: " + why);
      throw std::runtime_error("No se pudo quitar el servicio nativo.");
    }
    // Already marked for deletion (another program still holds a handle): it goes when that
    // handle closes, and nothing runs it any more.
    if (!DeleteService(service.get()) && GetLastError() != ERROR_SERVICE_MARKED_FOR_DELETE)
      throw std::runtime_error("No se pudo quitar el servicio nativo.");
    service.reset();
  } else if (GetLastError() != ERROR_SERVICE_DOES_NOT_EXIST) {
    throw std::runtime_error("No se pudo abrir el servicio nativo para quitarlo.");
  }
  RemoveProtectedCopyRules(FirewallRuleName(location));
}

}  // namespace

bool RemoveNativeService(const ServiceLocation& location, ProgressSink sink) {
  bool removed = false;
  if (!IsProcessElevated(GetCurrentProcessId())) {
    ReportLine(sink, "Abre Tavelora como administrador para quitar el servicio.");
  } else {
    try {
      Remove(location, sink);
      removed = true;
    } catch (const std::exception& failure) {
      ReportLine(sink, std::string("No se pudo quitar el servicio: ") + failure.what());
    }
  }
  sink = nullptr;
  return removed;
}

}  // namespace tavelora
