// Loaded into a service's process once Wine's service manager has started it (the stand-in in the
// program that starts the service does it as soon as StartServiceW returns, see
// acciones_fallo.cpp). On Windows every service runs in session 0, apart from the users'
// sessions, and reaches a user's session only through that user's token; Wine runs it in the one
// session it has, the signed-in user's, where the service could start a program directly. This
// DLL makes the service's process answer as Windows answers a service:
//
// - ProcessIdToSessionId of its own process: 0. "Any program running in the context of a service
//   will have a session identifier of zero (0)" ("WTSQueryUserToken function",
//   https://learn.microsoft.com/windows/win32/api/wtsapi32/nf-wtsapi32-wtsqueryusertoken).
// - WTSQueryUserToken, from the same page: only a caller running as LocalSystem, which holds
//   SE_TCB_NAME, gets a token; any other gets ERROR_PRIVILEGE_NOT_HELD (1314). The account a
//   service runs as is the one its key names in "ObjectName", where the service manager keeps it;
//   a service created without one runs as LocalSystem ("CreateServiceW function", its
//   lpServiceStartName:
//   https://learn.microsoft.com/windows/win32/api/winsvc/nf-winsvc-createservicew). A null handle
//   pointer gets ERROR_INVALID_PARAMETER (87); session 0, where nobody signs in, ERROR_NO_TOKEN
//   (1008); a session that does not exist, ERROR_FILE_NOT_FOUND (2). The session where a user is
//   signed in is Wine's own, whose user is Wine's: its token is a primary token of that user,
//   whose session is that session.
// - SetTokenInformation with TokenSessionId needs SE_TCB_NAME ("TOKEN_INFORMATION_CLASS
//   enumeration", TokenSessionId, and "Access Rights for Access-Token Objects",
//   TOKEN_ADJUST_SESSIONID: "The SE_TCB_NAME privilege is required"), so it fails with 1314 for a
//   service that does not run as LocalSystem.
//
// A session opened beside Wine's one (sesiones.h) has the same user signed in, as when one person
// has a console and a remote session. CreateProcessAsUserW starts the program in the token's
// session ("CreateProcessAsUserW function": "runs in the security context of the user
// represented by the specified token"; the token's TokenSessionId is its session,
// https://learn.microsoft.com/windows/win32/api/processthreadsapi/nf-processthreadsapi-createprocessasuserw).
// Wine starts it in its own session, so a program for another session is started suspended and
// put there before it runs. The session of each token this DLL gave or set is kept beside it, as
// Wine keeps none in the token.

#include <windows.h>
#include <wtsapi32.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "sustitutos/comun/importaciones.h"
#include "sustitutos/comun/servicios_como_windows.h"
#include "sustitutos/comun/sesiones.h"

namespace tavelora::sustitutos {

namespace {

constexpr wchar_t kClaveServicios[] = L"SYSTEM\\CurrentControlSet\\Services\\";
constexpr wchar_t kSistemaLocal[] = L"LocalSystem";

decltype(&ProcessIdToSessionId) originalSesion = nullptr;
decltype(&WTSQueryUserToken) originalTokenDeSesion = nullptr;
decltype(&SetTokenInformation) originalPonerToken = nullptr;
decltype(&CreateProcessAsUserW) originalCrearComo = nullptr;

// The session of each token given or set here, by the token's id.
std::mutex cerrojo;
std::map<std::uint64_t, DWORD>& SesionesDeTokens() {
  static std::map<std::uint64_t, DWORD> sesiones;
  return sesiones;
}

std::optional<std::uint64_t> IdDeToken(HANDLE token) {
  TOKEN_STATISTICS estadisticas{};
  DWORD largo = 0;
  if (!GetTokenInformation(token, TokenStatistics, &estadisticas, sizeof estadisticas, &largo))
    return std::nullopt;
  return (static_cast<std::uint64_t>(static_cast<DWORD>(estadisticas.TokenId.HighPart)) << 32) |
         estadisticas.TokenId.LowPart;
}

void AnotarSesion(HANDLE token, DWORD sesion) {
  if (const std::optional<std::uint64_t> id = IdDeToken(token)) {
    const std::lock_guard<std::mutex> guardia(cerrojo);
    SesionesDeTokens()[*id] = sesion;
  }
}

std::optional<DWORD> SesionDeToken(HANDLE token) {
  const std::optional<std::uint64_t> id = IdDeToken(token);
  if (!id) return std::nullopt;
  const std::lock_guard<std::mutex> guardia(cerrojo);
  const auto hallada = SesionesDeTokens().find(*id);
  if (hallada == SesionesDeTokens().end()) return std::nullopt;
  return hallada->second;
}

// The session Wine runs every program in: the one where the user is signed in.
DWORD SesionDelUsuario() {
  DWORD sesion = 0;
  if (!originalSesion(GetCurrentProcessId(), &sesion)) return 0;
  return sesion;
}

// Whether this service runs as LocalSystem, as its key says. Read once, at the first call that
// needs it: a service's account is the one it was started with.
bool ComoSistemaLocal() {
  static std::once_flag una;
  static bool sistema = false;
  std::call_once(una, [] {
    const std::wstring nombre = ServicioDelProceso(GetCurrentProcessId());
    if (nombre.empty()) return;
    HKEY clave = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, (kClaveServicios + nombre).c_str(), 0, KEY_QUERY_VALUE,
                      &clave) != ERROR_SUCCESS)
      return;
    wchar_t cuenta[256] = {};
    DWORD tam = sizeof cuenta - sizeof(wchar_t);
    DWORD tipo = 0;
    const LSTATUS leido = RegQueryValueExW(clave, L"ObjectName", nullptr, &tipo,
                                           reinterpret_cast<BYTE*>(cuenta), &tam);
    RegCloseKey(clave);
    if (leido == ERROR_FILE_NOT_FOUND)
      sistema = true;
    else if (leido == ERROR_SUCCESS && (tipo == REG_SZ || tipo == REG_EXPAND_SZ))
      sistema = _wcsicmp(cuenta, kSistemaLocal) == 0;
  });
  return sistema;
}

