#pragma once
// Which service locations the service operations accept, the firewall rule name of each, and the
// jump test the running service is asked to perform.

#include <cstdint>
#include <string>

#include "comun/install_options.h"

namespace tavelora {

// Accepts exactly the default location or a well-formed test location whose folder is named
// after its service. Throws "No se pudo localizar Archivos de programa.", "Configuración de
// servicio nativo no valida.", "Nombre de servicio ajeno a Tavelora nativo.", "Tubería de prueba
// no valida.", "Carpeta de prueba no aislada." and the service path messages.
void CheckServiceLocation(const ServiceLocation& location);

// "Tavelora nativo (copia protegida)" for the default service name, the service name otherwise.
[[nodiscard]] std::wstring FirewallRuleName(const ServiceLocation& location);

// Asks the service for its jump test (control 128) and returns the text it leaves in
// "salto.txt". Throws the location messages, "No se pudo pedir la prueba del salto al servicio."
// and "El servicio no terminó la prueba del salto en diez segundos.".
[[nodiscard]] std::string RunJumpTest(const ServiceLocation& location, std::uint32_t limitMs);

}  // namespace tavelora
