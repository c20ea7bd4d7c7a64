// Injected into a program started by the launcher (LanzadorSustitutos.exe), before its first
// instruction runs. Wine's service manager refuses the failure-actions flag (error 124) and keeps
// no failure actions; this DLL takes over the program's ChangeServiceConfig2W for those two
// levels, stores what was asked where Windows keeps it (the service key's "FailureActions"
// REG_BINARY and "FailureActionsOnNonCrashFailures" REG_DWORD) and answers as Windows would.
// Every other level goes to Wine.
//
// It also carries the launcher's requested failures (see fallos_programa.h): any import of the
// program can be made to fail on its n-th call, counted from the start or from a given log line.
// The replacements below ask FalloDelPrograma themselves; every other requested import gets a
// generic stand-in.
//
// With TAVELORA_SUSTITUTO_SESION set (a decimal session id), the program is told it runs in that
// session: a program started by a management tool as LocalSystem runs in session 0, where Wine
// never puts anything. With TAVELORA_SUSTITUTO_CUENTA set, the program's own token is another
// account's than the person signed in to the session (Wine's user, whom the session still names):
// "sistema" is LocalSystem (user "S-1-5-18", account name "SYSTEM"), as under such a tool;
// "tecnico" is an administrator whose credentials were typed at the elevation prompt of the
// signed-in person's session (user "S-1-5-21-0-0-0-1001", account name "tecnico"). Every other
// token reads as it is. Such a token brings its own profile, kept where Windows keeps it: its
// ProfileList entry, its profile folder, its hive under HKEY_USERS (LocalSystem's is ".DEFAULT"),
// which is the program's HKEY_CURRENT_USER, and its shell folders, which SHGetFolderPathW gives
// for the token. With TAVELORA_SUSTITUTO_CONSOLA=ninguna nobody is signed in at the console
// (WTSGetActiveConsoleSessionId answers 0xFFFFFFFF). With TAVELORA_SUSTITUTO_PROCESOS=ajenos,
// every other process is one of another account: it can be opened to query or wait for, and to be
// ended only with SeDebugPrivilege enabled (5 otherwise).
//
// With TAVELORA_SUSTITUTO_PANTALLA=alto-contraste, the program reads high contrast as turned on,
// which Wine never reports; the colours stay the system colours the prefix gives.
//
// Always, as Windows' service manager answers where Wine's does not (servicios_como_windows.h):
// a service whose process ended while it was starting or stopping reads as stopped, refuses a
// control as a stopped one does (1062), and a service's process opens to be ended only with
// SeDebugPrivilege enabled (5 otherwise). The recovery actions stored here are carried out by
// VigilanteRecuperacion.exe (vigilante.cpp), started the first time actions are stored.
//
// With TAVELORA_SUSTITUTO_SERVICIO=sesion-0, every service the program starts runs as Windows runs
// it, in session 0: as soon as StartServiceW has the service's process started (Wine's service
// manager starts it, not the launcher), SustitutoServicioSesion0.dll is loaded into that process
// (sesion_0.cpp), before the program can ask anything of the service.
//
// With TAVELORA_SUSTITUTO_SESIONES=varias, a session may be opened beside Wine's one (sesiones.h):
// ProcessIdToSessionId of another process answers the session that process reads as its own.
//
// With TAVELORA_SUSTITUTO_ESCANER set, the files the program writes or renames are shown to the
// launcher's scanner (escaner.h).
//
// With TAVELORA_SUSTITUTO_PERMISOS=windows, the program reads the owners and DACLs Windows gives
// the system drive's folders and what is made in them (permisos.h).

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>

#include <cstdint>
#include <cwchar>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sustitutos/acciones-fallo/escaner.h"
#include "sustitutos/acciones-fallo/fallos_programa.h"
#include "sustitutos/acciones-fallo/permisos.h"
#include "sustitutos/comun/importaciones.h"
#include "sustitutos/comun/inyectar.h"
#include "sustitutos/comun/servicios_como_windows.h"
#include "sustitutos/comun/sesiones.h"

