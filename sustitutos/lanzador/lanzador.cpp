// Starts a program of the test prefix with stand-in DLLs inside it: the program is created
// suspended, each DLL is loaded into it by a remote thread calling LoadLibraryW, and only then
// does the program run. Its exit code is the launcher's.
//
//   LanzadorSustitutos.exe [--dll <dll>]... [--contexto <name>]...
//                          [--fallo <function> <n> <error>]...
//                          [--fallo-valor <function> <n> <error> <value>]...
//                          [--corte <function> <n>] [--tras <text>] -- <program> [args]
//
// Without --dll the stand-ins beside the launcher are injected (SustitutoAccionesFallo.dll).
// "--fallo" makes the n-th call of that import of the program (any function it imports by name)
// fail with the Windows error given (decimal or 0x...; n = 0 fails every call): the call returns
// 0 (FALSE, NULL), or the
// value given with "--fallo-valor" (-1 for INVALID_HANDLE_VALUE, the error itself for a registry
// call, 0x400 for GetFileAttributesW to report a link). With "--tras" the calls are counted only
// from the first write of the program that contains the text, a line of its log. "--corte" ends
// the program at once on the n-th call of that import, before the call, as a forced end or a
// power cut does (no handler runs); it then ends with code 0xC0DE (49374). They reach the
// DLL through TAVELORA_SUSTITUTO_FALLOS and TAVELORA_SUSTITUTO_FALLOS_TRAS in the program's
// environment. "--contexto" gives the program the answers Windows gives in one way of running
// it that Wine never shows (see kContextos). The launcher's own failures end it with code 254
// and a line on the standard error.
//
// In the context "escaner" the launcher is also the machine's scanner: the program asks it,
// through a pipe named in TAVELORA_SUSTITUTO_ESCANER, to look at each file it has just written
// or renamed, and the launcher opens every executable among them (a file that begins with "MZ")
// for reading, sharing read and write but not delete, and keeps it open for kRetencionMs after
// answering, as antivirus, the search indexer and backup agents do on Windows. Meanwhile a
// rename, move or deletion of that file fails with ERROR_SHARING_VIOLATION (32). Documented on
// learn.microsoft.com: "CreateFileW function", Remarks, the sharing-mode table (a later open
// that asks for DELETE fails while another handle does not share delete) and "System Error
// Codes (0-499)" (ERROR_SHARING_VIOLATION: "The process cannot access the file because it is
// being used by another process.").

#include <windows.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "sustitutos/comun/crear_proceso.h"
#include "sustitutos/comun/inyectar.h"

