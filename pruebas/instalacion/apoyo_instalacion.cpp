/*
 * Supports installation tests that run a real installer through LanzadorSustitutos.exe and inspect
 * what it leaves behind. InstalacionReal builds the launcher's command line, with optional
 * injected failures, from its contexts, its folder and its log file. It then starts or runs the
 * process and returns only the log lines added since the previous call, tracked in leido_. A
 * simulated reboot applies the pending file renames that fall under the test folder and restarts
 * the service. The destructor removes the service, firewall rules, uninstall key, event key and
 * task file. Free helpers compare logs, read registry values and versions, fingerprint folder
 * trees, and read file indexes.
 */
#include "pruebas/instalacion/apoyo_instalacion.h"

#include <sddl.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "archivos/trusted_items.h"
#include "base/manejadores.h"
#include "base/sha256.h"
#include "base/text.h"
#include "pruebas/apoyo/procesos.h"
#include "pruebas/apoyo/producto.h"
#include "pruebas/apoyo/version.h"
#include "pruebas/cortafuegos/apoyo_cortafuegos.h"
#include "pruebas/servicio/apoyo_servicio.h"
#include "sustitutos/comun/crear_proceso.h"

namespace tavelora::pruebas {

namespace {

// Each installer run may take up to three minutes before it is treated as not finished.
constexpr DWORD kLimiteCorridaMs = 180000;
constexpr std::size_t kSello = 25;  // time stamp and space

// Quotes each argument and joins them with single spaces, with no leading space before the first.
std::wstring LineaDeOrdenes(const std::vector<std::wstring>& argumentos) {
  std::wstring linea;
  for (const std::wstring& argumento : argumentos) {
    if (!linea.empty()) linea += L' ';
    linea += Citar(argumento);
  }
  return linea;
}

}  // namespace

// Maps each of the three Instalador choices to its executable in the tests' folder; any value
// other than actual or siguiente gives the mezclado build.
std::wstring RutaInstalador(Instalador instalador) {
  const wchar_t* nombre = instalador == Instalador::actual ? L"TaveloraNativoInstalar.exe"
                          : instalador == Instalador::siguiente
                              ? L"TaveloraNativoInstalar-siguiente.exe"
                              : L"TaveloraNativoInstalar-mezclado.exe";
  return CarpetaDeLasPruebas() + L"\\" + nombre;
}

InstalacionReal::InstalacionReal() : registro_(temporal_ / L"instalador.log") {}

// Tears down in order: agents of the copy, the service, firewall rules whose names begin with the
// service name, the uninstall key in the 64-bit view, the event key tree, and the task file. Each
// step's result is ignored, so items a test never created cause no error.
InstalacionReal::~InstalacionReal() {
  TerminarAgentes(copia());
  QuitarServicio(servicio());
  BorrarReglasQueEmpiezan(servicio());
  RegDeleteKeyExW(HKEY_LOCAL_MACHINE, claveDesinstalar().c_str(), KEY_WOW64_64KEY, 0);
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, claveEventos().c_str());
  DeleteFileW(archivoTarea().c_str());
}

std::wstring InstalacionReal::claveDesinstalar() const {
  return L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\TaveloraNativoPrueba-" +
         sufijo();
}

// The task file lives under the system directory's Tasks\Tavelora folder and carries the test
// suffix, so parallel test folders do not collide.
std::wstring InstalacionReal::archivoTarea() const {
  wchar_t sistema[MAX_PATH] = {};
  GetSystemDirectoryW(sistema, MAX_PATH);
  return std::wstring(sistema) + L"\\Tasks\\Tavelora\\NativoPrueba-" + sufijo();
}

