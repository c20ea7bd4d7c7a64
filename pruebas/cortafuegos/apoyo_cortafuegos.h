#pragma once
// Reading back what the firewall holds, through its COM interfaces and straight from where the
// rules are stored, and telling the firewall stand-in to fail a call.

#include <windows.h>
#include <netfw.h>

#include <optional>
#include <string>
#include <vector>

namespace tavelora::pruebas {

// Every property of one rule, as INetFwRule reports it.
struct ReglaLeida {
  std::wstring nombre, descripcion, aplicacion, servicio, puertosLocales, puertosRemotos,
      direccionesLocales, direccionesRemotas, tiposInterfaz, grupo;
  LONG protocolo = 0;
  NET_FW_RULE_DIRECTION direccion = NET_FW_RULE_DIR_MAX;
  LONG perfiles = 0;
  NET_FW_ACTION accion = NET_FW_ACTION_MAX;
  bool activa = false;
  bool cruceBorde = false;
};

// The first rule of that name, looked up with INetFwRules::Item; nothing when there is none.
[[nodiscard]] std::optional<ReglaLeida> LeerRegla(const std::wstring& nombre);

// Stored rules of that name: value name (the rule's id) and stored text, in the store's order.
struct ReglaAlmacenada {
  std::wstring id;
  std::wstring texto;
};
[[nodiscard]] std::vector<ReglaAlmacenada> Almacenadas(const std::wstring& nombre);

// Adds a rule through COM with the name, application and service name given.
void AnadirRegla(const std::wstring& nombre, const std::wstring& aplicacion,
                 const std::wstring& servicio);

// Removes every stored rule whose name begins with the prefix.
void BorrarReglasQueEmpiezan(const std::wstring& prefijo);

// While alive, the stand-in fails the calls described ("operation=HRESULT[@n];...").
class FalloCortafuegos {
 public:
  explicit FalloCortafuegos(const std::wstring& pedido);
  ~FalloCortafuegos();
  FalloCortafuegos(const FalloCortafuegos&) = delete;
  FalloCortafuegos& operator=(const FalloCortafuegos&) = delete;
};

}  // namespace tavelora::pruebas
