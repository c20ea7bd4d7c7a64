#pragma once
// Taking the permission-notice service of one installation out of the system, with the firewall
// rules of its protected agent copy. Files are left to the caller.

#include "comun/install_options.h"
#include "comun/progress_sink.h"

namespace tavelora {

// True when the service is gone (or never was) and both rules are removed. Never throws: a
// refusal or failure is reported as "No se pudo quitar el servicio: " + message, or as
// "Abre Tavelora como administrador para quitar el servicio.", and gives false.
[[nodiscard]] bool RemoveNativeService(const ServiceLocation& location, ProgressSink sink);

}  // namespace tavelora