namespace tavelora::sustitutos {

namespace {

constexpr wchar_t kClaveServicios[] = L"SYSTEM\\CurrentControlSet\\Services\\";

decltype(&ChangeServiceConfig2W) originalCambiar = nullptr;
decltype(&OpenServiceW) originalAbrir = nullptr;
decltype(&CreateServiceW) originalCrear = nullptr;
decltype(&CloseServiceHandle) originalCerrar = nullptr;
decltype(&ProcessIdToSessionId) originalSesion = nullptr;
decltype(&OpenProcessToken) originalAbrirToken = nullptr;
decltype(&GetTokenInformation) originalLeerToken = nullptr;
decltype(&GetSecurityInfo) originalLeerSeguridad = nullptr;
decltype(&GetUserNameW) originalNombreUsuario = nullptr;
decltype(&OpenProcess) originalAbrirProceso = nullptr;
decltype(&QueryServiceStatusEx) originalEstadoEx = nullptr;
decltype(&QueryServiceStatus) originalEstado = nullptr;
decltype(&ControlService) originalControlar = nullptr;
decltype(&SystemParametersInfoW) originalParametros = nullptr;
decltype(&SHGetFolderPathW) originalCarpeta = nullptr;
decltype(&WTSGetActiveConsoleSessionId) originalConsola = nullptr;
decltype(&StartServiceW) originalArrancar = nullptr;
decltype(&StartServiceCtrlDispatcherW) originalDespachar = nullptr;

constexpr wchar_t kDllServicioSesion0[] = L"SustitutoServicioSesion0.dll";
// How long loading the stand-in into a service's process may take.
constexpr DWORD kCargaEnServicioMs = 30000;

// The accounts a program's own token may read as, and where Windows keeps each one's profile.
// LocalSystem: https://learn.microsoft.com/windows/win32/services/localsystem-account (its
// HKEY_CURRENT_USER is the default user's, HKEY_USERS\.DEFAULT; its profile is the system
// profile under System32\config, ProfileList entry S-1-5-18).
struct CuentaDelToken {
  const wchar_t* pedida;  // the value of TAVELORA_SUSTITUTO_CUENTA
  const wchar_t* sid;
  const wchar_t* nombre;
  const wchar_t* perfilGuardado;  // ProfileImagePath as Windows stores it
  const wchar_t* colmena;         // its key under HKEY_USERS
};
constexpr CuentaDelToken kCuentas[] = {
    {L"sistema", L"S-1-5-18", L"SYSTEM", L"%systemroot%\\system32\\config\\systemprofile",
     L".DEFAULT"},
    {L"tecnico", L"S-1-5-21-0-0-0-1001", L"tecnico", L"C:\\users\\tecnico", L"S-1-5-21-0-0-0-1001"},
};
constexpr wchar_t kListaPerfiles[] =
    L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\";
constexpr const wchar_t* kCarpetasDelPerfil[] = {
    L"\\AppData",
    L"\\AppData\\Roaming",
    L"\\AppData\\Local",
    L"\\Desktop",
    L"\\AppData\\Roaming\\Microsoft",
    L"\\AppData\\Roaming\\Microsoft\\Windows",
    L"\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu",
    L"\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs"};

// The session the program is told it runs in; none when the environment does not ask for one.
std::optional<DWORD> SesionPedida() {
  static const std::optional<DWORD> pedida = []() -> std::optional<DWORD> {
    wchar_t texto[16] = {};
    const DWORD largo = GetEnvironmentVariableW(L"TAVELORA_SUSTITUTO_SESION", texto, 16);
    if (largo == 0 || largo >= 16) return std::nullopt;
    return static_cast<DWORD>(wcstoul(texto, nullptr, 10));
  }();
  return pedida;
}

// The account the program's own token reads as; none when the environment does not ask.
const CuentaDelToken* CuentaPedida() {
  static const CuentaDelToken* pedida = []() -> const CuentaDelToken* {
    wchar_t texto[16] = {};
    const DWORD largo = GetEnvironmentVariableW(L"TAVELORA_SUSTITUTO_CUENTA", texto, 16);
    if (largo == 0 || largo >= 16) return nullptr;
    for (const CuentaDelToken& cuenta : kCuentas)
      if (std::wstring_view(texto) == cuenta.pedida) return &cuenta;
    return nullptr;
  }();
  return pedida;
}

// Whether the launcher gave this program the environment variable with exactly that value.
bool VariableEs(const wchar_t* nombre, std::wstring_view valor) {
  wchar_t texto[16] = {};
  const DWORD largo = GetEnvironmentVariableW(nombre, texto, 16);
  return largo > 0 && largo < 16 && std::wstring_view(texto) == valor;
}

// Whether nobody is signed in at the console.
bool SinConsola() {
  static const bool pedido = VariableEs(L"TAVELORA_SUSTITUTO_CONSOLA", L"ninguna");
  return pedido;
}

// The requested account's profile folder, expanded; empty when none is requested.
std::wstring PerfilPedido() {
  const CuentaDelToken* cuenta = CuentaPedida();
  if (cuenta == nullptr) return {};
  wchar_t perfil[MAX_PATH] = {};
  const DWORD largo = ExpandEnvironmentStringsW(cuenta->perfilGuardado, perfil, MAX_PATH);
  if (largo == 0 || largo > MAX_PATH) return {};
  return perfil;
}

// The requested account's profile as Windows keeps it while the account is signed in: its
// ProfileList entry, its folders and its hive, which becomes the program's HKEY_CURRENT_USER
// (RegOverridePredefKey:
// https://learn.microsoft.com/windows/win32/api/winreg/nf-winreg-regoverridepredefkey).
void PrepararCuentaPedida() {
  const CuentaDelToken* cuenta = CuentaPedida();
  if (cuenta == nullptr) return;
  HKEY entrada = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, (std::wstring(kListaPerfiles) + cuenta->sid).c_str(), 0,
                      nullptr, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &entrada,
                      nullptr) == ERROR_SUCCESS) {
    RegSetValueExW(entrada, L"ProfileImagePath", 0, REG_EXPAND_SZ,
                   reinterpret_cast<const BYTE*>(cuenta->perfilGuardado),
                   static_cast<DWORD>((wcslen(cuenta->perfilGuardado) + 1) * sizeof(wchar_t)));
    RegCloseKey(entrada);
  }
  const std::wstring perfil = PerfilPedido();
  if (!perfil.empty()) {
    CreateDirectoryW(perfil.c_str(), nullptr);
    for (const wchar_t* carpeta : kCarpetasDelPerfil)
      CreateDirectoryW((perfil + carpeta).c_str(), nullptr);
  }
  HKEY colmena = nullptr;
  if (RegCreateKeyExW(HKEY_USERS, cuenta->colmena, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &colmena,
                      nullptr) == ERROR_SUCCESS) {
    RegOverridePredefKey(HKEY_CURRENT_USER, colmena);
    RegCloseKey(colmena);
  }
}

