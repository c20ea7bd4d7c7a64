// empaquetar: writes the installer's package from the product's files at build time.
//
//   empaquetar <salida> <agente> <servicio> <escritorio> <leeme> [extra...]
//
// Each extra is "nombre=ruta" (one file under that package name) or "nombre=ruta\" ending in a
// separator (every file of that folder, recursively, under "nombre\" plus its relative path).
// Paths may be Windows paths or, as the build passes them through the emulator, absolute Unix
// paths, which are reached through drive Z:.

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/manejadores.h"
#include "base/text.h"
#include "herramientas/empaquetador/escritor.h"

namespace {

using tavelora::UniqueFind;
using tavelora::UniqueHandle;
using tavelora::empaquetador::Archivo;
using tavelora::empaquetador::Bytes;

std::wstring RutaWindows(std::wstring ruta) {
  if (ruta.starts_with(L"/")) ruta = L"Z:" + ruta;
  std::replace(ruta.begin(), ruta.end(), L'/', L'\\');
  return ruta;
}

std::string Texto(const std::wstring& texto) {
  return tavelora::Utf16ToUtf8(texto);
}

Bytes LeerEntero(const std::wstring& ruta) {
  UniqueHandle archivo(CreateFileW(ruta.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  LARGE_INTEGER tamano{};
  if (!archivo || !GetFileSizeEx(archivo.get(), &tamano) || tamano.QuadPart > 67108864)
    throw std::runtime_error("No se puede leer " + Texto(ruta));
  Bytes bytes(static_cast<std::size_t>(tamano.QuadPart));
  DWORD leidos = 0;
  if (!bytes.empty() &&
      (!ReadFile(archivo.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &leidos, nullptr) ||
       leidos != bytes.size()))
    throw std::runtime_error("No se puede leer " + Texto(ruta));
  return bytes;
}

// Every file under `carpeta`, in a fixed order so that the same tree gives the same package.
void AnadirCarpeta(const std::wstring& nombre, const std::wstring& carpeta,
                   std::vector<Archivo>& archivos) {
  WIN32_FIND_DATAW datos{};
  UniqueFind busqueda(FindFirstFileW((carpeta + L"\\*").c_str(), &datos));
  if (!busqueda) throw std::runtime_error("No se puede recorrer " + Texto(carpeta));
  std::vector<std::pair<std::wstring, bool>> hijos;
  do {
    const std::wstring hijo = datos.cFileName;
    if (hijo == L"." || hijo == L"..") continue;
    hijos.emplace_back(hijo, (datos.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0);
  } while (FindNextFileW(busqueda.get(), &datos));
  std::sort(hijos.begin(), hijos.end());
  for (const auto& [hijo, esCarpeta] : hijos) {
    if (esCarpeta)
      AnadirCarpeta(nombre + L"\\" + hijo, carpeta + L"\\" + hijo, archivos);
    else
      archivos.push_back({Texto(nombre + L"\\" + hijo), LeerEntero(carpeta + L"\\" + hijo)});
  }
}

void Escribir(const std::wstring& salida, const Bytes& paquete) {
  // Written beside the target and moved over it, so a failed run never leaves half a package
  // that the build would take as up to date.
  const std::wstring temporal = salida + L".tmp";
  {
    UniqueHandle archivo(CreateFileW(temporal.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
    DWORD escritos = 0;
    if (!archivo ||
        !WriteFile(archivo.get(), paquete.data(), static_cast<DWORD>(paquete.size()), &escritos,
                   nullptr) ||
        escritos != paquete.size() || !FlushFileBuffers(archivo.get()))
      throw std::runtime_error("No se puede escribir " + Texto(temporal));
  }
  if (!MoveFileExW(temporal.c_str(), salida.c_str(), MOVEFILE_REPLACE_EXISTING))
    throw std::runtime_error("No se puede escribir " + Texto(salida));
}

int Empaquetar(int argc, wchar_t** argv) {
  if (argc < 6) {
    std::fputs(
        "uso: empaquetar <salida> <agente> <servicio> <escritorio> <leeme> [nombre=ruta]...\n",
        stderr);
    return 2;
  }
  const wchar_t* fijos[] = {L"TaveloraAgente.exe", L"TaveloraNativoServicio.exe",
                            L"TaveloraNativoEscritorio.exe", L"LEEME.txt"};
  std::vector<Archivo> archivos;
  for (int i = 0; i < 4; ++i)
    archivos.push_back({Texto(fijos[i]), LeerEntero(RutaWindows(argv[2 + i]))});
  for (int i = 6; i < argc; ++i) {
    const std::wstring extra = argv[i];
    const std::size_t igual = extra.find(L'=');
    if (igual == std::wstring::npos || igual == 0)
      throw std::runtime_error("Extra sin nombre=ruta: " + Texto(extra));
    const std::wstring nombre = extra.substr(0, igual);
    std::wstring ruta = RutaWindows(extra.substr(igual + 1));
    if (ruta.ends_with(L'\\')) {
      ruta.pop_back();
      AnadirCarpeta(nombre, ruta, archivos);
    } else {
      archivos.push_back({Texto(nombre), LeerEntero(ruta)});
    }
  }
  const Bytes paquete = tavelora::empaquetador::EscribirPaquete(archivos);
  Escribir(RutaWindows(argv[1]), paquete);
  std::printf("empaquetar: %zu archivos, %zu bytes\n", archivos.size(), paquete.size());
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  try {
    return Empaquetar(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "empaquetar: %s\n", e.what());
    return 1;
  }
}
