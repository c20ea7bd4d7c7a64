// What Windows' service manager does when a service's process ends without the service having
// reported SERVICE_STOPPED: it counts one failure and carries out the recovery action configured
// for that failure; the last action repeats for every further failure until the reset period has
// passed without one. Wine's manager keeps no failure actions and never acts on them; the stand-in
// DLL keeps them where Windows does (the service key's "FailureActions", laid out as
// SERVICE_FAILURE_ACTIONS) and starts this program, which outlives the program that set them, as
// the service manager does. Only restarts are carried out (the installer configures nothing
// else); a reboot or a command is logged and left alone.
//
// Windows' answers, from its documentation:
// - "SERVICE_FAILURE_ACTIONSW structure" (winsvc.h): dwResetPeriod, in seconds, after which the
//   failure count is reset to 0 when there is no failure; cActions and lpsaActions; "If the
//   service controller handles more failures than there are actions, the last action is
//   repeated".
// - "SC_ACTION structure": SC_ACTION_RESTART starts the service again after Delay milliseconds.
// - "SERVICE_FAILURE_ACTIONS_FLAG structure": a failure is the service's process ending without
//   the service reporting SERVICE_STOPPED (with the flag set, a stop reported with an exit code
//   other than 0 is one too; the watcher does not act on those).
//
// One watcher per prefix (a named mutex); it ends with the prefix's Wine server. Scripts start it
// with herramientas/wine/vigilante.sh as soon as a prefix's server starts: started from inside a
// test program instead, it would keep (under Wine) that program's Unix error output, and a test
// runner reading that output would wait for the watcher's end. Its lines go to
// %TEMP%\tavelora-vigilante.log, for a test that needs to see them.

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "sustitutos/comun/servicios_como_windows.h"

namespace {

constexpr wchar_t kMutex[] = L"TaveloraSustitutoVigilanteRecuperacion";
constexpr wchar_t kClaveServicios[] = L"SYSTEM\\CurrentControlSet\\Services\\";
constexpr wchar_t kClaveAjustes[] = L"Software\\TaveloraSustitutos\\Recuperacion";
constexpr wchar_t kEnPausa[] = L"TaveloraSustitutoVigilanteEnPausa";
// How often the list of services is read again when no watched process ends meanwhile. A
// process that ends wakes the watcher at once; a service started since the last look is seen
// within this time (its process's end is counted then, as Wine keeps the service running).
constexpr DWORD kSondeoMs = 500;

struct Vigilado {
  DWORD caido = 0;  // the process whose end was already counted
  unsigned fallos = 0;
  ULONGLONG ultimoFallo = 0;
  ULONGLONG reiniciarEn = 0;  // 0: no restart pending
};

struct Acciones {
  DWORD reinicio = 0;  // seconds
  std::vector<SC_ACTION> lista;
};

void Anotar(const std::wstring& texto) {
  wchar_t carpeta[MAX_PATH] = {};
  GetTempPathW(MAX_PATH, carpeta);
  FILE* archivo = _wfopen((std::wstring(carpeta) + L"tavelora-vigilante.log").c_str(), L"a");
  if (archivo == nullptr) return;
  std::fwprintf(archivo, L"%ls\n", texto.c_str());
  std::fclose(archivo);
}

// The service's failure actions as they are now, read from where the stand-in keeps them.
Acciones AccionesDe(const std::wstring& servicio) {
  Acciones acciones;
  HKEY clave = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, (kClaveServicios + servicio).c_str(), 0, KEY_QUERY_VALUE,
                    &clave) != ERROR_SUCCESS)
    return acciones;
  std::vector<DWORD> palabras(256);
  DWORD bytes = static_cast<DWORD>(palabras.size() * sizeof(DWORD));
  DWORD tipo = 0;
  if (RegQueryValueExW(clave, L"FailureActions", nullptr, &tipo,
                       reinterpret_cast<BYTE*>(palabras.data()), &bytes) == ERROR_SUCCESS &&
      tipo == REG_BINARY && bytes >= 5 * sizeof(DWORD)) {
    acciones.reinicio = palabras[0];
    const DWORD cuantas = palabras[3];
    for (DWORD i = 0; i < cuantas && 5 + 2 * i + 1 < bytes / sizeof(DWORD); ++i)
      acciones.lista.push_back(
          SC_ACTION{static_cast<SC_ACTION_TYPE>(palabras[5 + 2 * i]), palabras[5 + 2 * i + 1]});
  }
  RegCloseKey(clave);
  return acciones;
}

