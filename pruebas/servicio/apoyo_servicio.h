#pragma once
// What the service tests share: the real functions behind an intercepted import, a clock that
// runs fast on demand, the recovery settings asked for, and reading and clearing services.

#include <windows.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pruebas/apoyo/intercepcion.h"

namespace tavelora::pruebas {

// The function itself, whatever the test executable's import table points to now.
template <typename Function>
Function* Real(const wchar_t* dll, const char* nombre) {
  return reinterpret_cast<Function*>(
      reinterpret_cast<void*>(GetProcAddress(LoadLibraryW(dll), nombre)));
}

// An interception kept alive by whoever holds the pointer (tables of cases hold several).
template <typename Function>
std::shared_ptr<void> Parche(const char* nombre, Function* reemplazo) {
  return std::make_shared<Intercepta<Function>>(nombre, reemplazo);
}

// GetTickCount64 is real time plus what the clock gained; once accelerated, every Sleep also
// moves it a second ahead, so a ten-second wait ends after ten short polls.
class RelojAcelerado {
 public:
  explicit RelojAcelerado(bool desdeYa);
  static void Acelerar() { acelerado_ = true; }

 private:
  static ULONGLONG WINAPI Ticks();
  static void WINAPI Dormir(DWORD ms);
  static inline std::atomic<bool> acelerado_{false};
  static inline std::atomic<ULONGLONG> ganado_{0};
  Intercepta<decltype(GetTickCount64)> ticks_{"GetTickCount64", &Ticks};
  Intercepta<decltype(Sleep)> dormir_{"Sleep", &Dormir};
};

// What ChangeServiceConfig2W was asked for; each call succeeds (Wine refuses the second level).
struct ReinicioPedido {
  DWORD nivel = 0;
  DWORD periodo = 0;
  // The reboot message and command as asked: none (null keeps what was set) or the text.
  std::optional<std::wstring> mensaje;
  std::optional<std::wstring> orden;
  std::vector<SC_ACTION> acciones;
  BOOL bandera = FALSE;
};
class RegistroReinicio {
 public:
  RegistroReinicio();
  static std::vector<ReinicioPedido>& pedidos();

 private:
  static BOOL WINAPI Registrar(SC_HANDLE, DWORD nivel, LPVOID informacion);
  Intercepta<decltype(ChangeServiceConfig2W)> parche_{"ChangeServiceConfig2W", &Registrar};
};

struct ConfiguracionServicio {
  DWORD tipo = 0, inicio = 0, errores = 0;
  std::wstring binario, cuenta, visible, grupo, dependencias;
};
[[nodiscard]] std::optional<ConfiguracionServicio> LeerConfiguracion(const std::wstring& nombre);
// SERVICE_RUNNING and so on; 0 when there is no such service.
[[nodiscard]] DWORD EstadoDe(const std::wstring& nombre);

// Deleted, or marked for deletion while a handle to it is still open.
[[nodiscard]] bool ServicioQuitado(const std::wstring& nombre);

// The process of the service, 0 when it has none or there is no such service.
[[nodiscard]] DWORD ProcesoDelServicio(const std::wstring& nombre);

// The service manager as Windows answers the code under test where Wine's does not: a service
// whose process ended while it was starting or stopping reads as stopped, and a service's process
// opens to be ended only with SeDebugPrivilege enabled.
class ServiciosComoWindows {
 private:
  static BOOL WINAPI Consultar(SC_HANDLE servicio, SC_STATUS_TYPE nivel, LPBYTE datos, DWORD tam,
                               LPDWORD necesario);
  static HANDLE WINAPI Abrir(DWORD acceso, BOOL heredar, DWORD proceso);
  Intercepta<decltype(QueryServiceStatusEx)> consultar_{"QueryServiceStatusEx", &Consultar};
  Intercepta<decltype(OpenProcess)> abrir_{"OpenProcess", &Abrir};
};

// Stops (or ends the process of) and deletes the service if it exists.
void QuitarServicio(const std::wstring& nombre);

// Ends every agent started from that copy.
void TerminarAgentes(const std::wstring& copia);

}  // namespace tavelora::pruebas