// Whether the services this program starts run in session 0, as on Windows.
bool ServiciosEnSesion0() {
  static const bool pedido = VariableEs(L"TAVELORA_SUSTITUTO_SERVICIO", L"sesion-0");
  return pedido;
}

// Whether other processes may run in sessions besides Wine's one.
bool VariasSesiones() {
  static const bool pedido = VariableEs(L"TAVELORA_SUSTITUTO_SESIONES", L"varias");
  return pedido;
}

// Whether every other process is to answer as one of another account.
bool ProcesosAjenos() {
  static const bool pedido = VariableEs(L"TAVELORA_SUSTITUTO_PROCESOS", L"ajenos");
  return pedido;
}

// Whether the user is to read as one who turned high contrast on.
bool AltoContraste() {
  static const bool pedido = [] {
    wchar_t texto[32] = {};
    const DWORD largo = GetEnvironmentVariableW(L"TAVELORA_SUSTITUTO_PANTALLA", texto, 32);
    return largo > 0 && largo < 32 && std::wstring_view(texto) == L"alto-contraste";
  }();
  return pedido;
}

// SPI_GETHIGHCONTRAST as Windows answers it with high contrast on: the structure's size must be
// given, and the flags say the feature is available and on ("HIGHCONTRASTW structure" and
// "SystemParametersInfoW function", Microsoft Learn). Every other request goes to Wine.
BOOL WINAPI Parametros(UINT accion, UINT parametro, PVOID valor, UINT actualizar) {
  if (const DWORD error = FalloDelPrograma("SystemParametersInfoW")) {
    SetLastError(error);
    return FALSE;
  }
  if (!AltoContraste() || accion != SPI_GETHIGHCONTRAST)
    return originalParametros(accion, parametro, valor, actualizar);
  auto* contraste = static_cast<HIGHCONTRASTW*>(valor);
  if (contraste == nullptr || contraste->cbSize != sizeof(HIGHCONTRASTW)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  static wchar_t esquema[] = L"High Contrast Black";
  contraste->dwFlags = HCF_HIGHCONTRASTON | HCF_AVAILABLE | HCF_HOTKEYAVAILABLE;
  contraste->lpszDefaultScheme = esquema;
  return TRUE;
}

// A token's own identity: two handles to one token give the same id, a copy gets another.
std::optional<LUID> IdDeToken(HANDLE token) {
  TOKEN_STATISTICS estadisticas{};
  DWORD largo = 0;
  if (!originalLeerToken(token, TokenStatistics, &estadisticas, sizeof estadisticas, &largo))
    return std::nullopt;
  return estadisticas.TokenId;
}

bool EsTokenPropio(HANDLE token) {
  HANDLE propio = nullptr;
  if (!originalAbrirToken(GetCurrentProcess(), TOKEN_QUERY, &propio)) return false;
  const std::optional<LUID> suyo = IdDeToken(token);
  const std::optional<LUID> nuestro = IdDeToken(propio);
  CloseHandle(propio);
  return suyo && nuestro && suyo->LowPart == nuestro->LowPart &&
         suyo->HighPart == nuestro->HighPart;
}

// The service key is named after the service; a handle does not tell its name, so the names
// given when handles were opened are kept.
std::mutex cerrojo;
std::map<SC_HANDLE, std::wstring>& Nombres() {
  static std::map<SC_HANDLE, std::wstring> nombres;
  return nombres;
}

void Anotar(SC_HANDLE servicio, LPCWSTR nombre) {
  if (servicio == nullptr || nombre == nullptr) return;
  const std::lock_guard<std::mutex> guardia(cerrojo);
  Nombres()[servicio] = nombre;
}

// For a handle opened before the takeover: through its display name, unique on the machine.
std::wstring NombreDe(SC_HANDLE servicio) {
  {
    const std::lock_guard<std::mutex> guardia(cerrojo);
    const auto encontrado = Nombres().find(servicio);
    if (encontrado != Nombres().end()) return encontrado->second;
  }
  DWORD necesario = 0;
  QueryServiceConfigW(servicio, nullptr, 0, &necesario);
  if (necesario == 0) return {};
  std::vector<std::uint64_t> buffer(necesario / sizeof(std::uint64_t) + 1);
  auto* configuracion = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  if (!QueryServiceConfigW(servicio, configuracion, necesario, &necesario) ||
      configuracion->lpDisplayName == nullptr)
    return {};
  SC_HANDLE administrador = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (administrador == nullptr) return {};
  wchar_t nombre[257] = {};
  DWORD largo = 257;
  const BOOL hallado =
      GetServiceKeyNameW(administrador, configuracion->lpDisplayName, nombre, &largo);
  CloseServiceHandle(administrador);
  return hallado ? std::wstring(nombre) : std::wstring();
}

// The layout Windows stores: reset period, the reboot message and command as placeholders, the
// action count, the offset of the actions (0x14 when there are any), then type and delay of each.
std::vector<BYTE> AccionesGuardadas(const SERVICE_FAILURE_ACTIONSW& acciones) {
  std::vector<DWORD> palabras = {acciones.dwResetPeriod, 0, 0, acciones.cActions,
                                 acciones.cActions != 0 ? 0x14u : 0u};
  for (DWORD i = 0; i < acciones.cActions; ++i) {
    palabras.push_back(static_cast<DWORD>(acciones.lpsaActions[i].Type));
    palabras.push_back(acciones.lpsaActions[i].Delay);
  }
  const auto* bytes = reinterpret_cast<const BYTE*>(palabras.data());
  return std::vector<BYTE>(bytes, bytes + palabras.size() * sizeof(DWORD));
}

// Windows: a null text leaves the value as it is, an empty one removes it.
LSTATUS PonerTextoOpcional(HKEY clave, const wchar_t* valor, const wchar_t* texto) {
  if (texto == nullptr) return ERROR_SUCCESS;
  if (texto[0] == L'\0') {
    const LSTATUS estado = RegDeleteValueW(clave, valor);
    return estado == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : estado;
  }
  return RegSetValueExW(clave, valor, 0, REG_SZ, reinterpret_cast<const BYTE*>(texto),
                        static_cast<DWORD>((wcslen(texto) + 1) * sizeof(wchar_t)));
}

LSTATUS Guardar(HKEY clave, DWORD nivel, const void* informacion) {
  if (nivel == SERVICE_CONFIG_FAILURE_ACTIONS_FLAG) {
    const DWORD bandera = static_cast<const SERVICE_FAILURE_ACTIONS_FLAG*>(informacion)
                                  ->fFailureActionsOnNonCrashFailures
                              ? 1
                              : 0;
    return RegSetValueExW(clave, L"FailureActionsOnNonCrashFailures", 0, REG_DWORD,
                          reinterpret_cast<const BYTE*>(&bandera), sizeof bandera);
  }
  const auto& acciones = *static_cast<const SERVICE_FAILURE_ACTIONSW*>(informacion);
  LSTATUS estado = PonerTextoOpcional(clave, L"RebootMessage", acciones.lpRebootMsg);
  if (estado == ERROR_SUCCESS)
    estado = PonerTextoOpcional(clave, L"FailureCommand", acciones.lpCommand);
  // Without an action list Windows keeps the actions and the reset period it had.
  if (estado != ERROR_SUCCESS || acciones.lpsaActions == nullptr) return estado;
  const std::vector<BYTE> binario = AccionesGuardadas(acciones);
  return RegSetValueExW(clave, L"FailureActions", 0, REG_BINARY, binario.data(),
                        static_cast<DWORD>(binario.size()));
}

// The service manager carries the actions out; Wine's does not, so the watcher beside this DLL
// does, from a process of its own that outlives this program, as the manager outlives it.
void AsegurarVigilante() {
  static std::once_flag una;
  std::call_once(una, [] {
    HANDLE existe = OpenMutexW(SYNCHRONIZE, FALSE, L"TaveloraSustitutoVigilanteRecuperacion");
    if (existe != nullptr) {
      CloseHandle(existe);
      return;
    }
    HMODULE propio = nullptr;
    if (!GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<LPCWSTR>(&AsegurarVigilante), &propio))
      return;
    wchar_t ruta[MAX_PATH] = {};
    const DWORD largo = GetModuleFileNameW(propio, ruta, MAX_PATH);
    if (largo == 0 || largo >= MAX_PATH) return;
    std::wstring programa(ruta, largo);
    programa = programa.substr(0, programa.rfind(L'\\')) + L"\\VigilanteRecuperacion.exe";
    std::wstring linea = L"\"" + programa + L"\"";
    // The watcher outlives the program that starts it, and with it whatever it inherits: under
    // Wine a detached program keeps its parent's Unix output, so a test runner reading that
    // output would wait for the watcher's end. Its standard handles are the null device instead.
    SECURITY_ATTRIBUTES heredable{sizeof heredable, nullptr, TRUE};
    HANDLE nulo =
        CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    &heredable, OPEN_EXISTING, 0, nullptr);
    if (nulo == INVALID_HANDLE_VALUE) return;
    STARTUPINFOW inicio{};
    inicio.cb = sizeof inicio;
    inicio.dwFlags = STARTF_USESTDHANDLES;
    inicio.hStdInput = nulo;
    inicio.hStdOutput = nulo;
    inicio.hStdError = nulo;
    PROCESS_INFORMATION datos{};
    if (CreateProcessW(programa.c_str(), linea.data(), nullptr, nullptr, TRUE,
                       DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &inicio,
                       &datos)) {
      CloseHandle(datos.hThread);
      CloseHandle(datos.hProcess);
    }
    CloseHandle(nulo);
  });
}