// The services of the machine with their status as Wine reports it.
std::vector<std::pair<std::wstring, SERVICE_STATUS_PROCESS>> Servicios(SC_HANDLE administrador) {
  std::vector<std::pair<std::wstring, SERVICE_STATUS_PROCESS>> lista;
  std::vector<std::uint64_t> buffer(32768);
  DWORD reanudar = 0;
  for (;;) {
    DWORD necesario = 0;
    DWORD cuantos = 0;
    const BOOL completo = EnumServicesStatusExW(
        administrador, SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_STATE_ALL,
        reinterpret_cast<BYTE*>(buffer.data()), static_cast<DWORD>(buffer.size() * 8), &necesario,
        &cuantos, &reanudar, nullptr);
    if (!completo && GetLastError() != ERROR_MORE_DATA) break;
    const auto* servicios = reinterpret_cast<const ENUM_SERVICE_STATUS_PROCESSW*>(buffer.data());
    for (DWORD i = 0; i < cuantos; ++i)
      lista.emplace_back(servicios[i].lpServiceName, servicios[i].ServiceStatusProcess);
    if (completo) break;
    if (cuantos == 0) buffer.resize(necesario / 8 + 1);
  }
  return lista;
}

// Whether the service, read now that its process `pid` has ended, still says that process starts
// or runs: then it ended without reporting SERVICE_STOPPED. The list the watcher looked at was
// read before the end, and a service that stopped as it should between that read and the end
// would otherwise read as running still.
bool TerminoSinDecirNada(SC_HANDLE administrador, const std::wstring& nombre, DWORD pid) {
  SC_HANDLE servicio = OpenServiceW(administrador, nombre.c_str(), SERVICE_QUERY_STATUS);
  if (servicio == nullptr) return false;
  SERVICE_STATUS_PROCESS estado{};
  DWORD necesario = 0;
  const bool leido =
      QueryServiceStatusEx(servicio, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&estado),
                           sizeof estado, &necesario) != FALSE;
  CloseServiceHandle(servicio);
  return leido && estado.dwProcessId == pid &&
         (estado.dwCurrentState == SERVICE_START_PENDING ||
          estado.dwCurrentState == SERVICE_RUNNING);
}

void Reiniciar(SC_HANDLE administrador, const std::wstring& nombre) {
  SC_HANDLE servicio = OpenServiceW(administrador, nombre.c_str(), SERVICE_START);
  const BOOL hecho = servicio != nullptr && StartServiceW(servicio, 0, nullptr);
  const DWORD error = hecho ? 0 : GetLastError();
  if (servicio != nullptr) CloseServiceHandle(servicio);
  Anotar(L"reinicia " + nombre + L": " + (hecho ? L"hecho" : L"error " + std::to_wstring(error)));
}

// A test may make every restart come sooner than configured, down to right after the failure:
// the moment when the installer is still replacing the service's files, which on a slow or busy
// machine the configured delay reaches as well. "RetrasoMaximoMs" (REG_DWORD) of kClaveAjustes.
DWORD RetrasoMaximo() {
  DWORD valor = INFINITE;
  DWORD bytes = sizeof valor;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kClaveAjustes, L"RetrasoMaximoMs", RRF_RT_REG_DWORD, nullptr,
                   &valor, &bytes) != ERROR_SUCCESS)
    return INFINITE;
  return valor;
}

// A test may make the watcher pause after each read of the list of services, so that a service
// that stops meanwhile reaches its look at the process with the state read before the stop:
// "PausaTrasLeerMs" (REG_DWORD) of kClaveAjustes; none by default. Each pause sets the event
// kEnPausa first, so that the test stops the service inside it.
DWORD PausaTrasLeer() {
  DWORD valor = 0;
  DWORD bytes = sizeof valor;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kClaveAjustes, L"PausaTrasLeerMs", RRF_RT_REG_DWORD, nullptr,
                   &valor, &bytes) != ERROR_SUCCESS)
    return 0;
  return std::min<DWORD>(valor, 10000);
}

