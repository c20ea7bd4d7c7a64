/*
 * Backs the service tests' helpers, each built from the service manager and from interceptions. A
 * clock gains a second on each intercepted Sleep once it is accelerated. A recorder keeps every
 * ChangeServiceConfig2W request in one list shared by the process. Read-only queries return a
 * service's configuration, state or process. A double answers status and process opening as
 * Windows would. Teardown stops, ends or deletes a service and ends agent processes. Each
 * intercepting class holds its replacement as a member, so the replacement lasts as long as the
 * object; the static state outlives every object and is reset only by the constructors.
 */
#include "pruebas/servicio/apoyo_servicio.h"

#include "base/manejadores.h"
#include "pruebas/apoyo/producto.h"
#include "sustitutos/comun/servicios_como_windows.h"

namespace tavelora::pruebas {

// Resets the shared state each time a clock is made. Acceleration starts on only when asked, and
// the gained time starts at zero, so one test's gain does not carry into the next clock.
RelojAcelerado::RelojAcelerado(bool desdeYa) {
  acelerado_ = desdeYa;
  ganado_ = 0;
}

ULONGLONG WINAPI RelojAcelerado::Ticks() {
  // The real GetTickCount64 is looked up once, by name, because the import this executable calls
  // now leads back to Ticks itself.
  static auto* real = Real<decltype(GetTickCount64)>(L"kernel32.dll", "GetTickCount64");
  // Example: after three accelerated Sleep calls, the reading is real time plus 3000 ms.
  return real() + ganado_;
}

void WINAPI RelojAcelerado::Dormir(DWORD ms) {
  static auto* real = Real<decltype(Sleep)>(L"kernel32.dll", "Sleep");
  real(ms);
  // The second is added after the real sleep, whatever ms asked for. A wait with a 10000 ms limit
  // that sleeps 100 ms per poll therefore ends after about ten polls.
  if (acelerado_) ganado_ += 1000;
}

RegistroReinicio::RegistroReinicio() {
  // Clears the shared list, so a test sees only the requests made since its recorder was built.
  pedidos().clear();
}

std::vector<ReinicioPedido>& RegistroReinicio::pedidos() {
  // The list is a function-local static, so it exists before any recorder and can still be read
  // after a recorder is gone.
  static std::vector<ReinicioPedido> lista;
  return lista;
}

BOOL WINAPI RegistroReinicio::Registrar(SC_HANDLE, DWORD nivel, LPVOID informacion) {
  ReinicioPedido pedido;
  pedido.nivel = nivel;
  // Only the two levels that deployment uses are decoded. A request at any other level is kept
  // with just its level number.
  if (nivel == SERVICE_CONFIG_FAILURE_ACTIONS) {
    const auto* acciones = static_cast<const SERVICE_FAILURE_ACTIONSW*>(informacion);
    pedido.periodo = acciones->dwResetPeriod;
    // A null pointer leaves the optional empty, while empty text becomes an empty string. A test
    // can therefore tell "keep what was set" from "clear it".
    if (acciones->lpRebootMsg != nullptr) pedido.mensaje = acciones->lpRebootMsg;
    if (acciones->lpCommand != nullptr) pedido.orden = acciones->lpCommand;
    // The action array is copied element by element, since the caller's buffer does not outlive
    // the call.
    pedido.acciones.assign(acciones->lpsaActions, acciones->lpsaActions + acciones->cActions);
  } else if (nivel == SERVICE_CONFIG_FAILURE_ACTIONS_FLAG) {
    pedido.bandera = static_cast<const SERVICE_FAILURE_ACTIONS_FLAG*>(informacion)
                         ->fFailureActionsOnNonCrashFailures;
  }
  pedidos().push_back(pedido);
  // Every call reports success without reaching the real manager.
  return TRUE;
}

std::optional<ConfiguracionServicio> LeerConfiguracion(const std::wstring& nombre) {
  UniqueServiceHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  UniqueServiceHandle servicio(OpenServiceW(scm.get(), nombre.c_str(), SERVICE_QUERY_CONFIG));
  // A missing service, or a manager that could not be opened, gives no value.
  if (!servicio) return std::nullopt;
  // 8192 eight-byte words make 65536 bytes, aligned for the structure. That same size is passed to
  // QueryServiceConfigW.
  std::vector<std::uint64_t> buffer(8192);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  DWORD necesario = 0;
  if (!QueryServiceConfigW(servicio.get(), config, 65536, &necesario)) return std::nullopt;
  // Null strings in the answer become empty text.
  auto texto = [](const wchar_t* t) { return t == nullptr ? std::wstring() : std::wstring(t); };
  return ConfiguracionServicio{config->dwServiceType,
                               config->dwStartType,
                               config->dwErrorControl,
                               texto(config->lpBinaryPathName),
                               texto(config->lpServiceStartName),
                               texto(config->lpDisplayName),
                               texto(config->lpLoadOrderGroup),
                               texto(config->lpDependencies)};
}

DWORD EstadoDe(const std::wstring& nombre) {
  UniqueServiceHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  UniqueServiceHandle servicio(OpenServiceW(scm.get(), nombre.c_str(), SERVICE_QUERY_STATUS));
  SERVICE_STATUS estado{};
  // 0 is not a SERVICE_ state value, so it stands for no service or a failed query.
  if (!servicio || !QueryServiceStatus(servicio.get(), &estado)) return 0;
  return estado.dwCurrentState;
}

DWORD ProcesoDelServicio(const std::wstring& nombre) {
  UniqueServiceHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  UniqueServiceHandle servicio(OpenServiceW(scm.get(), nombre.c_str(), SERVICE_QUERY_STATUS));
  SERVICE_STATUS_PROCESS estado{};
  DWORD necesario = 0;
  // The real function is called by name, so a test's intercepted QueryServiceStatusEx, which may
  // rewrite states, does not alter the process id read here.
  if (!servicio || !Real<decltype(QueryServiceStatusEx)>(L"advapi32.dll", "QueryServiceStatusEx")(
                       servicio.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&estado),
                       sizeof estado, &necesario))
    return 0;
  return estado.dwProcessId;
}

