#pragma once
// What the Electron tests share: files of a folder as a map, folders made on the way, and the
// record of every private file the code under test wrote, with the protection it asked for.

#include <windows.h>
#include <shlobj.h>

#include <map>
#include <string>
#include <vector>

#include "pruebas/apoyo/carpetas.h"
#include "pruebas/apoyo/intercepcion.h"
#include "pruebas/archivos/seguridad_pedida.h"

namespace tavelora::pruebas {

using Archivos = std::map<std::wstring, std::string>;

// Every file below a folder, by its path relative to it, with its contents.
inline Archivos ArchivosDe(const std::wstring& raiz, const std::wstring& prefijo = L"") {
  Archivos archivos;
  WIN32_FIND_DATAW entrada{};
  HANDLE busqueda = FindFirstFileW((raiz + L"\\*").c_str(), &entrada);
  if (busqueda == INVALID_HANDLE_VALUE) return archivos;
  do {
    const std::wstring nombre = entrada.cFileName;
    if (nombre == L"." || nombre == L"..") continue;
    if ((entrada.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
      archivos.merge(ArchivosDe(raiz + L"\\" + nombre, prefijo + nombre + L"\\"));
    else
      archivos[prefijo + nombre] = LeerArchivo(raiz + L"\\" + nombre);
  } while (FindNextFileW(busqueda, &entrada));
  FindClose(busqueda);
  return archivos;
}

// Writes each file below the root, making its folders first.
inline void Plantar(const std::wstring& raiz, const Archivos& archivos) {
  for (const auto& [relativa, contenido] : archivos) {
    const std::wstring ruta = raiz + L"\\" + relativa;
    SHCreateDirectoryExW(nullptr, ruta.substr(0, ruta.rfind(L'\\')).c_str(), nullptr);
    EscribirArchivo(ruta, contenido);
  }
}

struct TemporalPedido {
  std::wstring destino;  // the file the temporary replaces
  std::wstring sddl;     // the DACL it was created with
};

// Records the temporaries of private writes (created with CREATE_NEW and a ".tmp" name) and the
// descriptor each was created with. A test can make the temporary of one target fail.
class EscriturasPrivadas {
 public:
  EscriturasPrivadas() {
    pedidos().clear();
    falla() = L"";
    original_ = parche_.original();
  }
  ~EscriturasPrivadas() { falla() = L""; }
  EscriturasPrivadas(const EscriturasPrivadas&) = delete;
  EscriturasPrivadas& operator=(const EscriturasPrivadas&) = delete;

  static std::vector<TemporalPedido>& pedidos() {
    static std::vector<TemporalPedido> lista;
    return lista;
  }
  // The temporary of a target whose name ends with this text cannot be created.
  static std::wstring& falla() {
    static std::wstring nombre;
    return nombre;
  }

 private:
  static HANDLE WINAPI Crear(LPCWSTR ruta, DWORD acceso, DWORD compartir,
                             LPSECURITY_ATTRIBUTES seguridad, DWORD disposicion, DWORD banderas,
                             HANDLE plantilla) {
    const std::wstring nombre = ruta;
    if (disposicion == CREATE_NEW && nombre.ends_with(L".tmp")) {
      // target.<pid>.<ticks>.tmp
      std::wstring destino = nombre.substr(0, nombre.size() - 4);
      for (int i = 0; i < 2; ++i) destino = destino.substr(0, destino.rfind(L'.'));
      pedidos().push_back(
          {destino, seguridad != nullptr ? SddlDe(seguridad->lpSecurityDescriptor) : L""});
      if (!falla().empty() && destino.ends_with(falla())) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
      }
    }
    return original_(ruta, acceso, compartir, seguridad, disposicion, banderas, plantilla);
  }

  static inline decltype(&CreateFileW) original_ = nullptr;
  Intercepta<decltype(CreateFileW)> parche_{"CreateFileW", &Crear};
};

}  // namespace tavelora::pruebas