// One failure of the service: the action for it, when it is a restart, is scheduled.
void Fallo(const std::wstring& nombre, Vigilado& vigilado) {
  const Acciones acciones = AccionesDe(nombre);
  const ULONGLONG ahora = GetTickCount64();
  if (vigilado.fallos > 0 && acciones.reinicio != INFINITE &&
      ahora - vigilado.ultimoFallo >= static_cast<ULONGLONG>(acciones.reinicio) * 1000)
    vigilado.fallos = 0;
  ++vigilado.fallos;
  vigilado.ultimoFallo = ahora;
  if (acciones.lista.empty()) {
    Anotar(L"fallo de " + nombre + L": sin acciones");
    return;
  }
  const std::size_t indice = std::min<std::size_t>(vigilado.fallos, acciones.lista.size()) - 1;
  const SC_ACTION accion = acciones.lista[indice];
  if (accion.Type != SC_ACTION_RESTART) {
    Anotar(L"fallo de " + nombre + L": acción " + std::to_wstring(accion.Type) + L" no hecha");
    return;
  }
  const DWORD retraso = std::min(accion.Delay, RetrasoMaximo());
  Anotar(L"fallo de " + nombre + L": se reinicia en " + std::to_wstring(retraso) + L" ms");
  vigilado.reiniciarEn = ahora + retraso;
}

int Vigilar() {
  HANDLE unico = CreateMutexW(nullptr, FALSE, kMutex);
  if (unico == nullptr || GetLastError() == ERROR_ALREADY_EXISTS) return 0;
  SC_HANDLE administrador = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ENUMERATE_SERVICE);
  if (administrador == nullptr) return 1;
  const HANDLE enPausa = CreateEventW(nullptr, FALSE, FALSE, kEnPausa);
  std::map<std::wstring, Vigilado> vigilados;
  for (;;) {
    // The processes of the services that run now, to be woken by their end rather than to poll
    // (each look at the services is a round trip to the service manager).
    std::vector<HANDLE> procesos;
    const auto servicios = Servicios(administrador);
    if (const DWORD pausa = PausaTrasLeer(); pausa != 0) {
      SetEvent(enPausa);
      Sleep(pausa);
    }
    for (const auto& [nombre, estado] : servicios) {
      Vigilado& vigilado = vigilados[nombre];
      const DWORD actual = estado.dwCurrentState;
      const DWORD pid = estado.dwProcessId;
      // A service that reports SERVICE_STOPPED loses its process in Wine's manager as in
      // Windows'. One still starting or running whose process has ended said nothing: Wine
      // keeps it so for good, Windows counts a failure.
      if (pid != 0 && pid != vigilado.caido &&
          (actual == SERVICE_START_PENDING || actual == SERVICE_RUNNING) &&
          tavelora::sustitutos::ProcesoTerminado(pid)) {
        vigilado.caido = pid;
        if (TerminoSinDecirNada(administrador, nombre, pid)) Fallo(nombre, vigilado);
      }
      if (vigilado.reiniciarEn != 0 && GetTickCount64() >= vigilado.reiniciarEn) {
        vigilado.reiniciarEn = 0;
        Reiniciar(administrador, nombre);
      }
      if (pid != 0 && pid != vigilado.caido &&
          (actual == SERVICE_START_PENDING || actual == SERVICE_RUNNING) &&
          procesos.size() < MAXIMUM_WAIT_OBJECTS)
        if (HANDLE proceso = OpenProcess(SYNCHRONIZE, FALSE, pid)) procesos.push_back(proceso);
    }
    ULONGLONG espera = kSondeoMs;
    const ULONGLONG ahora = GetTickCount64();
    for (const auto& [nombre, vigilado] : vigilados)
      if (vigilado.reiniciarEn != 0)
        espera = std::min(espera, vigilado.reiniciarEn > ahora ? vigilado.reiniciarEn - ahora : 0);
    if (procesos.empty())
      Sleep(static_cast<DWORD>(espera));
    else
      WaitForMultipleObjects(static_cast<DWORD>(procesos.size()), procesos.data(), FALSE,
                             static_cast<DWORD>(espera));
    for (HANDLE proceso : procesos) CloseHandle(proceso);
  }
}

}  // namespace

// "--en-marcha" answers 0 when a watcher already runs in this prefix (its mutex exists), for a
// script that starts one detached and waits until it has taken its place.
int wmain(int argc, wchar_t** argv) {
  if (argc > 1 && std::wstring(argv[1]) == L"--en-marcha") {
    HANDLE existe = OpenMutexW(SYNCHRONIZE, FALSE, kMutex);
    if (existe == nullptr) return 1;
    CloseHandle(existe);
    return 0;
  }
  return Vigilar();
}