BOOL WINAPI CambiarConfiguracion2(SC_HANDLE servicio, DWORD nivel, LPVOID informacion) {
  if (const DWORD error = FalloDelPrograma("ChangeServiceConfig2W")) {
    SetLastError(error);
    return FALSE;
  }
  if (nivel != SERVICE_CONFIG_FAILURE_ACTIONS && nivel != SERVICE_CONFIG_FAILURE_ACTIONS_FLAG)
    return originalCambiar(servicio, nivel, informacion);
  if (informacion == nullptr) {
    SetLastError(ERROR_INVALID_ADDRESS);
    return FALSE;
  }
  const std::wstring nombre = NombreDe(servicio);
  if (nombre.empty()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  HKEY clave = nullptr;
  LSTATUS estado = RegOpenKeyExW(HKEY_LOCAL_MACHINE, (kClaveServicios + nombre).c_str(), 0,
                                 KEY_SET_VALUE, &clave);
  if (estado == ERROR_SUCCESS) {
    estado = Guardar(clave, nivel, informacion);
    RegCloseKey(clave);
    if (estado == ERROR_SUCCESS && nivel == SERVICE_CONFIG_FAILURE_ACTIONS) AsegurarVigilante();
  } else if (estado == ERROR_FILE_NOT_FOUND) {
    estado = ERROR_SERVICE_MARKED_FOR_DELETE;
  }
  SetLastError(static_cast<DWORD>(estado));
  return estado == ERROR_SUCCESS;
}

SC_HANDLE WINAPI AbrirServicio(SC_HANDLE administrador, LPCWSTR nombre, DWORD acceso) {
  if (const DWORD error = FalloDelPrograma("OpenServiceW")) {
    SetLastError(error);
    return nullptr;
  }
  SC_HANDLE servicio = originalAbrir(administrador, nombre, acceso);
  const DWORD error = GetLastError();
  Anotar(servicio, nombre);
  SetLastError(error);
  return servicio;
}

SC_HANDLE WINAPI CrearServicio(SC_HANDLE administrador, LPCWSTR nombre, LPCWSTR visible,
                               DWORD acceso, DWORD tipo, DWORD inicio, DWORD errores,
                               LPCWSTR binario, LPCWSTR grupo, LPDWORD etiqueta,
                               LPCWSTR dependencias, LPCWSTR cuenta, LPCWSTR clave) {
  if (const DWORD error = FalloDelPrograma("CreateServiceW")) {
    SetLastError(error);
    return nullptr;
  }
  SC_HANDLE servicio = originalCrear(administrador, nombre, visible, acceso, tipo, inicio, errores,
                                     binario, grupo, etiqueta, dependencias, cuenta, clave);
  const DWORD error = GetLastError();
  Anotar(servicio, nombre);
  SetLastError(error);
  return servicio;
}

// Loads the session-0 stand-in into the service's process. The service is at least starting
// (StartServiceW returns once it has reported so), so its process is known.
void LlevarASesion0(SC_HANDLE servicio) {
  SERVICE_STATUS_PROCESS estado{};
  DWORD necesario = 0;
  if (!originalEstadoEx(servicio, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&estado),
                        sizeof estado, &necesario) ||
      estado.dwProcessId == 0)
    return;
  HANDLE proceso =
      originalAbrirProceso(PROCESS_CREATE_THREAD | PROCESS_VM_OPERATION | PROCESS_VM_WRITE |
                               PROCESS_QUERY_INFORMATION | SYNCHRONIZE,
                           FALSE, estado.dwProcessId);
  if (proceso == nullptr) return;
  // A failure leaves the service as Wine runs it; what it then does shows in its own log.
  (void)InyectarDll(proceso, JuntoAEsteModulo(kDllServicioSesion0), kCargaEnServicioMs);
  CloseHandle(proceso);
}