// Launcher options come first, then "--" and the program, then the program's own options. For a
// fault with funcion F, n 2, error 5 and no return value, the line gains "--fallo F 2 5". With a
// return value R it gains "--fallo-valor F 2 5 R", and a cut instead gains "--corte F 2".
std::vector<std::wstring> InstalacionReal::Linea(const std::wstring& programa,
                                                 const std::vector<std::wstring>& opciones,
                                                 const std::vector<FalloInyectado>& fallos,
                                                 bool silenciosa, bool registroPropio) const {
  std::vector<std::wstring> linea = {CarpetaDeLasPruebas() + L"\\LanzadorSustitutos.exe"};
  for (const std::wstring& contexto : contextos_)
    linea.insert(linea.end(), {L"--contexto", contexto});
  for (const FalloInyectado& fallo : fallos) {
    if (fallo.corte) {
      linea.insert(linea.end(), {L"--corte", fallo.funcion, std::to_wstring(fallo.n)});
    } else {
      linea.insert(linea.end(), {fallo.devuelto.empty() ? L"--fallo" : L"--fallo-valor",
                                 fallo.funcion, std::to_wstring(fallo.n), fallo.error});
      if (!fallo.devuelto.empty()) linea.push_back(fallo.devuelto);
    }
    if (!fallo.tras.empty()) linea.insert(linea.end(), {L"--tras", fallo.tras});
  }
  linea.insert(linea.end(), {L"--", programa});
  if (silenciosa) linea.push_back(L"--silencioso");
  linea.insert(linea.end(), {L"--carpeta", carpeta()});
  // The log file is passed only when the caller asks for it and the default log has not been
  // chosen.
  if (registroPropio && !registroPorDefecto_) linea.insert(linea.end(), {L"--registro", registro_});
  linea.insert(linea.end(), opciones.begin(), opciones.end());
  return linea;
}

HANDLE InstalacionReal::Lanzar(Instalador instalador, const std::vector<std::wstring>& opciones,
                               bool silenciosa) {
  return Arrancar(Linea(RutaInstalador(instalador), opciones, {}, silenciosa));
}

HANDLE InstalacionReal::LanzarDesde(const std::wstring& programa,
                                    const std::vector<std::wstring>& opciones) {
  return Arrancar(Linea(programa, opciones, {}, true));
}

// Returns the process handle, which the caller owns (Esperar closes it), or nullptr when the
// process could not be created. The thread handle is closed here because nothing uses it.
HANDLE InstalacionReal::Arrancar(const std::vector<std::wstring>& argumentos) {
  std::wstring linea = LineaDeOrdenes(argumentos);
  STARTUPINFOW inicio{};
  inicio.cb = sizeof inicio;
  PROCESS_INFORMATION datos{};
  if (!tavelora::sustitutos::CrearProcesoReintentando(nullptr, linea.data(), FALSE, 0, nullptr,
                                                      nullptr, &inicio, &datos))
    return nullptr;
  CloseHandle(datos.hThread);
  return datos.hProcess;
}

// Produces "salió con N" or "no terminó", followed by each log line indented two spaces, for
// failure messages.
std::string Relato(const Corrida& corrida) {
  std::string texto = (corrida.terminada ? "salió con " + std::to_string(corrida.codigo)
                                         : std::string("no terminó")) +
                      "; su registro:\n";
  for (const std::string& linea : corrida.lineas) texto += "  " + linea + "\n";
  return texto;
}

// Takes ownership of the handle and closes it on return. A run still going after the limit is
// killed with code 99, and its exit code and new log lines are still collected.
Corrida InstalacionReal::Esperar(HANDLE proceso) {
  Corrida corrida;
  const UniqueHandle propio(proceso);
  corrida.terminada = WaitForSingleObject(proceso, kLimiteCorridaMs) == WAIT_OBJECT_0;
  if (!corrida.terminada) TerminateProcess(proceso, 99);
  GetExitCodeProcess(proceso, &corrida.codigo);
  corrida.lineas = LineasNuevas();
  return corrida;
}

