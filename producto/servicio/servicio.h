#pragma once
// The product's Windows service: registered under the name and listening on the pipe the
// installer gives it, answering the jump test and opening agents the installer asks for.

#include <string>
#include <vector>

namespace tavelora::producto {

struct ServiceOptions {
  std::wstring name;  // "--nombre"
  std::wstring pipe;  // "--tuberia"
};

// Exactly the two options, each once, each with a non-empty value; throws "Argumentos del
// servicio no validos.".
[[nodiscard]] ServiceOptions ParseServiceOptions(const std::vector<std::wstring>& arguments);

// The process's whole life. Exit codes: 0 stopped normally, 1 not started by the Service
// Control Manager, 2 bad arguments or switches (the reason is in "servicio.log").
[[nodiscard]] int RunService();

}  // namespace tavelora::producto