BOOL WINAPI ArrancarServicio(SC_HANDLE servicio, DWORD cuantos, LPCWSTR* argumentos) {
  if (const DWORD error = FalloDelPrograma("StartServiceW")) {
    SetLastError(error);
    return FALSE;
  }
  const BOOL arrancado = originalArrancar(servicio, cuantos, argumentos);
  const DWORD error = GetLastError();
  if (ServiciosEnSesion0() && (arrancado || error == ERROR_SERVICE_ALREADY_RUNNING))
    LlevarASesion0(servicio);
  SetLastError(error);
  return arrancado;
}

BOOL WINAPI CerrarServicio(SC_HANDLE servicio) {
  {
    const std::lock_guard<std::mutex> guardia(cerrojo);
    Nombres().erase(servicio);
  }
  return originalCerrar(servicio);
}

BOOL WINAPI SesionDeProceso(DWORD proceso, DWORD* sesion) {
  if (const DWORD error = FalloDelPrograma("ProcessIdToSessionId")) {
    SetLastError(error);
    return FALSE;
  }
  if (VariasSesiones() && proceso != GetCurrentProcessId() && sesion != nullptr) {
    HANDLE otro = originalAbrirProceso(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, proceso);
    const std::optional<DWORD> suya =
        otro != nullptr ? SesionSegunElProceso(otro) : std::optional<DWORD>();
    if (otro != nullptr) CloseHandle(otro);
    if (suya) {
      *sesion = *suya;
      return TRUE;
    }
  }
  const std::optional<DWORD> pedida = SesionPedida();
  if (!pedida || proceso != GetCurrentProcessId() || sesion == nullptr)
    return originalSesion(proceso, sesion);
  *sesion = *pedida;
  return TRUE;
}

BOOL WINAPI AbrirToken(HANDLE proceso, DWORD acceso, PHANDLE token) {
  if (const DWORD error = FalloDelPrograma("OpenProcessToken")) {
    SetLastError(error);
    return FALSE;
  }
  return originalAbrirToken(proceso, acceso, token);
}

