#pragma once
// What the code under test asked Windows for when it set file security. Wine keeps no file ACLs,
// so the tests record SetFileSecurityW and SetNamedSecurityInfoW and compare the descriptors as
// SDDL text (a protected DACL set by name reads as one whose descriptor says so).

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <memory>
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
  // Asked through SetNamedSecurityInfoW, which on Windows passes a folder's new inheritable
  // entries down to what it already holds; SetFileSecurityW leaves the children as they were.
  // Documented on learn.microsoft.com: "Automatic Propagation of Inheritable ACEs".
  bool alcanzaLoDeDentro = false;
  // Given to a new folder in the call that created it (CreateDirectoryW's security attributes).
  bool alCrear = false;
};

// Records every SetFileSecurityW and SetNamedSecurityInfoW call, and every folder created by
// CreateDirectoryW with a descriptor, while alive (the latter two where the test executable
// imports them). Each set takes the next error of `fallos` (ERROR_SUCCESS or an exhausted list:
// it succeeds, as Wine would, without changing anything); a creation is Wine's own.
class RegistroSeguridad {
 public:
  RegistroSeguridad() {
    pedidas().clear();
    fallos().clear();
    sucesos().clear();
    try {
      porArchivo_ =
          std::make_unique<Intercepta<decltype(SetFileSecurityW)>>("SetFileSecurityW", &Registrar);
    } catch (const std::logic_error&) {
      // This executable sets file security only by name.
    }
    try {
      porNombre_ = std::make_unique<Intercepta<decltype(SetNamedSecurityInfoW)>>(
          "SetNamedSecurityInfoW", &RegistrarPorNombre);
    } catch (const std::logic_error&) {
      // This executable never sets security by name.
    }
    try {
      alCrear_ = std::make_unique<Intercepta<decltype(CreateDirectoryW)>>("CreateDirectoryW",
                                                                          &RegistrarAlCrear);
      crearOriginal() = alCrear_->original();
    } catch (const std::logic_error&) {
      // Nor creates folders itself.
    }
    if (!porArchivo_ && !porNombre_)
      throw std::logic_error("the test executable sets no file security");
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
  static decltype(&CreateDirectoryW)& crearOriginal() {
    static decltype(&CreateDirectoryW) funcion = nullptr;
    return funcion;
  }
  static BOOL WINAPI RegistrarAlCrear(LPCWSTR ruta, LPSECURITY_ATTRIBUTES atributos) {
    const BOOL creada = crearOriginal()(ruta, atributos);
    const DWORD error = GetLastError();
    if (creada && atributos != nullptr && atributos->lpSecurityDescriptor != nullptr) {
      SECURITY_DESCRIPTOR_CONTROL control = 0;
      DWORD revision = 0;
      GetSecurityDescriptorControl(atributos->lpSecurityDescriptor, &control, &revision);
      pedidas().push_back(
          {ruta,
           OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
               ((control & SE_DACL_PROTECTED) != 0 ? PROTECTED_DACL_SECURITY_INFORMATION : 0u),
           SddlDe(atributos->lpSecurityDescriptor), false, true});
      sucesos().push_back(L"creada");
    }
    SetLastError(error);
    return creada;
  }
  static DWORD Anotar(LPCWSTR ruta, SECURITY_INFORMATION informacion,
                      PSECURITY_DESCRIPTOR descriptor, bool porNombre) {
    pedidas().push_back({ruta, informacion, SddlDe(descriptor), porNombre, false});
    sucesos().push_back(informacion == OWNER_SECURITY_INFORMATION ? L"propietario" : L"completo");
    DWORD error = ERROR_SUCCESS;
    if (!fallos().empty()) {
      error = fallos().front();
      fallos().erase(fallos().begin());
    }
    return error;
  }
  static BOOL WINAPI Registrar(LPCWSTR ruta, SECURITY_INFORMATION informacion,
                               PSECURITY_DESCRIPTOR descriptor) {
    const DWORD error = Anotar(ruta, informacion, descriptor, false);
    SetLastError(error);
    return error == ERROR_SUCCESS;
  }
  // The same request, with owner and DACL put together into one descriptor as SetFileSecurityW
  // takes them.
  static DWORD WINAPI RegistrarPorNombre(LPWSTR ruta, SE_OBJECT_TYPE,
                                         SECURITY_INFORMATION informacion, PSID dueno, PSID,
                                         PACL dacl, PACL) {
    SECURITY_DESCRIPTOR descriptor{};
    InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
    if ((informacion & OWNER_SECURITY_INFORMATION) != 0)
      SetSecurityDescriptorOwner(&descriptor, dueno, FALSE);
    if ((informacion & DACL_SECURITY_INFORMATION) != 0)
      SetSecurityDescriptorDacl(&descriptor, TRUE, dacl, FALSE);
    if ((informacion & PROTECTED_DACL_SECURITY_INFORMATION) != 0)
      SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
    return Anotar(ruta, informacion, &descriptor, true);
  }

  std::unique_ptr<Intercepta<decltype(SetFileSecurityW)>> porArchivo_;
  std::unique_ptr<Intercepta<decltype(SetNamedSecurityInfoW)>> porNombre_;
  std::unique_ptr<Intercepta<decltype(CreateDirectoryW)>> alCrear_;
};

inline constexpr SECURITY_INFORMATION kPropietarioYDaclProtegida =
    OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION;

}  // namespace tavelora::pruebas
