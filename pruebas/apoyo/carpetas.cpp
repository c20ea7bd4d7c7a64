#include "pruebas/apoyo/carpetas.h"

#include <windows.h>
#include <bcrypt.h>
#include <shlobj.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "sustitutos/comun/crear_proceso.h"

namespace tavelora::pruebas {

namespace {

using UnixNameFunction = char*(__cdecl*)(const wchar_t*);

template <typename Function>
Function WineExport(const char* name) {
  auto function = reinterpret_cast<Function>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), name)));
  if (function == nullptr) throw std::runtime_error(std::string("kernel32 lacks ") + name);
  return function;
}

std::wstring Ancho(const std::string& texto) {
  return std::wstring(texto.begin(), texto.end());
}

// Runs a Unix program through Wine's "start /unix", and waits for "start" only: Wine's handle to
// a Unix process does not wait for it, so callers poll for the effect they need. Starting a Unix
// program straight from this process is not safe under Wine: it hands back a process
// information with stale values and closes handles this process still uses (the registry's
// predefined keys among them), so every later known-folder look-up fails.
void EjecutarUnix(const std::string& programa, const std::wstring& argumentos) {
  wchar_t sistema[MAX_PATH] = {};
  const UINT largo = GetSystemDirectoryW(sistema, MAX_PATH);
  if (largo == 0 || largo >= MAX_PATH) throw std::runtime_error("no system folder");
  const std::wstring imagen = std::wstring(sistema) + L"\\start.exe";
  std::wstring linea = L"start.exe /wait /unix " + Ancho(programa) + L" " + argumentos;
  STARTUPINFOW inicio{};
  inicio.cb = sizeof inicio;
  PROCESS_INFORMATION proceso{};
  if (!tavelora::sustitutos::CrearProcesoReintentando(imagen.c_str(), linea.data(), FALSE,
                                                      CREATE_NO_WINDOW, nullptr, nullptr, &inicio,
                                                      &proceso))
    throw std::runtime_error("cannot start " + programa);
  WaitForSingleObject(proceso.hProcess, 30000);
  CloseHandle(proceso.hThread);
  CloseHandle(proceso.hProcess);
}

void CrearCarpetas(const std::wstring& ruta) {
  const int resultado = SHCreateDirectoryExW(nullptr, ruta.c_str(), nullptr);
  if (resultado != ERROR_SUCCESS && resultado != ERROR_ALREADY_EXISTS &&
      resultado != ERROR_FILE_EXISTS)
    throw std::runtime_error("cannot create a test folder");
}

}  // namespace

std::wstring SufijoAleatorio(std::size_t digits) {
  std::vector<unsigned char> bytes((digits + 1) / 2);
  if (BCryptGenRandom(nullptr, bytes.data(), static_cast<ULONG>(bytes.size()),
                      BCRYPT_USE_SYSTEM_PREFERRED_RNG) < 0)
    throw std::runtime_error("no random bytes");
  static constexpr wchar_t kHex[] = L"0123456789abcdef";
  std::wstring sufijo;
  for (unsigned char b : bytes) {
    sufijo += kHex[b >> 4];
    sufijo += kHex[b & 15];
  }
  sufijo.resize(digits);
  return sufijo;
}

InstalacionPrueba::InstalacionPrueba()
    : sufijo_(SufijoAleatorio()),
      carpeta_(std::wstring(kRaizPruebas) + L"\\TaveloraNativoUacPrueba-" + sufijo_) {
  CrearCarpetas(kRaizPruebas);
}

InstalacionPrueba::~InstalacionPrueba() {
  for (const wchar_t* hermana : {L"", L"-escritorio", L"-identidad", L"-cuenta", L"-registro"}) {
    try {
      BorrarArbol(carpeta_ + hermana);
    } catch (...) {
    }
  }
}

CarpetaTemporal::CarpetaTemporal()
    : ruta_(L"C:\\TaveloraNativo\\pruebas-tmp\\" + SufijoAleatorio()) {
  CrearCarpetas(ruta_);
}

CarpetaTemporal::~CarpetaTemporal() {
  try {
    BorrarArbol(ruta_);
  } catch (...) {
  }
}