// TokenUser of the program's own token answers the requested account's SID, laid out as Windows
// lays it out: the TOKEN_USER, then the SID it points to.
BOOL WINAPI LeerToken(HANDLE token, TOKEN_INFORMATION_CLASS clase, LPVOID datos, DWORD tam,
                      PDWORD largo) {
  if (const DWORD error = FalloDelPrograma("GetTokenInformation")) {
    SetLastError(error);
    return FALSE;
  }
  const CuentaDelToken* cuenta = CuentaPedida();
  if (clase != TokenUser || cuenta == nullptr || !EsTokenPropio(token))
    return originalLeerToken(token, clase, datos, tam, largo);
  PSID pedido = nullptr;
  if (!ConvertStringSidToSidW(cuenta->sid, &pedido)) return FALSE;
  const DWORD largoSid = GetLengthSid(pedido);
  const DWORD necesario = sizeof(TOKEN_USER) + largoSid;
  if (largo != nullptr) *largo = necesario;
  if (datos == nullptr || tam < necesario) {
    LocalFree(pedido);
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  auto* usuario = static_cast<TOKEN_USER*>(datos);
  PSID sid = static_cast<BYTE*>(datos) + sizeof(TOKEN_USER);
  CopySid(largoSid, sid, pedido);
  LocalFree(pedido);
  usuario->User.Sid = sid;
  usuario->User.Attributes = 0;
  return TRUE;
}

// Wine makes every item's owner up as its own user, the account the bench runs as. When the
// program's token is another account, what that account made as an elevated administrator (or
// as LocalSystem) is owned on Windows by its token's default owner, the Administrators group for
// both ("TOKEN_OWNER structure (ntifs.h)": a new object is owned by the token's Owner unless a
// descriptor says otherwise; "How Security Descriptors are Set on New Directory Objects": for a
// member of the built-in Administrators group, as LocalSystem is, the system sets the token's
// default owner to that group; both on learn.microsoft.com): an owner, and
// the allow entries Wine makes up for that owner from the Unix mode, read back as Wine's user are
// answered as Administrators'. The rest of the DACL is Wine's own, so what the tests open to
// everyone stays so.
// Windows' service manager takes the dispatcher of a process it started for a service; any other
// process that calls StartServiceCtrlDispatcherW, as a program run from a console or by another
// program is, gets ERROR_FAILED_SERVICE_CONTROLLER_CONNECT ("StartServiceCtrlDispatcherW
// function", learn.microsoft.com/windows/win32/api/winsvc/nf-winsvc-startservicectrldispatcherw).
// Wine's connects it to the pipe of whichever service its service manager is starting at that
// moment. Every program this DLL is loaded into was started by the launcher, never by the
// service manager.
BOOL WINAPI DespacharServicio(const SERVICE_TABLE_ENTRYW* tabla) {
  if (const DWORD error = FalloDelPrograma("StartServiceCtrlDispatcherW")) {
    SetLastError(error);
    return FALSE;
  }
  (void)tabla;
  SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  return FALSE;
}

DWORD WINAPI LeerSeguridad(HANDLE item, SE_OBJECT_TYPE tipo, SECURITY_INFORMATION informacion,
                           PSID* dueno, PSID* grupo, PACL* dacl, PACL* sacl,
                           PSECURITY_DESCRIPTOR* descriptor) {
  const DWORD resultado =
      originalLeerSeguridad(item, tipo, informacion, dueno, grupo, dacl, sacl, descriptor);
  if (resultado != ERROR_SUCCESS || CuentaPedida() == nullptr || dueno == nullptr ||
      *dueno == nullptr)
    return resultado;
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return resultado;
  std::vector<std::uint64_t> datos(64);
  DWORD largo = 0;
  const bool leido =
      originalLeerToken(token, TokenUser, datos.data(),
                        static_cast<DWORD>(datos.size() * sizeof(std::uint64_t)), &largo) != FALSE;
  CloseHandle(token);
  if (!leido) return resultado;
  static BYTE administradores[SECURITY_MAX_SID_SIZE] = {};
  static DWORD largoAdministradores = sizeof administradores;
  static const bool hecho = CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr,
                                               administradores, &largoAdministradores) != FALSE;
  if (!hecho) return resultado;
  const PSID wine = reinterpret_cast<TOKEN_USER*>(datos.data())->User.Sid;
  if (EqualSid(wine, *dueno)) *dueno = administradores;
  // The entries Wine makes up for its user from the owner's Unix mode are the same account's.
  ACL_SIZE_INFORMATION tamano{};
  if (dacl == nullptr || *dacl == nullptr ||
      !GetAclInformation(*dacl, &tamano, sizeof tamano, AclSizeInformation))
    return resultado;
  // Valid until this thread's next call, as long as the caller needs it here.
  static thread_local std::vector<std::uint64_t> nueva;
  nueva.assign(tamano.AclBytesInUse / sizeof(std::uint64_t) + 1, 0);
  auto* acl = reinterpret_cast<PACL>(nueva.data());
  if (!InitializeAcl(acl, static_cast<DWORD>(nueva.size() * sizeof(std::uint64_t)),
                     (*dacl)->AclRevision))
    return resultado;
  for (DWORD i = 0; i < tamano.AceCount; ++i) {
    void* entrada = nullptr;
    if (!GetAce(*dacl, i, &entrada)) return resultado;
    const auto* cabecera = static_cast<const ACE_HEADER*>(entrada);
    const auto* permitida = static_cast<const ACCESS_ALLOWED_ACE*>(entrada);
    const bool deWine = cabecera->AceType == ACCESS_ALLOWED_ACE_TYPE &&
                        EqualSid(const_cast<DWORD*>(&permitida->SidStart), wine);
    if (!(deWine ? AddAccessAllowedAceEx(acl, (*dacl)->AclRevision, cabecera->AceFlags,
                                         permitida->Mask, administradores)
                 : AddAce(acl, (*dacl)->AclRevision, MAXDWORD, entrada, cabecera->AceSize)))
      return resultado;
  }
  *dacl = acl;
  return resultado;
}