BOOL WINAPI SesionDeProceso(DWORD proceso, DWORD* sesion) {
  if (proceso != GetCurrentProcessId() || sesion == nullptr) return originalSesion(proceso, sesion);
  *sesion = 0;
  return TRUE;
}

BOOL WINAPI TokenDeSesion(ULONG sesion, PHANDLE token) {
  if (token == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *token = nullptr;
  if (!ComoSistemaLocal()) {
    SetLastError(ERROR_PRIVILEGE_NOT_HELD);
    return FALSE;
  }
  if (sesion == 0) {
    SetLastError(ERROR_NO_TOKEN);
    return FALSE;
  }
  if (sesion != SesionDelUsuario() && !ExisteSesion(sesion)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  HANDLE propio = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY, &propio)) return FALSE;
  HANDLE usuario = nullptr;
  const BOOL copiado = DuplicateTokenEx(propio, MAXIMUM_ALLOWED, nullptr, SecurityImpersonation,
                                        TokenPrimary, &usuario);
  const DWORD error = GetLastError();
  CloseHandle(propio);
  if (!copiado) {
    SetLastError(error);
    return FALSE;
  }
  DWORD suya = sesion;
  if (!originalPonerToken(usuario, TokenSessionId, &suya, sizeof suya)) {
    const DWORD fallo = GetLastError();
    CloseHandle(usuario);
    SetLastError(fallo);
    return FALSE;
  }
  AnotarSesion(usuario, sesion);
  *token = usuario;
  return TRUE;
}

BOOL WINAPI PonerToken(HANDLE token, TOKEN_INFORMATION_CLASS clase, LPVOID datos, DWORD tam) {
  if (clase == TokenSessionId && !ComoSistemaLocal()) {
    SetLastError(ERROR_PRIVILEGE_NOT_HELD);
    return FALSE;
  }
  if (!originalPonerToken(token, clase, datos, tam)) return FALSE;
  if (clase == TokenSessionId && datos != nullptr && tam >= sizeof(DWORD))
    AnotarSesion(token, *static_cast<const DWORD*>(datos));
  return TRUE;
}

BOOL WINAPI CrearComo(HANDLE token, LPCWSTR programa, LPWSTR linea, LPSECURITY_ATTRIBUTES proceso,
                      LPSECURITY_ATTRIBUTES hilo, BOOL heredar, DWORD banderas, LPVOID entorno,
                      LPCWSTR carpeta, LPSTARTUPINFOW inicio, LPPROCESS_INFORMATION datos) {
  const std::optional<DWORD> sesion = SesionDeToken(token);
  if (!sesion || *sesion == SesionDelUsuario() || datos == nullptr)
    return originalCrearComo(token, programa, linea, proceso, hilo, heredar, banderas, entorno,
                             carpeta, inicio, datos);
  if (!originalCrearComo(token, programa, linea, proceso, hilo, heredar,
                         banderas | CREATE_SUSPENDED, entorno, carpeta, inicio, datos))
    return FALSE;
  if (!PonerEnSesion(datos->hProcess, *sesion) ||
      ((banderas & CREATE_SUSPENDED) == 0 &&
       ResumeThread(datos->hThread) == static_cast<DWORD>(-1))) {
    const DWORD error = GetLastError();
    TerminateProcess(datos->hProcess, 1);
    CloseHandle(datos->hThread);
    CloseHandle(datos->hProcess);
    *datos = PROCESS_INFORMATION{};
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

const Sustitucion kSustituciones[] = {
    {L"kernel32.dll", "ProcessIdToSessionId", reinterpret_cast<void*>(&SesionDeProceso),
     reinterpret_cast<void**>(&originalSesion)},
    {L"wtsapi32.dll", "WTSQueryUserToken", reinterpret_cast<void*>(&TokenDeSesion),
     reinterpret_cast<void**>(&originalTokenDeSesion)},
    {L"advapi32.dll", "SetTokenInformation", reinterpret_cast<void*>(&PonerToken),
     reinterpret_cast<void**>(&originalPonerToken)},
    {L"advapi32.dll", "CreateProcessAsUserW", reinterpret_cast<void*>(&CrearComo),
     reinterpret_cast<void**>(&originalCrearComo)},
};

void TomarImportaciones() {
  Sustituir(GetModuleHandleW(nullptr), kSustituciones);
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