Corrida InstalacionReal::Ejecutar(Instalador instalador, const std::vector<std::wstring>& opciones,
                                  const std::vector<FalloInyectado>& fallos) {
  return EjecutarPrograma(RutaInstalador(instalador), opciones, fallos);
}

Corrida InstalacionReal::EjecutarPrograma(const std::wstring& programa,
                                          const std::vector<std::wstring>& opciones,
                                          const std::vector<FalloInyectado>& fallos,
                                          bool registroPropio) {
  // Always silent. The first element is the launcher, passed separately from its arguments to
  // pruebas::Ejecutar.
  const std::vector<std::wstring> linea = Linea(programa, opciones, fallos, true, registroPropio);
  const Resultado resultado = pruebas::Ejecutar(
      linea.front(), std::vector<std::wstring>(linea.begin() + 1, linea.end()), kLimiteCorridaMs);
  Corrida corrida;
  corrida.codigo = resultado.codigo;
  corrida.terminada = resultado.terminado;
  corrida.lineas = LineasNuevas();
  return corrida;
}

namespace {

constexpr wchar_t kSesion[] = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager";
constexpr wchar_t kPendientes[] = L"PendingFileRenameOperations";

// The list as pairs of source and target, exactly as stored ("\??\" prefixes kept).
std::vector<std::pair<std::wstring, std::wstring>> LeerPendientes() {
  std::vector<std::pair<std::wstring, std::wstring>> pares;
  DWORD bytes = 0;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kSesion, kPendientes, RRF_RT_REG_MULTI_SZ, nullptr, nullptr,
                   &bytes) != ERROR_SUCCESS)
    return pares;
  // Two extra NUL characters keep the last string terminated even if the stored data lacks its
  // final NUL.
  std::vector<wchar_t> texto(bytes / sizeof(wchar_t) + 2, L'\0');
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kSesion, kPendientes, RRF_RT_REG_MULTI_SZ, nullptr,
                   texto.data(), &bytes) != ERROR_SUCCESS)
    return pares;
  std::vector<std::wstring> cadenas;
  const std::size_t fin = bytes / sizeof(wchar_t);
  // The loop walks the NUL-separated strings. For stored "a\0\0\0", it reads "a", then "", then
  // "".
  for (std::size_t i = 0; i < fin;) {
    const std::wstring cadena(texto.data() + i);
    cadenas.push_back(cadena);
    i += cadena.size() + 1;
  }
  // A REG_MULTI_SZ ends with an empty string; pairs may hold an empty target.
  if (!cadenas.empty() && cadenas.back().empty() && cadenas.size() % 2 == 1) cadenas.pop_back();
  for (std::size_t i = 0; i + 1 < cadenas.size(); i += 2)
    pares.emplace_back(cadenas[i], cadenas[i + 1]);
  return pares;
}

// An empty list deletes the value instead of writing an empty one. When the key cannot be opened,
// nothing is written.
void EscribirPendientes(const std::vector<std::pair<std::wstring, std::wstring>>& pares) {
  UniqueKey clave;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSesion, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, clave.put()) !=
      ERROR_SUCCESS)
    return;
  if (pares.empty()) {
    RegDeleteValueW(clave.get(), kPendientes);
    return;
  }
  std::wstring texto;
  for (const auto& [origen, destino] : pares) {
    texto += origen;
    texto += L'\0';
    texto += destino;
    texto += L'\0';
  }
  // Each pair adds two NUL-terminated strings, and this final NUL ends the list. The size counts
  // every embedded NUL, because the wstring holds them.
  texto += L'\0';
  RegSetValueExW(clave.get(), kPendientes, 0, REG_MULTI_SZ,
                 reinterpret_cast<const BYTE*>(texto.data()),
                 static_cast<DWORD>(texto.size() * sizeof(wchar_t)));
}

std::wstring SinPrefijo(std::wstring ruta) {
  if (ruta.starts_with(L"!")) ruta.erase(0, 1);
  if (ruta.starts_with(L"\\??\\")) ruta.erase(0, 4);
  return ruta;
}

