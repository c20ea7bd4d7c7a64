#pragma once
// What the code under test asked Windows for when it set file security. Wine keeps no file ACLs,
// so the tests record SetFileSecurityW and compare the descriptors as SDDL text.

#include <windows.h>
#include <sddl.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "base/manejadores.h"
#include "pruebas/apoyo/intercepcion.h"
#include "pruebas/apoyo/mensajes.h"

namespace tavelora::pruebas {

// Owner and DACL of a descriptor as SDDL text ("" for none).
inline std::wstring SddlDe(PSECURITY_DESCRIPTOR descriptor) {
  if (descriptor == nullptr) return L"";
  UniqueLocal<wchar_t*> texto;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(
          descriptor, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
          texto.put(), nullptr))
    return L"(no convertible)";
  return texto.get();
}

// The same text Windows gives back for an SDDL string, so that spellings of one right compare
// equal.
inline std::wstring SddlCanonico(const wchar_t* sddl) {
  UniqueSecurityDescriptor descriptor;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, descriptor.put(),
                                                            nullptr))
    throw std::logic_error("bad SDDL in a test");
  return SddlDe(descriptor.get());
}

struct SeguridadPedida {
  std::wstring ruta;
  SECURITY_INFORMATION informacion = 0;
  std::wstring sddl;
};

// Records every SetFileSecurityW call while alive. Each call takes the next error of `fallos`
// (ERROR_SUCCESS or an exhausted list: it succeeds, as Wine would, without changing anything).
class RegistroSeguridad {
 public:
  RegistroSeguridad() {
    pedidas().clear();
    fallos().clear();
    sucesos().clear();
  }
  static std::vector<SeguridadPedida>& pedidas() {
    static std::vector<SeguridadPedida> lista;
    return lista;
  }
  static std::vector<DWORD>& fallos() {
    static std::vector<DWORD> lista;
    return lista;
  }
  // Lines of events in the order they happened; other interceptions of a test may add theirs.
  static std::vector<std::wstring>& sucesos() {
    static std::vector<std::wstring> lista;
    return lista;
  }

 private:
  static BOOL WINAPI Registrar(LPCWSTR ruta, SECURITY_INFORMATION informacion,
                               PSECURITY_DESCRIPTOR descriptor) {
    pedidas().push_back({ruta, informacion, SddlDe(descriptor)});
    sucesos().push_back(informacion == OWNER_SECURITY_INFORMATION ? L"propietario" : L"completo");
    DWORD error = ERROR_SUCCESS;
    if (!fallos().empty()) {
      error = fallos().front();
      fallos().erase(fallos().begin());
    }
    SetLastError(error);
    return error == ERROR_SUCCESS;
  }

  Intercepta<decltype(SetFileSecurityW)> parche_{"SetFileSecurityW", &Registrar};
};

inline constexpr SECURITY_INFORMATION kPropietarioYDaclProtegida =
    OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION;

}  // namespace tavelora::pruebas