BOOL WINAPI ServiciosComoWindows::Consultar(SC_HANDLE servicio, SC_STATUS_TYPE nivel, LPBYTE datos,
                                            DWORD tam, LPDWORD necesario) {
  if (!Real<decltype(QueryServiceStatusEx)>(L"advapi32.dll", "QueryServiceStatusEx")(
          servicio, nivel, datos, tam, necesario))
    return FALSE;
  // The real answer comes first and is then rewritten in place, following the substitutes' rules
  // for that level.
  sustitutos::EstadoComoWindows(nivel, datos, tam);
  return TRUE;
}

HANDLE WINAPI ServiciosComoWindows::Abrir(DWORD acceso, BOOL heredar, DWORD proceso) {
  // A refused open fails as the real call does: it returns null, with ERROR_ACCESS_DENIED left for
  // GetLastError.
  if (sustitutos::WindowsNegariaAbrir(acceso, proceso)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return Real<decltype(OpenProcess)>(L"kernel32.dll", "OpenProcess")(acceso, heredar, proceso);
}

bool ServicioQuitado(const std::wstring& nombre) {
  UniqueServiceHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  UniqueServiceHandle servicio(OpenServiceW(scm.get(), nombre.c_str(), SERVICE_CHANGE_CONFIG));
  // If OpenServiceW fails for any other reason, such as access, the service counts as not removed.
  if (!servicio) return GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST;
  // Every field is SERVICE_NO_CHANGE, so the call alters nothing. It only probes whether the
  // manager refuses changes with ERROR_SERVICE_MARKED_FOR_DELETE; a success means the service is
  // still live.
  return !ChangeServiceConfigW(servicio.get(), SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                               SERVICE_NO_CHANGE, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr) &&
         GetLastError() == ERROR_SERVICE_MARKED_FOR_DELETE;
}

void QuitarServicio(const std::wstring& nombre) {
  UniqueServiceHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  UniqueServiceHandle servicio(OpenServiceW(scm.get(), nombre.c_str(), SERVICE_ALL_ACCESS));
  if (!servicio) return;
  SERVICE_STATUS_PROCESS estado{};
  DWORD necesario = 0;
  // The status is read before any stop, so the process id is still known afterwards. If the query
  // fails, the zeroed structure skips both branches below.
  QueryServiceStatusEx(servicio.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&estado),
                       sizeof estado, &necesario);
  if (estado.dwCurrentState == SERVICE_RUNNING) {
    SERVICE_STATUS respuesta{};
    ControlService(servicio.get(), SERVICE_CONTROL_STOP, &respuesta);
    // Waits until EstadoDe reads stopped, with the limit 10000; an accelerated clock shortens this
    // wait.
    EsperarQue([&] { return EstadoDe(nombre) == SERVICE_STOPPED; }, 10000);
  }
  if (EstadoDe(nombre) != SERVICE_STOPPED && estado.dwProcessId != 0) {
    // A service stuck starting cannot be stopped: its process is ended instead.
    UniqueHandle proceso(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, estado.dwProcessId));
    if (proceso) {
      TerminateProcess(proceso.get(), 99);
      WaitForSingleObject(proceso.get(), 5000);
    }
  }
  // Deletion is asked for whatever happened before it. While another handle stays open, the
  // service is only marked for deletion.
  DeleteService(servicio.get());
}

void TerminarAgentes(const std::wstring& copia) {
  // Each process that AgentesDe returns for the copy is ended and waited for up to 5000 ms. One
  // that cannot be opened is skipped.
  for (DWORD pid : AgentesDe(copia)) {
    UniqueHandle proceso(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid));
    if (!proceso) continue;
    TerminateProcess(proceso.get(), 99);
    WaitForSingleObject(proceso.get(), 5000);
  }
}

}  // namespace tavelora::pruebas