// A case-insensitive ordinal comparison of the path's leading characters against the whole folder
// string.
bool Bajo(const std::wstring& ruta, const std::wstring& carpeta) {
  return ruta.size() >= carpeta.size() &&
         CompareStringOrdinal(ruta.data(), static_cast<int>(carpeta.size()), carpeta.data(),
                              static_cast<int>(carpeta.size()), TRUE) == CSTR_EQUAL;
}

// Asks the service to stop and waits up to 10 seconds. If it still runs, the process whose id was
// read before the stop request is killed and awaited for up to 5 seconds. A service that cannot be
// opened, or is already stopped, is left alone.
void PararServicio(const std::wstring& nombre) {
  UniqueServiceHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  UniqueServiceHandle servicio(OpenServiceW(scm.get(), nombre.c_str(), SERVICE_ALL_ACCESS));
  if (!servicio) return;
  SERVICE_STATUS_PROCESS estado{};
  DWORD necesario = 0;
  QueryServiceStatusEx(servicio.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&estado),
                       sizeof estado, &necesario);
  if (estado.dwCurrentState == SERVICE_STOPPED) return;
  SERVICE_STATUS respuesta{};
  ControlService(servicio.get(), SERVICE_CONTROL_STOP, &respuesta);
  if (EsperarQue([&] { return EstadoDe(nombre) == SERVICE_STOPPED; }, 10000)) return;
  UniqueHandle proceso(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, estado.dwProcessId));
  if (proceso) {
    TerminateProcess(proceso.get(), 99);
    WaitForSingleObject(proceso.get(), 5000);
  }
}

}  // namespace

// Lists the sources, without prefixes, of pending operations that fall under this installation's
// folder.
std::vector<std::wstring> InstalacionReal::Pendientes() const {
  std::vector<std::wstring> rutas;
  for (const auto& par : LeerPendientes()) {
    const std::wstring origen = SinPrefijo(par.first);
    if (Bajo(origen, carpeta())) rutas.push_back(origen);
  }
  return rutas;
}

// Agents and the service are stopped first, so their files are not in use while the renames are
// applied. Entries outside the folder are written back untouched. The service is then started,
// with a wait of up to 10 seconds for it to run.
void InstalacionReal::ReiniciarSimulado() {
  TerminarAgentes(copia());
  PararServicio(servicio());
  std::vector<std::pair<std::wstring, std::wstring>> quedan;
  for (const auto& [origen, destino] : LeerPendientes()) {
    const std::wstring ruta = SinPrefijo(origen);
    if (!Bajo(ruta, carpeta())) {
      quedan.emplace_back(origen, destino);
      continue;
    }
    // As at boot: a folder goes only when it is empty, a target named with "!" is replaced.
    if (destino.empty()) {
      const DWORD atributos = GetFileAttributesW(ruta.c_str());
      if (atributos != INVALID_FILE_ATTRIBUTES && (atributos & FILE_ATTRIBUTE_DIRECTORY) != 0)
        RemoveDirectoryW(ruta.c_str());
      else
        DeleteFileW(ruta.c_str());
    } else {
      MoveFileExW(ruta.c_str(), SinPrefijo(destino).c_str(),
                  destino.starts_with(L"!") ? MOVEFILE_REPLACE_EXISTING : 0);
    }
  }
  EscribirPendientes(quedan);
  UniqueServiceHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  UniqueServiceHandle servicio(OpenServiceW(scm.get(), this->servicio().c_str(), SERVICE_START));
  if (servicio && StartServiceW(servicio.get(), 0, nullptr))
    EsperarQue([&] { return EstadoDe(this->servicio()) == SERVICE_RUNNING; }, 10000);
}