// With a null token Windows gives the folders of the calling process's token, here the requested
// account's: what Wine places in its own user's profile moves to that account's profile
// (https://learn.microsoft.com/windows/win32/api/shlobj_core/nf-shlobj_core-shgetfolderpathw).
HRESULT WINAPI CarpetaDelShell(HWND ventana, int csidl, HANDLE token, DWORD banderas, LPWSTR ruta) {
  if (const DWORD error = FalloDelPrograma("SHGetFolderPathW")) return HRESULT_FROM_WIN32(error);
  const HRESULT resultado = originalCarpeta(ventana, csidl, token, banderas, ruta);
  const std::wstring perfil = PerfilPedido();
  if (FAILED(resultado) || token != nullptr || perfil.empty() || ruta == nullptr) return resultado;
  wchar_t propio[MAX_PATH] = {};
  if (FAILED(originalCarpeta(nullptr, CSIDL_PROFILE, nullptr, SHGFP_TYPE_CURRENT, propio)))
    return resultado;
  const std::size_t largo = wcslen(propio);
  if (largo == 0 || _wcsnicmp(ruta, propio, largo) != 0 ||
      (ruta[largo] != L'\\' && ruta[largo] != L'\0'))
    return resultado;
  const std::wstring movida = perfil + (ruta + largo);
  if (movida.size() >= MAX_PATH) return E_FAIL;
  wcscpy(ruta, movida.c_str());
  return resultado;
}

// https://learn.microsoft.com/windows/win32/api/winbase/nf-winbase-wtsgetactiveconsolesessionid:
// 0xFFFFFFFF when no session is attached to the physical console.
DWORD WINAPI SesionDeConsola() {
  if (SinConsola()) return 0xFFFFFFFF;
  return originalConsola();
}

HANDLE WINAPI AbrirProceso(DWORD acceso, BOOL heredar, DWORD proceso) {
  if (const DWORD error = FalloDelPrograma("OpenProcess")) {
    SetLastError(error);
    return nullptr;
  }
  // Another account's process does not grant an administrator PROCESS_TERMINATE, unless the
  // caller has SeDebugPrivilege enabled: then "the requested access is granted regardless of the
  // contents of the security descriptor"
  // (https://learn.microsoft.com/windows/win32/api/processthreadsapi/nf-processthreadsapi-openprocess).
  if ((ProcesosAjenos() && (acceso & PROCESS_TERMINATE) != 0 && proceso != GetCurrentProcessId() &&
       !DepuracionActivada()) ||
      WindowsNegariaAbrir(acceso, proceso)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return originalAbrirProceso(acceso, heredar, proceso);
}

// The status as Windows gives it; false with the error of the failed query.
bool EstadoDe(SC_HANDLE servicio, SERVICE_STATUS_PROCESS& estado) {
  DWORD necesario = 0;
  if (!originalEstadoEx(servicio, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&estado),
                        sizeof estado, &necesario))
    return false;
  EstadoComoWindows(estado);
  return true;
}

void CopiarEstado(const SERVICE_STATUS_PROCESS& de, SERVICE_STATUS& a) {
  a.dwServiceType = de.dwServiceType;
  a.dwCurrentState = de.dwCurrentState;
  a.dwControlsAccepted = de.dwControlsAccepted;
  a.dwWin32ExitCode = de.dwWin32ExitCode;
  a.dwServiceSpecificExitCode = de.dwServiceSpecificExitCode;
  a.dwCheckPoint = de.dwCheckPoint;
  a.dwWaitHint = de.dwWaitHint;
}

BOOL WINAPI EstadoServicioEx(SC_HANDLE servicio, SC_STATUS_TYPE nivel, LPBYTE datos, DWORD tam,
                             LPDWORD necesario) {
  if (const DWORD error = FalloDelPrograma("QueryServiceStatusEx")) {
    SetLastError(error);
    return FALSE;
  }
  if (!originalEstadoEx(servicio, nivel, datos, tam, necesario)) return FALSE;
  EstadoComoWindows(nivel, datos, tam);
  return TRUE;
}

BOOL WINAPI EstadoServicio(SC_HANDLE servicio, LPSERVICE_STATUS estado) {
  if (const DWORD error = FalloDelPrograma("QueryServiceStatus")) {
    SetLastError(error);
    return FALSE;
  }
  SERVICE_STATUS_PROCESS completo{};
  if (estado == nullptr || !EstadoDe(servicio, completo)) return originalEstado(servicio, estado);
  CopiarEstado(completo, *estado);
  return TRUE;
}

BOOL WINAPI ControlarServicio(SC_HANDLE servicio, DWORD control, LPSERVICE_STATUS estado) {
  if (const DWORD error = FalloDelPrograma("ControlService")) {
    SetLastError(error);
    return FALSE;
  }
  SERVICE_STATUS_PROCESS completo{};
  if (control != SERVICE_CONTROL_INTERROGATE && EstadoDe(servicio, completo) &&
      completo.dwCurrentState == SERVICE_STOPPED) {
    if (estado != nullptr) CopiarEstado(completo, *estado);
    SetLastError(ERROR_SERVICE_NOT_ACTIVE);
    return FALSE;
  }
  return originalControlar(servicio, control, estado);
}

