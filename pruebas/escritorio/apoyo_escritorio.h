#pragma once
// Shell folders of a test's own: SHGetFolderPathW answers the folders a test chose for the CSIDLs
// it names and fails for those it took away, so no test touches the prefix's real desktops,
// Start menu or profiles. Every other CSIDL gets the real answer.

#include <windows.h>
#include <shlobj.h>

#include <map>
#include <optional>
#include <string>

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

}  // namespace tavelora::pruebas