std::vector<std::string> InstalacionReal::LineasNuevas() {
  const std::vector<std::string> todas = LineasDe(registro_);
  std::vector<std::string> nuevas(
      todas.begin() + static_cast<std::ptrdiff_t>(std::min(leido_, todas.size())), todas.end());
  leido_ = todas.size();
  return nuevas;
}

// Splits on CRLF, with no empty line for a trailing CRLF. Lines of at least kSello characters lose
// their first kSello characters, and shorter lines are kept whole. A missing file gives no lines.
std::vector<std::string> LineasDe(const std::wstring& archivo) {
  std::vector<std::string> lineas;
  if (!Existe(archivo)) return lineas;
  const std::string texto = LeerArchivo(archivo);
  std::size_t inicio = 0;
  while (inicio < texto.size()) {
    std::size_t fin = texto.find("\r\n", inicio);
    if (fin == std::string::npos) fin = texto.size();
    const std::string linea = texto.substr(inicio, fin - inicio);
    lineas.push_back(linea.size() >= kSello ? linea.substr(kSello) : linea);
    inicio = fin + 2;
  }
  return lineas;
}

// Checks that the expected lines appear as a subsequence: each must come after the previous match.
// For lines a, b, c, the sequence a, c passes and c, a fails.
bool EnOrden(const std::vector<std::string>& lineas, const std::vector<std::string>& esperadas) {
  auto desde = lineas.begin();
  for (const std::string& esperada : esperadas) {
    desde = std::find(desde, lineas.end(), esperada);
    if (desde == lineas.end()) return false;
    ++desde;
  }
  return true;
}

bool Contiene(const std::vector<std::string>& lineas, const std::string& linea) {
  return std::find(lineas.begin(), lineas.end(), linea) != lineas.end();
}

std::string VersionDe(const std::wstring& programa) {
  const VersionDeArchivo version = LeerVersion(programa);
  if (!version.leida) return {};
  return std::to_string(HIWORD(version.archivoMS)) + "." +
         std::to_string(LOWORD(version.archivoMS)) + "." +
         std::to_string(HIWORD(version.archivoLS)) + "." +
         std::to_string(LOWORD(version.archivoLS));
}

// Reads the 64-bit view. REG_SZ comes back as text, REG_DWORD in decimal, and any other type as
// uppercase hex of its bytes, so bytes 0x1F 0xA0 give "1FA0". A missing value gives nullopt.
std::optional<std::wstring> ValorRegistro(const std::wstring& clave, const std::wstring& valor) {
  DWORD tipo = 0;
  DWORD bytes = 0;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, clave.c_str(), valor.c_str(),
                   RRF_RT_ANY | RRF_SUBKEY_WOW6464KEY, &tipo, nullptr, &bytes) != ERROR_SUCCESS)
    return std::nullopt;
  // Two zero bytes past the data keep a REG_SZ terminated even if it was stored without its NUL.
  std::vector<std::uint8_t> datos(bytes + 2);
  if (RegGetValueW(HKEY_LOCAL_MACHINE, clave.c_str(), valor.c_str(),
                   RRF_RT_ANY | RRF_SUBKEY_WOW6464KEY, &tipo, datos.data(),
                   &bytes) != ERROR_SUCCESS)
    return std::nullopt;
  if (tipo == REG_SZ) return std::wstring(reinterpret_cast<const wchar_t*>(datos.data()));
  if (tipo == REG_DWORD) return std::to_wstring(*reinterpret_cast<const DWORD*>(datos.data()));
  std::wstring hex;
  const wchar_t* digitos = L"0123456789ABCDEF";
  for (DWORD i = 0; i < bytes; ++i) {
    hex += digitos[datos[i] >> 4];
    hex += digitos[datos[i] & 15];
  }
  return hex;
}

bool ClaveExiste(const std::wstring& clave) {
  UniqueKey abierta;
  return RegOpenKeyExW(HKEY_LOCAL_MACHINE, clave.c_str(), 0, KEY_READ | KEY_WOW64_64KEY,
                       abierta.put()) == ERROR_SUCCESS;
}