BOOL WINAPI NombreUsuario(LPWSTR nombre, LPDWORD tam) {
  if (const DWORD error = FalloDelPrograma("GetUserNameW")) {
    SetLastError(error);
    return FALSE;
  }
  const CuentaDelToken* cuenta = CuentaPedida();
  if (cuenta == nullptr) return originalNombreUsuario(nombre, tam);
  if (tam == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const DWORD necesario = static_cast<DWORD>(wcslen(cuenta->nombre) + 1);
  if (nombre == nullptr || *tam < necesario) {
    *tam = necesario;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  wcscpy(nombre, cuenta->nombre);
  *tam = necesario;
  return TRUE;
}

const Sustitucion kSustituciones[] = {
    {L"advapi32.dll", "ChangeServiceConfig2W", reinterpret_cast<void*>(&CambiarConfiguracion2),
     reinterpret_cast<void**>(&originalCambiar)},
    {L"advapi32.dll", "OpenServiceW", reinterpret_cast<void*>(&AbrirServicio),
     reinterpret_cast<void**>(&originalAbrir)},
    {L"advapi32.dll", "CreateServiceW", reinterpret_cast<void*>(&CrearServicio),
     reinterpret_cast<void**>(&originalCrear)},
    {L"advapi32.dll", "StartServiceW", reinterpret_cast<void*>(&ArrancarServicio),
     reinterpret_cast<void**>(&originalArrancar)},
    {L"advapi32.dll", "CloseServiceHandle", reinterpret_cast<void*>(&CerrarServicio),
     reinterpret_cast<void**>(&originalCerrar)},
    {L"kernel32.dll", "ProcessIdToSessionId", reinterpret_cast<void*>(&SesionDeProceso),
     reinterpret_cast<void**>(&originalSesion)},
    {L"advapi32.dll", "OpenProcessToken", reinterpret_cast<void*>(&AbrirToken),
     reinterpret_cast<void**>(&originalAbrirToken)},
    {L"advapi32.dll", "GetTokenInformation", reinterpret_cast<void*>(&LeerToken),
     reinterpret_cast<void**>(&originalLeerToken)},
    {L"advapi32.dll", "StartServiceCtrlDispatcherW", reinterpret_cast<void*>(&DespacharServicio),
     reinterpret_cast<void**>(&originalDespachar)},
    {L"advapi32.dll", "GetSecurityInfo", reinterpret_cast<void*>(&LeerSeguridad),
     reinterpret_cast<void**>(&originalLeerSeguridad)},
    {L"advapi32.dll", "GetUserNameW", reinterpret_cast<void*>(&NombreUsuario),
     reinterpret_cast<void**>(&originalNombreUsuario)},
    {L"kernel32.dll", "OpenProcess", reinterpret_cast<void*>(&AbrirProceso),
     reinterpret_cast<void**>(&originalAbrirProceso)},
    {L"advapi32.dll", "QueryServiceStatusEx", reinterpret_cast<void*>(&EstadoServicioEx),
     reinterpret_cast<void**>(&originalEstadoEx)},
    {L"advapi32.dll", "QueryServiceStatus", reinterpret_cast<void*>(&EstadoServicio),
     reinterpret_cast<void**>(&originalEstado)},
    {L"advapi32.dll", "ControlService", reinterpret_cast<void*>(&ControlarServicio),
     reinterpret_cast<void**>(&originalControlar)},
    {L"user32.dll", "SystemParametersInfoW", reinterpret_cast<void*>(&Parametros),
     reinterpret_cast<void**>(&originalParametros)},
    {L"shell32.dll", "SHGetFolderPathW", reinterpret_cast<void*>(&CarpetaDelShell),
     reinterpret_cast<void**>(&originalCarpeta)},
    {L"kernel32.dll", "WTSGetActiveConsoleSessionId", reinterpret_cast<void*>(&SesionDeConsola),
     reinterpret_cast<void**>(&originalConsola)},
};

void TomarImportaciones() {
  const HMODULE programa = GetModuleHandleW(nullptr);
  std::vector<const char*> propias;
  for (const auto& sustitucion : kSustituciones) propias.push_back(sustitucion.funcion);
  if (HayEscaner())
    for (const char* funcion : kImportacionesDelEscaner) propias.push_back(funcion);
  PrepararFallosDelPrograma(programa, propias.data(), static_cast<int>(propias.size()));
  if (HayEscaner()) TomarImportacionesDelEscaner(programa);
  Sustituir(programa, kSustituciones);
  // Last: its replacements pass each call on to what the program called before.
  if (HayPermisosDeWindows()) TomarImportacionesDePermisos(programa);
  PrepararCuentaPedida();
}

}  // namespace

}  // namespace tavelora::sustitutos

extern "C" BOOL WINAPI DllMain(HINSTANCE modulo, DWORD motivo, LPVOID) {
  if (motivo == DLL_PROCESS_ATTACH) {
    DisableThreadLibraryCalls(modulo);
    tavelora::sustitutos::TomarImportaciones();
  }
  return TRUE;
}