namespace {

constexpr int kCodigoFalloPropio = 254;
constexpr DWORD kCargaMs = 30000;
constexpr wchar_t kVariableFallos[] = L"TAVELORA_SUSTITUTO_FALLOS";
constexpr wchar_t kVariableTras[] = L"TAVELORA_SUSTITUTO_FALLOS_TRAS";
constexpr wchar_t kVariableSesion[] = L"TAVELORA_SUSTITUTO_SESION";
constexpr wchar_t kVariableCuenta[] = L"TAVELORA_SUSTITUTO_CUENTA";
constexpr wchar_t kVariableProcesos[] = L"TAVELORA_SUSTITUTO_PROCESOS";
constexpr wchar_t kVariablePantalla[] = L"TAVELORA_SUSTITUTO_PANTALLA";
constexpr wchar_t kVariableEscaner[] = L"TAVELORA_SUSTITUTO_ESCANER";
constexpr wchar_t kVariableConsola[] = L"TAVELORA_SUSTITUTO_CONSOLA";
constexpr wchar_t kVariableServicio[] = L"TAVELORA_SUSTITUTO_SERVICIO";
constexpr wchar_t kVariableSesiones[] = L"TAVELORA_SUSTITUTO_SESIONES";
constexpr wchar_t kVariablePermisos[] = L"TAVELORA_SUSTITUTO_PERMISOS";
constexpr const wchar_t* kDllsPorDefecto[] = {L"SustitutoAccionesFallo.dll"};
// How long the scanner keeps an executable it was shown: a few hundred milliseconds, as a
// scanner's look at a fresh program takes.
constexpr DWORD kRetencionMs = 400;
constexpr DWORD kTamMensaje = 65536;

// Ways Windows runs the installer that Wine does not: each is the failures it adds
// ("function=error@n", n = 0 for every call), the session the program is told it runs in, the
// account its own token reads as (the session still names Wine's user as the one signed in),
// how other processes answer, whether anybody is signed in at the console, and where the services
// the program starts run.
struct Contexto {
  const wchar_t* nombre;
  const wchar_t* fallos;
  const wchar_t* sesion = nullptr;    // nullptr: the real one
  const wchar_t* cuenta = nullptr;    // nullptr: the real one; "sistema": LocalSystem;
                                      // "tecnico": an administrator who is not signed in
  const wchar_t* procesos = nullptr;  // "ajenos": every other process is another account's
  const wchar_t* consola = nullptr;   // "ninguna": nobody is signed in at the console
  const wchar_t* pantalla = nullptr;  // "alto-contraste": the user turned high contrast on
  bool escaner = false;               // the launcher holds each fresh executable for a moment
  const wchar_t* servicio = nullptr;  // "sesion-0": they run in session 0, as on Windows
  const wchar_t* sesiones = nullptr;  // "varias": other sessions may be open beside Wine's
  const wchar_t* permisos = nullptr;  // "windows": files carry Windows' owners and DACLs
};
constexpr Contexto kContextos[] = {
    // An elevated administrator lacks the primary-token privilege.
    {.nombre = L"administrador-windows",
     .fallos = L"CreateProcessAsUserW=1314@0",
     .servicio = L"sesion-0"},
    // The same with the secondary logon service disabled by policy.
    {.nombre = L"administrador-sin-inicio-secundario",
     .fallos = L"CreateProcessAsUserW=1314@0;CreateProcessWithTokenW=1058@0",
     .servicio = L"sesion-0"},
    // A management tool's silent deployment: LocalSystem, in the services' session.
    {.nombre = L"sistema-sesion-0",
     .fallos = L"",
     .sesion = L"0",
     .cuenta = L"sistema",
     .servicio = L"sesion-0"},
    // The agents run under other accounts (or LocalSystem): an elevated administrator may query
    // them and wait for them, not end them.
    {L"agentes-de-otra-cuenta", L"", nullptr, nullptr, L"ajenos"},
    // A user who reads the screen in high contrast (Wine always reports it off); the colours
    // are the prefix's own system colours.
    {L"alto-contraste", L"", nullptr, nullptr, nullptr, nullptr, L"alto-contraste"},
    // A scanner (antivirus, indexer, backup agent) opens every fresh executable for a moment,
    // without delete sharing.
    {L"escaner", L"", nullptr, nullptr, nullptr, nullptr, nullptr, true},
    // A standard user's session where a technician typed an administrator's credentials at the
    // elevation prompt: the token, its profile and its HKEY_CURRENT_USER are the administrator's,
    // the session, its desktop and its agent the signed-in person's.
    {.nombre = L"elevado-con-otra-cuenta",
     .fallos = L"",
     .cuenta = L"tecnico",
     .servicio = L"sesion-0"},
    // Nobody is signed in at the console (a deployment before anyone logged on).
    {L"nadie-en-la-consola", L"", nullptr, nullptr, nullptr, L"ninguna"},
    // The services the program starts run in session 0 and reach a user's session only through
    // that user's token, as on Windows (Wine runs them in the user's session); the contexts
    // above that are Windows' ways of running the installer include it.
    {.nombre = L"servicio-en-sesion-0", .fallos = L"", .servicio = L"sesion-0"},
    // Several people signed in (fast user switching, a terminal server): a program may run in a
    // session opened beside Wine's, and is seen there; the services run in session 0.
    {.nombre = L"varias-sesiones", .fallos = L"", .servicio = L"sesion-0", .sesiones = L"varias"},
    // The system drive's permissions and owners as Windows has them (Wine keeps no descriptor):
    // what users may make under C:\ and ProgramData, what TrustedInstaller holds under Program
    // Files, what the program secured, inherited and passed down as Windows does.
    {.nombre = L"permisos-de-windows", .fallos = L"", .permisos = L"windows"},
};

[[noreturn]] void Fallar(const std::string& motivo) {
  throw std::runtime_error(motivo + " (error " + std::to_string(GetLastError()) + ")");
}

struct Manejador {
  HANDLE valor = nullptr;
  ~Manejador() {
    if (valor != nullptr) CloseHandle(valor);
  }
};

// Quotes one argument so that CommandLineToArgvW reads it back unchanged.
std::wstring Citar(const std::wstring& argumento) {
  if (!argumento.empty() && argumento.find_first_of(L" \t\"") == std::wstring::npos)
    return argumento;
  std::wstring citado = L"\"";
  std::size_t barras = 0;
  for (wchar_t c : argumento) {
    if (c == L'\\') {
      ++barras;
      continue;
    }
    // Backslashes count only before a quote: there they are doubled, and the quote escaped.
    citado.append(c == L'"' ? barras * 2 + 1 : barras, L'\\');
    citado += c;
    barras = 0;
  }
  citado.append(barras * 2, L'\\');
  return citado + L"\"";
}

std::wstring CarpetaPropia() {
  std::vector<wchar_t> ruta(32768);
  const DWORD largo = GetModuleFileNameW(nullptr, ruta.data(), 32768);
  if (largo == 0 || largo >= 32768) Fallar("no se sabe dónde está el lanzador");
  std::wstring texto(ruta.data(), largo);
  return texto.substr(0, texto.rfind(L'\\'));
}

std::wstring RutaCompleta(const std::wstring& ruta) {
  std::vector<wchar_t> completa(32768);
  const DWORD largo = GetFullPathNameW(ruta.c_str(), 32768, completa.data(), nullptr);
  if (largo == 0 || largo >= 32768) Fallar("ruta no valida");
  return std::wstring(completa.data(), largo);
}

void Inyectar(HANDLE proceso, const std::wstring& dll) {
  if (const char* fallo = tavelora::sustitutos::InyectarDll(proceso, dll, kCargaMs)) Fallar(fallo);
}

// Keeps one handle open for kRetencionMs, then closes it.
DWORD WINAPI SoltarTrasRetener(void* manejador) {
  Sleep(kRetencionMs);
  CloseHandle(static_cast<HANDLE>(manejador));
  return 0;
}

// Opens the file as a scanner does; an executable stays open for a while, anything else is let go.
void Retener(const std::wstring& ruta) {
  HANDLE archivo = CreateFileW(ruta.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (archivo == INVALID_HANDLE_VALUE) return;
  char cabecera[2] = {};
  DWORD leidos = 0;
  const bool ejecutable = ReadFile(archivo, cabecera, 2, &leidos, nullptr) && leidos == 2 &&
                          cabecera[0] == 'M' && cabecera[1] == 'Z';
  HANDLE hilo =
      ejecutable ? CreateThread(nullptr, 0, SoltarTrasRetener, archivo, 0, nullptr) : nullptr;
  if (hilo == nullptr)
    CloseHandle(archivo);
  else
    CloseHandle(hilo);
}

HANDLE NuevaInstancia(const std::wstring& nombre) {
  return CreateNamedPipeW(nombre.c_str(), PIPE_ACCESS_DUPLEX,
                          PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                          PIPE_UNLIMITED_INSTANCES, kTamMensaje, kTamMensaje, 0, nullptr);
}

// Serves the program's requests, one path each; the answer is sent once the file is held, so
// the program's next step already meets the scanner. One instance always waits, so that a
// request never finds the pipe missing.
struct Escaner {
  std::wstring nombre;
  HANDLE espera = INVALID_HANDLE_VALUE;
};
DWORD WINAPI Escanear(void* datos) {
  auto* escaner = static_cast<Escaner*>(datos);
  HANDLE actual = escaner->espera;
  std::vector<wchar_t> mensaje(kTamMensaje / sizeof(wchar_t));
  while (actual != INVALID_HANDLE_VALUE) {
    const bool conectado =
        ConnectNamedPipe(actual, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED;
    HANDLE siguiente = NuevaInstancia(escaner->nombre);
    DWORD leidos = 0;
    if (conectado && ReadFile(actual, mensaje.data(), kTamMensaje, &leidos, nullptr)) {
      Retener(std::wstring(mensaje.data(), leidos / sizeof(wchar_t)));
      DWORD escritos = 0;
      WriteFile(actual, "1", 1, &escritos, nullptr);
      FlushFileBuffers(actual);
    }
    DisconnectNamedPipe(actual);
    CloseHandle(actual);
    actual = siguiente;
  }
  return 0;
}

void EmpezarEscaner() {
  static Escaner escaner;
  escaner.nombre = L"\\\\.\\pipe\\TaveloraEscaner-" + std::to_wstring(GetCurrentProcessId());
  escaner.espera = NuevaInstancia(escaner.nombre);
  if (escaner.espera == INVALID_HANDLE_VALUE) Fallar("no se pudo abrir la tubería del escáner");
  HANDLE hilo = CreateThread(nullptr, 0, Escanear, &escaner, 0, nullptr);
  if (hilo == nullptr) Fallar("no se pudo empezar el escáner");
  CloseHandle(hilo);
  SetEnvironmentVariableW(kVariableEscaner, escaner.nombre.c_str());
}

int Lanzar(int cuantos, wchar_t** argumentos) {
  std::vector<std::wstring> dlls;
  std::wstring fallos;
  std::wstring tras;
  const wchar_t* sesion = nullptr;
  const wchar_t* cuenta = nullptr;
  const wchar_t* procesos = nullptr;
  const wchar_t* pantalla = nullptr;
  bool escaner = false;
  const wchar_t* consola = nullptr;
  const wchar_t* servicio = nullptr;
  const wchar_t* sesiones = nullptr;
  const wchar_t* permisos = nullptr;
  int i = 1;
  for (; i < cuantos; ++i) {
    const std::wstring opcion = argumentos[i];
    if (opcion == L"--") break;
    if (opcion == L"--dll" && i + 1 < cuantos) {
      dlls.push_back(RutaCompleta(argumentos[++i]));
    } else if (opcion == L"--contexto" && i + 1 < cuantos) {
      const std::wstring nombre = argumentos[++i];
      const Contexto* elegido = nullptr;
      for (const Contexto& contexto : kContextos)
        if (nombre == contexto.nombre) elegido = &contexto;
      if (elegido == nullptr) throw std::runtime_error("contexto desconocido");
      if (!fallos.empty() && elegido->fallos[0] != L'\0') fallos += L';';
      fallos += elegido->fallos;
      if (elegido->sesion != nullptr) sesion = elegido->sesion;
      if (elegido->cuenta != nullptr) cuenta = elegido->cuenta;
      if (elegido->procesos != nullptr) procesos = elegido->procesos;
      if (elegido->pantalla != nullptr) pantalla = elegido->pantalla;
      escaner = escaner || elegido->escaner;
      if (elegido->consola != nullptr) consola = elegido->consola;
      if (elegido->servicio != nullptr) servicio = elegido->servicio;
      if (elegido->sesiones != nullptr) sesiones = elegido->sesiones;
      if (elegido->permisos != nullptr) permisos = elegido->permisos;
    } else if (opcion == L"--fallo" && i + 3 < cuantos) {
      if (!fallos.empty()) fallos += L';';
      fallos +=
          std::wstring(argumentos[i + 1]) + L"=" + argumentos[i + 3] + L"@" + argumentos[i + 2];
      i += 3;
    } else if (opcion == L"--fallo-valor" && i + 4 < cuantos) {
      if (!fallos.empty()) fallos += L';';
      fallos += std::wstring(argumentos[i + 1]) + L"=" + argumentos[i + 3] + L"@" +
                argumentos[i + 2] + L"#" + argumentos[i + 4];
      i += 4;
    } else if (opcion == L"--corte" && i + 2 < cuantos) {
      if (!fallos.empty()) fallos += L';';
      fallos += std::wstring(argumentos[i + 1]) + L"=corte@" + argumentos[i + 2];
      i += 2;
    } else if (opcion == L"--tras" && i + 1 < cuantos) {
      tras = argumentos[++i];
    } else {
      throw std::runtime_error(
          "argumentos: [--dll <dll>]... [--contexto <nombre>]... "
          "[--fallo <función> <n> <error>]... "
          "[--fallo-valor <función> <n> <error> <valor>]... [--corte <función> <n>] "
          "[--tras <texto>] "
          "-- <programa> [argumentos]");
    }
  }
  if (i + 1 >= cuantos) throw std::runtime_error("falta el programa tras --");
  if (dlls.empty())
    for (const wchar_t* nombre : kDllsPorDefecto) dlls.push_back(CarpetaPropia() + L"\\" + nombre);

  const std::wstring programa = RutaCompleta(argumentos[i + 1]);
  std::wstring linea = Citar(programa);
  for (int j = i + 2; j < cuantos; ++j) linea += L" " + Citar(argumentos[j]);
  // The program inherits the launcher's environment, with the requested failures or none.
  SetEnvironmentVariableW(kVariableFallos, fallos.empty() ? nullptr : fallos.c_str());
  SetEnvironmentVariableW(kVariableTras, tras.empty() ? nullptr : tras.c_str());
  SetEnvironmentVariableW(kVariableSesion, sesion);
  SetEnvironmentVariableW(kVariableCuenta, cuenta);
  SetEnvironmentVariableW(kVariableProcesos, procesos);
  SetEnvironmentVariableW(kVariablePantalla, pantalla);
  SetEnvironmentVariableW(kVariableEscaner, nullptr);
  if (escaner) EmpezarEscaner();
  SetEnvironmentVariableW(kVariableConsola, consola);
  SetEnvironmentVariableW(kVariableServicio, servicio);
  SetEnvironmentVariableW(kVariableSesiones, sesiones);
  SetEnvironmentVariableW(kVariablePermisos, permisos);

  STARTUPINFOW inicio{};
  inicio.cb = sizeof inicio;
  PROCESS_INFORMATION datos{};
  if (!tavelora::sustitutos::CrearProcesoReintentando(programa.c_str(), linea.data(), TRUE,
                                                      CREATE_SUSPENDED, nullptr, nullptr, &inicio,
                                                      &datos))
    Fallar("no se pudo crear el programa");
  Manejador proceso{datos.hProcess};
  Manejador hilo{datos.hThread};
  try {
    for (const std::wstring& dll : dlls) Inyectar(proceso.valor, dll);
  } catch (...) {
    TerminateProcess(proceso.valor, kCodigoFalloPropio);
    throw;
  }
  if (ResumeThread(hilo.valor) == static_cast<DWORD>(-1)) {
    TerminateProcess(proceso.valor, kCodigoFalloPropio);
    Fallar("no se pudo reanudar el programa");
  }
  WaitForSingleObject(proceso.valor, INFINITE);
  DWORD codigo = 0;
  if (!GetExitCodeProcess(proceso.valor, &codigo)) Fallar("no se supo cómo terminó el programa");
  return static_cast<int>(codigo);
}

}  // namespace

int wmain(int cuantos, wchar_t** argumentos) {
  try {
    return Lanzar(cuantos, argumentos);
  } catch (const std::exception& fallo) {
    std::fprintf(stderr, "lanzador: %s\n", fallo.what());
    return kCodigoFalloPropio;
  }
}
