#pragma once
// Wine makes every file's owner up as the user that runs it and its DACL up from Unix modes, so
// owners can only be shown to the code under test: GetSecurityInfo answers, for the items whose
// final path ends with a given text, with the owner and DACL of an SDDL string.

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <string>
#include <utility>
#include <vector>

#include "pruebas/apoyo/carpetas.h"
#include "pruebas/apoyo/intercepcion.h"

namespace tavelora::pruebas {

class SeguridadFingida {
 public:
  SeguridadFingida() {
    fingidas().clear();
    original() = parche_.original();
  }
  // Items whose final path ends with `fin` (letter case as Windows reports it) get `sddl`.
  static void Fingir(std::wstring fin, std::wstring sddl) {
    fingidas().emplace_back(std::move(fin), std::move(sddl));
  }

 private:
  static std::vector<std::pair<std::wstring, std::wstring>>& fingidas() {
    static std::vector<std::pair<std::wstring, std::wstring>> lista;
    return lista;
  }
  static decltype(&GetSecurityInfo)& original() {
    static decltype(&GetSecurityInfo) funcion = nullptr;
    return funcion;
  }
  static DWORD WINAPI Responder(HANDLE item, SE_OBJECT_TYPE tipo, SECURITY_INFORMATION informacion,
                                PSID* dueno, PSID* grupo, PACL* dacl, PACL* sacl,
                                PSECURITY_DESCRIPTOR* descriptor) {
    std::wstring ruta(32768, L'\0');
    ruta.resize(GetFinalPathNameByHandleW(item, ruta.data(), 32768, 0));
    for (const auto& [fin, sddl] : fingidas()) {
      if (!ruta.ends_with(fin)) continue;
      if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                descriptor, nullptr))
        return ERROR_INVALID_PARAMETER;
      BOOL presente = FALSE, porDefecto = FALSE;
      if (dueno != nullptr) GetSecurityDescriptorOwner(*descriptor, dueno, &porDefecto);
      if (dacl != nullptr) GetSecurityDescriptorDacl(*descriptor, &presente, dacl, &porDefecto);
      // Wine converts NO_ACCESS_CONTROL into an empty DACL; Windows into none at all.
      if (dacl != nullptr && sddl.find(L"NO_ACCESS_CONTROL") != std::wstring::npos) *dacl = nullptr;
      return ERROR_SUCCESS;
    }
    return original()(item, tipo, informacion, dueno, grupo, dacl, sacl, descriptor);
  }

  Intercepta<decltype(GetSecurityInfo)> parche_{"GetSecurityInfo", &Responder};
};

// Windows' MoveFileExW renames a link itself; Wine's opens what the link leads to and moves
// that. While alive, a move of a planted folder link goes through MoverEnlace.
class EnlacesComoWindows {
 public:
  EnlacesComoWindows() { original() = parche_.original(); }

 private:
  static decltype(&MoveFileExW)& original() {
    static decltype(&MoveFileExW) funcion = nullptr;
    return funcion;
  }
  static BOOL WINAPI Mover(LPCWSTR desde, LPCWSTR hasta, DWORD banderas) {
    const DWORD atributos = GetFileAttributesW(desde);
    if (hasta == nullptr || atributos == INVALID_FILE_ATTRIBUTES ||
        (atributos & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
      return original()(desde, hasta, banderas);
    if (GetFileAttributesW(hasta) != INVALID_FILE_ATTRIBUTES) {
      SetLastError(ERROR_ALREADY_EXISTS);
      return FALSE;
    }
    MoverEnlace(desde, hasta);
    return TRUE;
  }

  Intercepta<decltype(MoveFileExW)> parche_{"MoveFileExW", &Mover};
};

}  // namespace tavelora::pruebas
