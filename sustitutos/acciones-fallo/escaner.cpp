#include "sustitutos/acciones-fallo/escaner.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "sustitutos/acciones-fallo/fallos_programa.h"
#include "sustitutos/comun/importaciones.h"

namespace tavelora::sustitutos {

namespace {

constexpr DWORD kEsperaTuberiaMs = 5000;
constexpr int kIntentosTuberia = 20;

decltype(&CreateFileW) originalCrear = nullptr;
decltype(&CloseHandle) originalCerrar = nullptr;
decltype(&CopyFileW) originalCopiar = nullptr;
decltype(&MoveFileExW) originalMover = nullptr;

std::wstring Tuberia() {
  static const std::wstring nombre = [] {
    std::vector<wchar_t> texto(1024);
    const DWORD largo = GetEnvironmentVariableW(L"TAVELORA_SUSTITUTO_ESCANER", texto.data(), 1024);
    return largo == 0 || largo >= 1024 ? std::wstring() : std::wstring(texto.data(), largo);
  }();
  return nombre;
}

// Handles opened for writing, with the full path they were opened by.
std::mutex cerrojo;
std::map<HANDLE, std::wstring>& Escritos() {
  static std::map<HANDLE, std::wstring> escritos;
  return escritos;
}

std::wstring Completa(LPCWSTR ruta) {
  std::vector<wchar_t> completa(32768);
  const DWORD largo = GetFullPathNameW(ruta, 32768, completa.data(), nullptr);
  return largo == 0 || largo >= 32768 ? std::wstring(ruta) : std::wstring(completa.data(), largo);
}

// Shows the file to the scanner and waits until it has looked (and, for an executable, holds
// it). The program's last error is kept: the call it follows has already answered.
void Mostrar(const std::wstring& ruta) {
  const DWORD error = GetLastError();
  const std::wstring tuberia = Tuberia();
  char respuesta = 0;
  DWORD leidos = 0;
  for (int intento = 0; intento < kIntentosTuberia; ++intento) {
    if (CallNamedPipeW(tuberia.c_str(), const_cast<wchar_t*>(ruta.c_str()),
                       static_cast<DWORD>(ruta.size() * sizeof(wchar_t)), &respuesta, 1, &leidos,
                       kEsperaTuberiaMs))
      break;
    Sleep(10);
  }
  SetLastError(error);
}

constexpr DWORD kEscritura = GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA;

HANDLE WINAPI Crear(LPCWSTR ruta, DWORD acceso, DWORD compartir, LPSECURITY_ATTRIBUTES seguridad,
                    DWORD disposicion, DWORD banderas, HANDLE plantilla) {
  if (const DWORD error = FalloDelPrograma("CreateFileW")) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  HANDLE archivo =
      originalCrear(ruta, acceso, compartir, seguridad, disposicion, banderas, plantilla);
  if (archivo != INVALID_HANDLE_VALUE && ruta != nullptr && (acceso & kEscritura) != 0) {
    const DWORD error = GetLastError();
    const std::lock_guard<std::mutex> guardia(cerrojo);
    Escritos()[archivo] = Completa(ruta);
    SetLastError(error);
  }
  return archivo;
}

BOOL WINAPI Cerrar(HANDLE objeto) {
  if (const DWORD error = FalloDelPrograma("CloseHandle")) {
    SetLastError(error);
    return FALSE;
  }
  std::wstring escrito;
  {
    const std::lock_guard<std::mutex> guardia(cerrojo);
    const auto encontrado = Escritos().find(objeto);
    if (encontrado != Escritos().end()) {
      escrito = encontrado->second;
      Escritos().erase(encontrado);
    }
  }
  const BOOL cerrado = originalCerrar(objeto);
  if (cerrado && !escrito.empty()) Mostrar(escrito);
  return cerrado;
}

BOOL WINAPI Copiar(LPCWSTR origen, LPCWSTR destino, BOOL noSobrescribir) {
  if (const DWORD error = FalloDelPrograma("CopyFileW")) {
    SetLastError(error);
    return FALSE;
  }
  const BOOL copiado = originalCopiar(origen, destino, noSobrescribir);
  if (copiado && destino != nullptr) Mostrar(Completa(destino));
  return copiado;
}

BOOL WINAPI Mover(LPCWSTR origen, LPCWSTR destino, DWORD banderas) {
  if (const DWORD error = FalloDelPrograma("MoveFileExW")) {
    SetLastError(error);
    return FALSE;
  }
  const BOOL movido = originalMover(origen, destino, banderas);
  if (movido && destino != nullptr && (banderas & MOVEFILE_DELAY_UNTIL_REBOOT) == 0)
    Mostrar(Completa(destino));
  return movido;
}

}  // namespace

bool HayEscaner() {
  return !Tuberia().empty();
}

void TomarImportacionesDelEscaner(HMODULE programa) {
  const Sustitucion sustituciones[] = {
      {L"kernel32.dll", "CreateFileW", reinterpret_cast<void*>(&Crear),
       reinterpret_cast<void**>(&originalCrear)},
      {L"kernel32.dll", "CloseHandle", reinterpret_cast<void*>(&Cerrar),
       reinterpret_cast<void**>(&originalCerrar)},
      {L"kernel32.dll", "CopyFileW", reinterpret_cast<void*>(&Copiar),
       reinterpret_cast<void**>(&originalCopiar)},
      {L"kernel32.dll", "MoveFileExW", reinterpret_cast<void*>(&Mover),
       reinterpret_cast<void**>(&originalMover)},
  };
  Sustituir(programa, sustituciones);
}

}  // namespace tavelora::sustitutos
