#pragma once
// The firewall rules as Windows keeps them: one REG_SZ value per rule under
// HKLM\SYSTEM\CurrentControlSet\Services\SharedAccess\Parameters\FirewallPolicy\FirewallRules,
// named by the rule's id, holding "v2.30|Action=Allow|Active=TRUE|Dir=In|...|Name=...|".

#include <windows.h>
#include <netfw.h>

#include <optional>
#include <string>
#include <vector>

namespace tavelora::sustitutos {

inline constexpr wchar_t kClaveReglas[] =
    L"SYSTEM\\CurrentControlSet\\Services\\SharedAccess\\Parameters\\FirewallPolicy\\FirewallRules";

// What a rule object holds; a new rule object starts with these values.
struct DatosRegla {
  std::wstring nombre;
  std::wstring descripcion;
  std::wstring aplicacion;
  std::wstring servicio;
  std::wstring puertosLocales = L"*";
  std::wstring puertosRemotos = L"*";
  std::wstring direccionesLocales = L"*";
  std::wstring direccionesRemotas = L"*";
  std::wstring icmp;
  std::wstring tiposInterfaz = L"All";
  std::wstring grupo;
  LONG protocolo = 256;  // any
  NET_FW_RULE_DIRECTION direccion = NET_FW_RULE_DIR_IN;
  bool activa = false;
  LONG perfiles = NET_FW_PROFILE2_ALL;
  bool cruceBorde = false;
  NET_FW_ACTION accion = NET_FW_ACTION_ALLOW;
};

[[nodiscard]] std::wstring TextoRegla(const DatosRegla& regla);
[[nodiscard]] DatosRegla LeerTextoRegla(const std::wstring& texto);

struct ReglaGuardada {
  std::wstring id;
  DatosRegla datos;
};

// Every stored rule, in the order the registry lists them. Throws nothing: an unreadable store is
// an empty one.
[[nodiscard]] std::vector<ReglaGuardada> ReglasGuardadas();

// Writes the rule under a new id and returns it; or an error code.
[[nodiscard]] HRESULT GuardarNueva(const DatosRegla& regla, std::wstring& id);

// Rewrites an existing rule; HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) when it is gone.
[[nodiscard]] HRESULT GuardarExistente(const std::wstring& id, const DatosRegla& regla);

[[nodiscard]] HRESULT BorrarGuardada(const std::wstring& id);

}  // namespace tavelora::sustitutos