// True as soon as any agent process of the copy reports its "listo" state as on.
bool AgenteListo(const std::wstring& copia) {
  for (DWORD pid : AgentesDe(copia))
    if (LeerEstado(L"listo", pid) == Estado::encendido) return true;
  return false;
}

namespace {

// Depth-first walk. Folders are listed with a trailing backslash, and files as "relative
// path=SHA-256 hex". Files ending in .log are skipped, and names in fuera are excluded only at the
// top level.
void Recorrer(const std::wstring& raiz, const std::wstring& relativa,
              const std::vector<std::wstring>& fuera, std::vector<std::wstring>& lista) {
  WIN32_FIND_DATAW entrada{};
  const std::wstring carpeta = relativa.empty() ? raiz : raiz + L"\\" + relativa;
  UniqueFind busqueda(FindFirstFileW((carpeta + L"\\*").c_str(), &entrada));
  if (!busqueda) return;
  do {
    const std::wstring nombre = entrada.cFileName;
    if (nombre == L"." || nombre == L"..") continue;
    if (relativa.empty() && std::find(fuera.begin(), fuera.end(), nombre) != fuera.end()) continue;
    const std::wstring ruta = relativa.empty() ? nombre : relativa + L"\\" + nombre;
    if ((entrada.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      lista.push_back(ruta + L"\\");
      Recorrer(raiz, ruta, fuera, lista);
    } else if (!nombre.ends_with(L".log")) {
      lista.push_back(ruta + L"=" + Utf8ToUtf16(Sha256FileHex(raiz + L"\\" + ruta)));
    }
  } while (FindNextFileW(busqueda.get(), &entrada));
}

}  // namespace

// Sorted, so two trees with the same contents give equal lists whatever order enumeration returns.
std::vector<std::wstring> HuellaArbol(const std::wstring& raiz,
                                      const std::vector<std::wstring>& fuera) {
  std::vector<std::wstring> lista;
  Recorrer(raiz, L"", fuera, lista);
  std::sort(lista.begin(), lista.end());
  return lista;
}

// An odd trailing byte is dropped, and a leading byte order mark is removed.
std::wstring LeerUtf16(const std::wstring& ruta) {
  const std::string bytes = LeerArchivo(ruta);
  std::wstring texto(bytes.size() / 2, L'\0');
  std::copy_n(bytes.data(), texto.size() * 2, reinterpret_cast<char*>(texto.data()));
  if (!texto.empty() && texto.front() == L'\xFEFF') texto.erase(0, 1);
  return texto;
}

// Sets the descriptor's DACL on the path, and throws if the descriptor cannot be built or set. It
// also throws if IsTrustedPath still accepts the path afterwards, since the tests rely on that
// check rejecting it.
void AbrirATodos(const std::wstring& ruta) {
  UniqueSecurityDescriptor descriptor;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;OICI;FA;;;WD)", SDDL_REVISION_1,
                                                            descriptor.put(), nullptr) ||
      !SetFileSecurityW(ruta.c_str(), DACL_SECURITY_INFORMATION, descriptor.get()))
    throw std::runtime_error("cannot open a test item to everyone");
  if (IsTrustedPath(ruta))
    throw std::runtime_error("Wine no longer shows a DACL opened to everyone");
}

// Returns the 64-bit file index, high part shifted above low, or 0 if the item cannot be opened or
// queried. Backup semantics let folders be opened too.
std::uint64_t IndiceDe(const std::wstring& ruta) {
  const UniqueHandle item(CreateFileW(ruta.c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION informacion{};
  if (!item || !GetFileInformationByHandle(item.get(), &informacion)) return 0;
  return static_cast<std::uint64_t>(informacion.nFileIndexHigh) << 32 | informacion.nFileIndexLow;
}

}  // namespace tavelora::pruebas
