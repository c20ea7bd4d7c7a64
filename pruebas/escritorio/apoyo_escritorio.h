#pragma once
// Shell folders of a test's own: SHGetFolderPathW answers the folders a test chose for the CSIDLs
// it names and fails for those it took away, so no test touches the prefix's real desktops,
// Start menu or profiles. Every other CSIDL gets the real answer.

#include <windows.h>
#include <shlobj.h>

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pruebas/apoyo/intercepcion.h"

namespace tavelora::pruebas {

class CarpetasDelShell {
 public:
  explicit CarpetasDelShell(const std::map<int, std::wstring>& rutas) {
    rutas_.clear();
    for (const auto& [csidl, ruta] : rutas) rutas_[csidl] = ruta;
    original_ = parche_.original();
  }
  ~CarpetasDelShell() { rutas_.clear(); }
  CarpetasDelShell(const CarpetasDelShell&) = delete;
  CarpetasDelShell& operator=(const CarpetasDelShell&) = delete;

  static void Poner(int csidl, const std::wstring& ruta) { rutas_[csidl] = ruta; }
  // As if Windows could not name that folder.
  static void Quitar(int csidl) { rutas_[csidl] = std::nullopt; }
  // The folder given for csidl; none when none is given or it was taken away.
  static std::optional<std::wstring> Ruta(int csidl) {
    const auto hallada = rutas_.find(csidl);
    return hallada == rutas_.end() ? std::nullopt : hallada->second;
  }

 private:
  static HRESULT WINAPI Leer(HWND ventana, int csidl, HANDLE token, DWORD banderas, LPWSTR ruta) {
    const auto hallada = rutas_.find(csidl);
    if (hallada == rutas_.end()) return original_(ventana, csidl, token, banderas, ruta);
    if (!hallada->second) return E_FAIL;
    wcsncpy(ruta, hallada->second->c_str(), MAX_PATH - 1);
    ruta[MAX_PATH - 1] = L'\0';
    return S_OK;
  }

  static inline std::map<int, std::optional<std::wstring>> rutas_;
  static inline decltype(&SHGetFolderPathW) original_ = nullptr;
  Intercepta<decltype(SHGetFolderPathW)> parche_{"SHGetFolderPathW", &Leer};
};

// The installation account's own hive, as its "User Shell Folders" name its folders: RegGetValueW
// on HKEY_USERS for a value of that key answers the folder CarpetasDelShell gives for it (not
// found when none is given); every other read gets the real answer.
class ColmenaDeLaCuenta {
 public:
  ColmenaDeLaCuenta() { original_ = parche_.original(); }
  ColmenaDeLaCuenta(const ColmenaDeLaCuenta&) = delete;
  ColmenaDeLaCuenta& operator=(const ColmenaDeLaCuenta&) = delete;

 private:
  static LSTATUS WINAPI Leer(HKEY clave, LPCWSTR subclave, LPCWSTR valor, DWORD banderas,
                             LPDWORD tipo, PVOID datos, LPDWORD bytes) {
    const std::wstring_view carpetas = L"\\User Shell Folders";
    if (clave != HKEY_USERS || subclave == nullptr || valor == nullptr ||
        !std::wstring_view(subclave).ends_with(carpetas))
      return original_(clave, subclave, valor, banderas, tipo, datos, bytes);
    const std::map<std::wstring, int> csidl = {{L"AppData", CSIDL_APPDATA},
                                               {L"Local AppData", CSIDL_LOCAL_APPDATA},
                                               {L"Desktop", CSIDL_DESKTOPDIRECTORY},
                                               {L"Programs", CSIDL_PROGRAMS}};
    const auto nombrada = csidl.find(valor);
    if (nombrada == csidl.end()) return ERROR_FILE_NOT_FOUND;
    const std::optional<std::wstring> ruta = CarpetasDelShell::Ruta(nombrada->second);
    if (!ruta) return ERROR_FILE_NOT_FOUND;
    const DWORD necesarios = static_cast<DWORD>((ruta->size() + 1) * sizeof(wchar_t));
    if (datos == nullptr || bytes == nullptr || *bytes < necesarios) return ERROR_MORE_DATA;
    std::memcpy(datos, ruta->c_str(), necesarios);
    *bytes = necesarios;
    if (tipo != nullptr) *tipo = REG_SZ;
    return ERROR_SUCCESS;
  }

  static inline decltype(&RegGetValueW) original_ = nullptr;
  Intercepta<decltype(RegGetValueW)> parche_{"RegGetValueW", &Leer};
};

// The running account's profile folder as the machine's profile list gives it: RegGetValueW on
// HKEY_LOCAL_MACHINE for "ProfileImagePath" answers the test's folder (or fails when none is
// given); every other read gets the real answer.
class PerfilPropio {
 public:
  explicit PerfilPropio(std::optional<std::wstring> ruta) {
    ruta_ = std::move(ruta);
    original_ = parche_.original();
  }
  ~PerfilPropio() { ruta_.reset(); }
  PerfilPropio(const PerfilPropio&) = delete;
  PerfilPropio& operator=(const PerfilPropio&) = delete;

  static void Poner(std::optional<std::wstring> ruta) { ruta_ = std::move(ruta); }

 private:
  static LSTATUS WINAPI Leer(HKEY clave, LPCWSTR subclave, LPCWSTR valor, DWORD banderas,
                             LPDWORD tipo, PVOID datos, LPDWORD bytes) {
    if (clave != HKEY_LOCAL_MACHINE || valor == nullptr ||
        std::wstring(valor) != L"ProfileImagePath")
      return original_(clave, subclave, valor, banderas, tipo, datos, bytes);
    if (!ruta_) return ERROR_FILE_NOT_FOUND;
    const DWORD necesarios = static_cast<DWORD>((ruta_->size() + 1) * sizeof(wchar_t));
    if (datos == nullptr || bytes == nullptr || *bytes < necesarios) return ERROR_MORE_DATA;
    std::memcpy(datos, ruta_->c_str(), necesarios);
    *bytes = necesarios;
    if (tipo != nullptr) *tipo = REG_SZ;
    return ERROR_SUCCESS;
  }

  static inline std::optional<std::wstring> ruta_;
  static inline decltype(&RegGetValueW) original_ = nullptr;
  Intercepta<decltype(RegGetValueW)> parche_{"RegGetValueW", &Leer};
};

}  // namespace tavelora::pruebas