std::string RutaUnix(const std::wstring& windowsPath) {
  char* unixName = WineExport<UnixNameFunction>("wine_get_unix_file_name")(windowsPath.c_str());
  if (unixName == nullptr) throw std::runtime_error("no Unix name for a test path");
  std::string result = unixName;
  HeapFree(GetProcessHeap(), 0, unixName);
  return result;
}

void PlantarEnlaceCarpeta(const std::wstring& enlace, const std::wstring& destino) {
  const std::string origen = RutaUnix(destino);
  const std::string nombre = RutaUnix(enlace);
  EjecutarUnix("/bin/ln", L"-s -n \"" + Ancho(origen) + L"\" \"" + Ancho(nombre) + L"\"");
  for (int intento = 0; intento < 500; ++intento) {
    const DWORD atributos = GetFileAttributesW(enlace.c_str());
    if (atributos != INVALID_FILE_ATTRIBUTES && (atributos & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
      return;
    ::SleepEx(10, FALSE);
  }
  throw std::runtime_error("the planted link is not seen as a reparse point");
}

void MoverEnlace(const std::wstring& enlace, const std::wstring& nuevo) {
  // mv -T on the Unix side moves the link itself, as Windows renames a link; Wine's own rename
  // opens the link's target and moves that.
  EjecutarUnix("/bin/mv",
               L"-T \"" + Ancho(RutaUnix(enlace)) + L"\" \"" + Ancho(RutaUnix(nuevo)) + L"\"");
  for (int intento = 0; intento < 1000 && !Existe(nuevo); ++intento) ::SleepEx(10, FALSE);
  if (!Existe(nuevo)) throw std::runtime_error("the link was not moved");
}

void BorrarArbol(const std::wstring& ruta) {
  if (GetFileAttributesW(ruta.c_str()) == INVALID_FILE_ATTRIBUTES) return;
  // rm -rf on the Unix side removes links as links, never what they point at.
  EjecutarUnix("/bin/rm", L"-rf \"" + Ancho(RutaUnix(ruta)) + L"\"");
  for (int intento = 0; intento < 1000 && Existe(ruta); ++intento) ::SleepEx(10, FALSE);
}

void EscribirArchivo(const std::wstring& ruta, const std::string& contenido) {
  HANDLE archivo = CreateFileW(ruta.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (archivo == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot write a test file");
  DWORD escritos = 0;
  const BOOL ok = WriteFile(archivo, contenido.data(), static_cast<DWORD>(contenido.size()),
                            &escritos, nullptr);
  CloseHandle(archivo);
  if (!ok || escritos != contenido.size()) throw std::runtime_error("short test file write");
}

std::string LeerArchivo(const std::wstring& ruta) {
  HANDLE archivo = CreateFileW(ruta.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
  if (archivo == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot read a test file");
  std::string contenido;
  char bloque[65536];
  DWORD leidos = 0;
  while (ReadFile(archivo, bloque, sizeof bloque, &leidos, nullptr) && leidos > 0)
    contenido.append(bloque, leidos);
  CloseHandle(archivo);
  return contenido;
}

std::vector<std::wstring> ContenidoArbol(const std::wstring& raiz) {
  std::vector<std::wstring> lista;
  WIN32_FIND_DATAW entrada{};
  HANDLE busqueda = FindFirstFileW((raiz + L"\\*").c_str(), &entrada);
  if (busqueda == INVALID_HANDLE_VALUE) return lista;
  do {
    const std::wstring nombre = entrada.cFileName;
    if (nombre == L"." || nombre == L"..") continue;
    if ((entrada.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      lista.push_back(nombre + L"\\");
      for (const std::wstring& dentro : ContenidoArbol(raiz + L"\\" + nombre))
        lista.push_back(nombre + L"\\" + dentro);
    } else {
      const std::string contenido = LeerArchivo(raiz + L"\\" + nombre);
      lista.push_back(nombre + L"=" + std::wstring(contenido.begin(), contenido.end()));
    }
  } while (FindNextFileW(busqueda, &entrada));
  FindClose(busqueda);
  std::sort(lista.begin(), lista.end());
  return lista;
}

bool Existe(const std::wstring& ruta) {
  return GetFileAttributesW(ruta.c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace tavelora::pruebas
