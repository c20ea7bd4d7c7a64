// Seeded random sequences of what administrators and users do to one test installation over
// days: installs, reinstalls, updates, lower versions, uninstalls keeping or wiping the identity
// (from the build's installer or from the installed copy), restarts, product programs that
// misbehave, one failure injected at a random point through the launcher, and one run ended
// without warning at a random moment (as a power cut or a forced end ends it: no handler runs),
// after which the machine restarts or the same command runs again at once; after a restart the
// same command runs again too, as an administrator or a retrying tool would. Every step is
// judged by the invariants of invariantes.h (a cut run through its re-run). The seed alone gives
// the whole sequence again.
//
// A restart ends the Wine server, this program included, so a script drives the sequence one
// step per call and keeps the state in a file of the prefix:
//
//   secuencias_instalacion.exe nueva <seed> <steps> [--corta]
//   secuencias_instalacion.exe paso <seed>           0 kept, 1 broken, 3 restart the machine now
//   secuencias_instalacion.exe tras-reinicio <seed>  0 kept, 1 broken
//   secuencias_instalacion.exe limpiar <seed>
//
// "--corta" is the run of the test command: it leaves out the misbehaviours tied to the faults
// in kFallosAbiertos, which are still open; the long run tries everything.

#include <windows.h>
#include <shellapi.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/manejadores.h"
#include "base/text.h"
#include "pruebas/apoyo/carpetas.h"
#include "pruebas/apoyo/procesos.h"
#include "pruebas/apoyo/producto.h"
#include "pruebas/cortafuegos/apoyo_cortafuegos.h"
#include "pruebas/instalacion/apoyo_instalacion.h"
#include "pruebas/instalacion/invariantes.h"
#include "pruebas/servicio/apoyo_servicio.h"
#include "sustitutos/comun/crear_proceso.h"

namespace tavelora::pruebas {
namespace {

constexpr int kMantenido = 0;
constexpr int kRoto = 1;
constexpr int kErrorPropio = 2;
constexpr int kReiniciar = 3;
constexpr DWORD kLimiteCorridaMs = 240000;
constexpr wchar_t kCarpetaSecuencias[] = L"C:\\TaveloraNativo\\secuencias";

// Misbehaviours the short run leaves out while the fault they run into is open; each entry goes
// once that fault's fix is merged.
struct FalloAbierto {
  const char* omite;  // a switch of the sequence, as Omitido() asks for it
  int fallo;          // the fault of the list it runs into
  const char* que;
};
constexpr std::array<FalloAbierto, 0> kFallosAbiertos{};  // none open today

enum class Accion {
  instalar,
  actualizar,
  inferior,
  reinstalarDesdeCopia,
  quitar,
  quitarDesdeCopia,
  reiniciar
};

enum class Problema { ninguno, ocupado, terco, ayudanteEscritorio, servicioNoArranca };

const char* Nombre(Accion accion) {
  switch (accion) {
    case Accion::instalar:
      return "instalar";
    case Accion::actualizar:
      return "actualizar";
    case Accion::inferior:
      return "versión inferior";
    case Accion::reinstalarDesdeCopia:
      return "reinstalar desde la copia instalada";
    case Accion::quitar:
      return "quitar";
    case Accion::quitarDesdeCopia:
      return "quitar desde la copia instalada";
    case Accion::reiniciar:
      return "reiniciar";
  }
  return "?";
}

const char* Nombre(Problema problema) {
  switch (problema) {
    case Problema::ninguno:
      return "";
    case Problema::ocupado:
      return "ocupado";
    case Problema::terco:
      return "terco";
    case Problema::ayudanteEscritorio:
      return "ayudanteEscritorio";
    case Problema::servicioNoArranca:
      return "servicioNoArranca";
  }
  return "?";
}

bool EsInstalacion(Accion accion) {
  return accion == Accion::instalar || accion == Accion::actualizar || accion == Accion::inferior ||
         accion == Accion::reinstalarDesdeCopia;
}

bool EsDesinstalacion(Accion accion) {
  return accion == Accion::quitar || accion == Accion::quitarDesdeCopia;
}

// The imports a failure may hit, with the error and what the failing call returns.
struct Importacion {
  const wchar_t* funcion;
  const wchar_t* error;
  const wchar_t* devuelto;  // empty: 0
};
constexpr Importacion kImportaciones[] = {
    {L"CreateFileW", L"5", L"-1"},
    {L"CreateFileW", L"112", L"-1"},
    {L"CopyFileW", L"5", L""},
    {L"MoveFileExW", L"5", L""},
    {L"DeleteFileW", L"5", L""},
    {L"RemoveDirectoryW", L"32", L""},
    {L"WriteFile", L"112", L""},
    {L"SetFileInformationByHandle", L"32", L""},
    {L"GetFileAttributesW", L"5", L"-1"},
    {L"SHCreateDirectoryExW", L"5", L"5"},
    {L"StartServiceW", L"5", L""},
    {L"ControlService", L"5", L""},
    {L"OpenServiceW", L"5", L""},
    {L"CreateServiceW", L"5", L""},
    {L"DeleteService", L"5", L""},
    {L"RegCreateKeyExW", L"5", L"5"},
    {L"RegSetValueExW", L"5", L"5"},
    {L"RegDeleteTreeW", L"5", L"5"},
    {L"CoCreateInstance", L"5", L"0x80070005"},
    {L"CreateToolhelp32Snapshot", L"5", L"-1"},
    {L"OpenProcess", L"5", L""},
    {L"TerminateProcess", L"5", L""},
    {L"CreateProcessAsUserW", L"5", L""},
};
// Where the count of calls starts: at the start, or at a line of the run's log.
constexpr const wchar_t* kMomentos[] = {
    L"",
    L"instalación: paso archivos.",
    L"instalación: paso cerrar.",
    L"instalación: paso servicio.",
    L"servicio de aviso de permisos puesto",
    L"instalación: paso accesos.",
    L"instalación: paso abrir.",
    L"actualización: puesta",
    L"actualización: vuelta atrás",
    L"desinstalación: paso cerrar.",
    L"desinstalación: paso servicio.",
    L"desinstalación: se ",
};

// A plain generator, so that a seed means the same sequence wherever the harness is built.
class Dado {
 public:
  explicit Dado(std::uint64_t semilla) : estado_(semilla ^ 0x9E3779B97F4A7C15ULL) {}
  std::uint64_t Siguiente() {
    std::uint64_t z = (estado_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  unsigned Tirar(unsigned caras) { return static_cast<unsigned>(Siguiente() % caras); }
  bool Probabilidad(unsigned porCiento) { return Tirar(100) < porCiento; }

 private:
  std::uint64_t estado_;
};

// A run ended by a cut, to run again after the restart: its command without the cut, its log,
// and what the step was, for judging the re-run.
struct Cortada {
  std::vector<std::wstring> linea;
  std::wstring registro;
  int accion = 0;
  bool conActualizar = false;
  bool sinInicio = false;
  bool borrarIdentidad = false;
  std::string version;
};

struct Secuencia {
  std::uint64_t semilla = 0;
  int paso = 0;
  int pasos = 0;
  int pasoDelFallo = -1;           // the step the injected failure waits for; -1 once it happened
  int pasoDelCorte = -1;           // the step the cut waits for; -1 once it was tried
  std::optional<Cortada> cortada;  // a cut run waiting for the restart to run again
  bool copiaQuitada = false;       // an uninstall from the installed copy since the last restart
  bool corta = false;
  Lugar lugar;
  Esperado esperado;
};

std::wstring ArchivoDeEstado(std::uint64_t semilla) {
  return std::wstring(kCarpetaSecuencias) + L"\\" + std::to_wstring(semilla) + L".json";
}

std::wstring RegistroDe(const Secuencia& s) {
  return std::wstring(kCarpetaSecuencias) + L"\\" + std::to_wstring(s.semilla) + L".log";
}

void Guardar(const Secuencia& s) {
  nlohmann::json json = {{"semilla", s.semilla},
                         {"paso", s.paso},
                         {"pasos", s.pasos},
                         {"pasoDelFallo", s.pasoDelFallo},
                         {"corta", s.corta},
                         {"sufijo", Utf16ToUtf8(s.lugar.sufijo)},
                         {"version", s.esperado.version},
                         {"identidad", s.esperado.identidad},
                         {"aMedias", s.esperado.desinstalacionAMedias},
                         {"copiaQuitada", s.copiaQuitada}};
  json["pasoDelCorte"] = s.pasoDelCorte;
  if (s.cortada) {
    nlohmann::json linea = nlohmann::json::array();
    for (const std::wstring& argumento : s.cortada->linea) linea.push_back(Utf16ToUtf8(argumento));
    json["cortada"] = {{"linea", linea},
                       {"registro", Utf16ToUtf8(s.cortada->registro)},
                       {"accion", s.cortada->accion},
                       {"conActualizar", s.cortada->conActualizar},
                       {"sinInicio", s.cortada->sinInicio},
                       {"borrarIdentidad", s.cortada->borrarIdentidad},
                       {"version", s.cortada->version}};
  }
  json["tarea"] = s.esperado.tarea ? nlohmann::json(*s.esperado.tarea) : nlohmann::json(nullptr);
  json["inicio"] = s.esperado.inicio ? nlohmann::json(*s.esperado.inicio) : nlohmann::json(nullptr);
  EscribirArchivo(ArchivoDeEstado(s.semilla), json.dump(2));
}

Secuencia Cargar(std::uint64_t semilla) {
  const nlohmann::json json = nlohmann::json::parse(LeerArchivo(ArchivoDeEstado(semilla)));
  Secuencia s;
  s.semilla = json["semilla"].get<std::uint64_t>();
  s.paso = json["paso"].get<int>();
  s.pasos = json["pasos"].get<int>();
  s.pasoDelFallo = json["pasoDelFallo"].get<int>();
  s.corta = json["corta"].get<bool>();
  s.lugar.sufijo = Utf8ToUtf16(json["sufijo"].get<std::string>());
  s.lugar.carpeta = std::wstring(kRaizPruebas) + L"\\TaveloraNativoUacPrueba-" + s.lugar.sufijo;
  s.esperado.version = json["version"].get<std::string>();
  s.esperado.identidad = json["identidad"].get<std::string>();
  s.esperado.desinstalacionAMedias = json["aMedias"].get<bool>();
  s.copiaQuitada = json.value("copiaQuitada", false);
  s.pasoDelCorte = json.value("pasoDelCorte", -1);
  if (json.contains("cortada")) {
    const nlohmann::json& c = json["cortada"];
    Cortada cortada;
    for (const nlohmann::json& argumento : c["linea"])
      cortada.linea.push_back(Utf8ToUtf16(argumento.get<std::string>()));
    cortada.registro = Utf8ToUtf16(c["registro"].get<std::string>());
    cortada.accion = c["accion"].get<int>();
    cortada.conActualizar = c["conActualizar"].get<bool>();
    cortada.sinInicio = c["sinInicio"].get<bool>();
    cortada.borrarIdentidad = c["borrarIdentidad"].get<bool>();
    cortada.version = c["version"].get<std::string>();
    s.cortada = cortada;
  }
  if (!json["tarea"].is_null()) s.esperado.tarea = json["tarea"].get<std::string>();
  if (!json["inicio"].is_null()) s.esperado.inicio = json["inicio"].get<bool>();
  return s;
}

bool Omitido(const Secuencia& s, const char* interruptor) {
  if (!s.corta) return false;
  for (const FalloAbierto& abierto : kFallosAbiertos)
    if (std::string(abierto.omite) == interruptor) return true;
  return false;
}

// One step as drawn from the seed and the step number; what does not fit the installation as it
// is becomes the nearest thing that does, so that every draw is used.
struct Paso {
  Accion accion = Accion::instalar;
  Problema problema = Problema::ninguno;
  bool agenteAbierto = false;
  bool forzar = false;
  bool sinInicio = false;
  bool conActualizar = false;
  bool borrarIdentidad = false;
  std::optional<FalloInyectado> fallo;
  std::optional<FalloInyectado> corte;  // the run is ended there, without warning
  bool reiniciarTrasCorte = false;      // then the machine restarts before the command runs again
};

std::string VersionActual() {
  return VersionDe(CarpetaDeLasPruebas() + L"\\TaveloraAgente.exe");
}

std::string VersionSiguiente() {
  return VersionDe(CarpetaDeLasPruebas() + L"\\..\\programas-siguiente\\TaveloraAgente.exe");
}

Paso Sortear(Secuencia& s) {
  Dado dado(s.semilla * 1000003ULL + static_cast<std::uint64_t>(s.paso));
  Paso paso;
  // Weights: install 3, update 3, lower version 1, reinstall from the copy 1, uninstall 2,
  // uninstall from the copy 2, restart 2.
  constexpr unsigned kPesos[] = {3, 3, 1, 1, 2, 2, 2};
  unsigned tirada = dado.Tirar(14);
  unsigned indice = 0;
  while (tirada >= kPesos[indice]) tirada -= kPesos[indice++];
  paso.accion = static_cast<Accion>(indice);
  const unsigned problema = dado.Tirar(10);
  paso.agenteAbierto = dado.Probabilidad(50);
  paso.forzar = dado.Probabilidad(30);
  paso.sinInicio = dado.Probabilidad(20);
  paso.conActualizar = dado.Probabilidad(50);
  paso.borrarIdentidad = dado.Probabilidad(40);
  const Importacion& importacion =
      kImportaciones[dado.Tirar(sizeof kImportaciones / sizeof kImportaciones[0])];
  const wchar_t* momento = kMomentos[dado.Tirar(sizeof kMomentos / sizeof kMomentos[0])];
  const unsigned n = 1 + dado.Tirar(4);
  const wchar_t* funcionDelCorte =
      kImportaciones[dado.Tirar(sizeof kImportaciones / sizeof kImportaciones[0])].funcion;
  const unsigned tiradaDelMomento = dado.Tirar(1000);
  const unsigned nDelCorte = 1 + dado.Tirar(6);
  paso.reiniciarTrasCorte = dado.Probabilidad(50);

  const bool instalada = Existe(s.lugar.copia()) && !s.esperado.desinstalacionAMedias;
  const bool siguientePuesta = instalada && VersionInstalada(s.lugar) == VersionSiguiente();
  if (paso.accion == Accion::inferior && !siguientePuesta) paso.accion = Accion::instalar;
  if (paso.accion == Accion::reinstalarDesdeCopia &&
      (!instalada || !Existe(s.lugar.ruta(L"TaveloraNativoInstalar.exe"))))
    paso.accion = Accion::instalar;
  if (paso.accion == Accion::quitarDesdeCopia &&
      !ValorRegistro(s.lugar.claveDesinstalar(), L"QuietUninstallString"))
    paso.accion = Accion::quitar;

  if (s.copiaQuitada && Omitido(s, "instalarAntesDelReinicio")) paso.accion = Accion::reiniciar;
  if (paso.accion == Accion::quitarDesdeCopia && Omitido(s, "quitarDesdeCopiaBorrando"))
    paso.borrarIdentidad = false;

  // Each option only where it means something, so that the step reads as it runs.
  paso.conActualizar =
      paso.conActualizar && (paso.accion == Accion::actualizar || paso.accion == Accion::inferior);
  paso.sinInicio = paso.sinInicio && EsInstalacion(paso.accion) && !paso.conActualizar;
  paso.borrarIdentidad = paso.borrarIdentidad && EsDesinstalacion(paso.accion);
  paso.forzar = paso.forzar && paso.accion != Accion::reiniciar;

  if (instalada && paso.accion != Accion::reiniciar) {
    // 0-5 none, then one each.
    if (problema == 6) paso.problema = Problema::ocupado;
    if (problema == 7) paso.problema = Problema::terco;
    if (problema == 8) paso.problema = Problema::ayudanteEscritorio;
    if (problema == 9 && EsInstalacion(paso.accion)) paso.problema = Problema::servicioNoArranca;
  } else {
    paso.agenteAbierto = false;
  }
  if (Omitido(s, Nombre(paso.problema))) paso.problema = Problema::ninguno;
  const bool sinFallo =
      paso.accion == Accion::reinstalarDesdeCopia && Omitido(s, "reinstalarDesdeCopiaQueFalla");
  if (sinFallo && paso.problema == Problema::servicioNoArranca) paso.problema = Problema::ninguno;

  if (s.pasoDelFallo >= 0 && s.paso >= s.pasoDelFallo && paso.accion != Accion::reiniciar &&
      !sinFallo) {
    paso.fallo =
        FalloInyectado{importacion.funcion, n, importacion.error, importacion.devuelto, momento};
    s.pasoDelFallo = -1;
  }
  if (s.pasoDelCorte >= 0 && s.paso >= s.pasoDelCorte && paso.accion != Accion::reiniciar) {
    // A moment the run reaches: a line of its own kind of run, or its start.
    std::vector<const wchar_t*> momentos;
    for (const wchar_t* linea : kMomentos)
      if (std::wstring_view(linea).empty() ||
          std::wstring_view(linea).starts_with(L"desinstalación") == EsDesinstalacion(paso.accion))
        momentos.push_back(linea);
    FalloInyectado corte;
    corte.funcion = funcionDelCorte;
    corte.n = nDelCorte;
    corte.tras = momentos[tiradaDelMomento % momentos.size()];
    corte.corte = true;
    paso.corte = corte;
    s.pasoDelCorte = -1;
  }
  return paso;
}

std::string Describir(const Paso& paso) {
  std::string texto = Nombre(paso.accion);
  if (paso.accion == Accion::reiniciar) return texto;
  if (paso.conActualizar) texto += " --actualizar";
  if (paso.forzar) texto += " --forzar";
  if (paso.sinInicio) texto += " --sin-inicio";
  if (paso.borrarIdentidad) texto += " --borrar-identidad";
  if (paso.agenteAbierto) texto += ", agente abierto";
  if (paso.problema != Problema::ninguno) texto += std::string(", ") + Nombre(paso.problema);
  if (paso.fallo)
    texto += ", fallo " + Utf16ToUtf8(paso.fallo->funcion) + " n." + std::to_string(paso.fallo->n) +
             " error " + Utf16ToUtf8(paso.fallo->error) +
             (paso.fallo->tras.empty() ? std::string()
                                       : " tras \"" + Utf16ToUtf8(paso.fallo->tras) + "\"");
  if (paso.corte)
    texto += ", corte en " + Utf16ToUtf8(paso.corte->funcion) + " n." +
             std::to_string(paso.corte->n) +
             (paso.corte->tras.empty() ? std::string()
                                       : " tras \"" + Utf16ToUtf8(paso.corte->tras) + "\"") +
             (paso.reiniciarTrasCorte ? ", luego reinicio" : ", luego otra vez en seguida");
  return texto;
}

// A program started apart from this one (it outlives the step when left running).
struct Lanzado {
  UniqueHandle proceso;
  DWORD pid = 0;
};

Lanzado Lanzar(const std::wstring& programa, const std::vector<std::wstring>& argumentos) {
  std::wstring linea = Citar(programa);
  for (const std::wstring& argumento : argumentos) linea += L" " + Citar(argumento);
  STARTUPINFOW inicio{};
  inicio.cb = sizeof inicio;
  PROCESS_INFORMATION datos{};
  // Right after a run the program may still be held for a moment (its copy being checked or
  // moved in): a few tries before giving up.
  for (int intento = 0;; ++intento) {
    if (tavelora::sustitutos::CrearProcesoReintentando(programa.c_str(), linea.data(), FALSE,
                                                       DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP,
                                                       nullptr, nullptr, &inicio, &datos))
      break;
    if (intento == 25)
      throw std::runtime_error("no se pudo iniciar " + Utf16ToUtf8(programa) + " (error " +
                               std::to_string(GetLastError()) + ")");
    Sleep(200);
  }
  CloseHandle(datos.hThread);
  Lanzado lanzado;
  lanzado.proceso.reset(datos.hProcess);
  lanzado.pid = datos.dwProcessId;
  return lanzado;
}

void Terminar(Lanzado& lanzado) {
  if (!lanzado.proceso) return;
  if (WaitForSingleObject(lanzado.proceso.get(), 0) == WAIT_TIMEOUT) {
    TerminateProcess(lanzado.proceso.get(), 99);
    WaitForSingleObject(lanzado.proceso.get(), 5000);
  }
  lanzado.proceso.reset();
}

std::size_t Contar(const std::vector<std::string>& lineas, const std::string& texto) {
  std::size_t veces = 0;
  for (const std::string& linea : lineas) veces += linea.find(texto) != std::string::npos;
  return veces;
}

struct Final {
  DWORD codigo = 0;
  bool terminada = false;
  std::string ultima;
};

// A command as the launcher runs it, and the log it writes to.
struct Orden {
  std::vector<std::wstring> linea;
  std::wstring registro;
};

// The step's command: the launcher with the injected failure and the cut, then the installer.
Orden OrdenDe(const Secuencia& s, const Paso& paso) {
  const Lugar& lugar = s.lugar;
  std::vector<std::wstring> linea = {CarpetaDeLasPruebas() + L"\\LanzadorSustitutos.exe"};
  if (paso.fallo) {
    const FalloInyectado& fallo = *paso.fallo;
    linea.insert(linea.end(), {fallo.devuelto.empty() ? L"--fallo" : L"--fallo-valor",
                               fallo.funcion, std::to_wstring(fallo.n), fallo.error});
    if (!fallo.devuelto.empty()) linea.push_back(fallo.devuelto);
    if (!fallo.tras.empty()) linea.insert(linea.end(), {L"--tras", fallo.tras});
  }
  if (paso.corte) {
    // Counted from the same line as the failure when both are asked: the launcher keeps one.
    linea.insert(linea.end(), {L"--corte", paso.corte->funcion, std::to_wstring(paso.corte->n)});
    if (!paso.fallo && !paso.corte->tras.empty())
      linea.insert(linea.end(), {L"--tras", paso.corte->tras});
  }
  linea.push_back(L"--");
  std::wstring registro = RegistroDe(s);
  switch (paso.accion) {
    case Accion::reinstalarDesdeCopia:
      // As an administrator runs the copy the installation keeps: its log goes where it would.
      linea.insert(linea.end(), {lugar.ruta(L"TaveloraNativoInstalar.exe"), L"--silencioso",
                                 L"--carpeta", lugar.carpeta});
      registro = lugar.ruta(L"instalacion10.log");
      break;
    case Accion::quitarDesdeCopia: {
      // Exactly what Programs and Features starts for a silent uninstall.
      const std::wstring orden =
          ValorRegistro(lugar.claveDesinstalar(), L"QuietUninstallString").value_or(L"");
      int cuantos = 0;
      UniqueLocal<wchar_t**> argumentos(CommandLineToArgvW(orden.c_str(), &cuantos));
      for (int i = 0; argumentos && i < cuantos; ++i) linea.push_back(argumentos.get()[i]);
      registro = lugar.ruta(L"instalacion10.log");
      break;
    }
    default: {
      const bool siguiente = paso.accion == Accion::actualizar;
      linea.insert(linea.end(),
                   {RutaInstalador(siguiente ? Instalador::siguiente : Instalador::actual),
                    L"--silencioso", L"--carpeta", lugar.carpeta, L"--registro", registro});
      if (EsDesinstalacion(paso.accion)) linea.push_back(L"--desinstalar");
    }
  }
  if (paso.conActualizar) linea.push_back(L"--actualizar");
  if (paso.forzar) linea.push_back(L"--forzar");
  if (paso.sinInicio) linea.push_back(L"--sin-inicio");
  if (paso.borrarIdentidad) linea.push_back(L"--borrar-identidad");
  return Orden{linea, registro};
}

// The run itself, through the launcher, and the log it writes.
Final Correr(const Secuencia& s, const Orden& orden, Problema problema) {
  const Lugar& lugar = s.lugar;
  const std::vector<std::wstring>& linea = orden.linea;
  const std::wstring& registro = orden.registro;
  const std::size_t leidas = LineasDe(registro).size();
  const std::wstring comportamiento = lugar.ruta(L"comportamiento.json");
  const std::wstring registroServicio = lugar.ruta(L"servicio.log");
  const std::size_t atascos = Contar(LineasDe(registroServicio), "se queda iniciando");
  bool atascado = false;
  if (problema == Problema::servicioNoArranca)
    EscribirArchivo(comportamiento, R"({"quedaIniciando": true})");

  Lanzado corrida =
      Lanzar(linea.front(), std::vector<std::wstring>(linea.begin() + 1, linea.end()));
  Final final;
  const ULONGLONG limite = GetTickCount64() + kLimiteCorridaMs;
  for (;;) {
    if (WaitForSingleObject(corrida.proceso.get(), 50) == WAIT_OBJECT_0) {
      final.terminada = true;
      break;
    }
    if (GetTickCount64() >= limite) break;
    // The new service stays starting once; the one the rollback puts back starts normally.
    if (problema == Problema::servicioNoArranca && !atascado &&
        Contar(LineasDe(registroServicio), "se queda iniciando") > atascos) {
      DeleteFileW(comportamiento.c_str());
      atascado = true;
    }
  }
  if (!final.terminada) Terminar(corrida);
  if (final.terminada) GetExitCodeProcess(corrida.proceso.get(), &final.codigo);
  if (problema == Problema::servicioNoArranca) DeleteFileW(comportamiento.c_str());
  const std::vector<std::string> lineas = LineasDe(registro);
  if (lineas.size() > leidas) final.ultima = lineas.back();
  return final;
}

void Informar(const Secuencia& s, const std::string& texto) {
  std::printf("semilla %llu paso %d/%d: %s\n", static_cast<unsigned long long>(s.semilla),
              s.paso + 1, s.pasos, texto.c_str());
  std::fflush(stdout);
}

int Juzgar(const Secuencia& s, std::vector<std::string> fallos) {
  for (const std::string& f : Comprobar(s.lugar, s.esperado)) fallos.push_back(f);
  for (const std::string& f : fallos) std::printf("    INVARIANTE %s\n", f.c_str());
  std::fflush(stdout);
  return fallos.empty() ? kMantenido : kRoto;
}

std::optional<std::string> IdentidadPresente(const Lugar& lugar) {
  for (const std::wstring& ruta :
       {lugar.ruta(L"datos8\\identidad.json"), lugar.apartada() + L"\\identidad.json"})
    if (Existe(ruta)) return LeerArchivo(ruta);
  return std::nullopt;
}

// A working installation gets an identity, as the product makes one on its first connection.
void DarIdentidad(Secuencia& s) {
  if (!s.esperado.identidad.empty() || s.esperado.version.empty() ||
      s.esperado.desinstalacionAMedias)
    return;
  if (const auto presente = IdentidadPresente(s.lugar)) {
    s.esperado.identidad = *presente;
    return;
  }
  CrearCarpeta(s.lugar.ruta(L"datos8"));
  s.esperado.identidad =
      "{\"id\": \"" + std::to_string(s.semilla) + "-" + std::to_string(s.paso) + "\"}";
  EscribirArchivo(s.lugar.ruta(L"datos8\\identidad.json"), s.esperado.identidad);
}

// What the sequence expects after a run that ended with `codigo`. After a cut, the re-run that
// fails may leave the version the cut run had already put in place, complete, as well as the one
// before it.
std::vector<std::string> Esperar(Secuencia& s, const Paso& paso, const Final& final,
                                 const std::string& versionNueva, const Foto& antes,
                                 bool trasCorte = false) {
  std::vector<std::string> fallos;
  Esperado& e = s.esperado;
  if (!final.terminada) {
    fallos.push_back("(b) la corrida no terminó");
  } else if (final.codigo != 0 && final.codigo != 1 && final.codigo != 170) {
    fallos.push_back("(b) código de salida " + std::to_string(final.codigo));
  }
  if (final.terminada && final.codigo == 170) {
    for (const std::string& diferencia : Diferencias(antes, Fotografiar(s.lugar)))
      fallos.push_back("(b) 170 pero " + diferencia);
    return fallos;
  }
  // A wipe that was asked for may have gone through even when the run failed later.
  if (paso.borrarIdentidad && !IdentidadPresente(s.lugar)) e.identidad.clear();

  if (final.terminada && final.codigo == 0) {
    e.desinstalacionAMedias = false;
    if (EsDesinstalacion(paso.accion)) {
      e.version.clear();
      e.tarea.reset();
      e.inicio.reset();
      return fallos;
    }
    const bool habia = !e.version.empty();
    e.version = versionNueva;
    if (!paso.conActualizar) {
      e.tarea = s.lugar.nombreTarea();
      e.inicio = !paso.sinInicio;
    } else if (!habia) {
      e.tarea = "";
      e.inicio = false;
    }
    return fallos;
  }

  // A failure: an install or update leaves what was there, an uninstall may stop half-way.
  if (trasCorte && EsInstalacion(paso.accion) && !e.desinstalacionAMedias &&
      !Comprobar(s.lugar, e).empty()) {
    Esperado puesta = e;
    puesta.version = versionNueva;
    if (!paso.conActualizar) {
      puesta.tarea = s.lugar.nombreTarea();
      puesta.inicio = !paso.sinInicio;
    }
    if (Comprobar(s.lugar, puesta).empty()) e = puesta;
  }
  if (e.desinstalacionAMedias || EsDesinstalacion(paso.accion)) {
    if (!HayRastro(s.lugar)) {
      e.version.clear();
      e.desinstalacionAMedias = false;
      e.tarea.reset();
      e.inicio.reset();
    } else {
      Esperado completa = e;
      completa.version = VersionInstalada(s.lugar);
      completa.desinstalacionAMedias = false;
      if (!completa.version.empty() && Comprobar(s.lugar, completa).empty()) {
        e = completa;
      } else {
        e.desinstalacionAMedias = true;
        e.tarea.reset();
        e.inicio.reset();
      }
    }
  }
  return fallos;
}

// The command of a cut run, run again as an administrator or a retrying tool would, and judged.
// A copy of the installer that the cut run removed is replaced by the build's, as the
// administrator would start the one they downloaded.
int CorrerOtraVez(Secuencia& s, const Cortada& cortada) {
  Orden orden{cortada.linea, cortada.registro};
  const auto programa = std::find(orden.linea.begin(), orden.linea.end(), L"--");
  if (programa != orden.linea.end() && programa + 1 != orden.linea.end() && !Existe(programa[1]))
    programa[1] = RutaInstalador(Instalador::actual);
  Paso paso;
  paso.accion = static_cast<Accion>(cortada.accion);
  paso.conActualizar = cortada.conActualizar;
  paso.sinInicio = cortada.sinInicio;
  paso.borrarIdentidad = cortada.borrarIdentidad;
  const Foto antes = Fotografiar(s.lugar);
  const Final final = Correr(s, orden, Problema::ninguno);
  Informar(s, std::string("otra vez tras el corte => ") +
                  (final.terminada ? std::to_string(final.codigo) : std::string("sin terminar")) +
                  (final.ultima.empty() ? "" : " \"" + final.ultima + "\""));
  const std::vector<std::string> fallos = Esperar(s, paso, final, cortada.version, antes, true);
  const int resultado = Juzgar(s, fallos);
  DarIdentidad(s);
  if (paso.accion == Accion::quitarDesdeCopia) s.copiaQuitada = true;
  return resultado;
}

int DarPaso(std::uint64_t semilla) {
  Secuencia s = Cargar(semilla);
  if (s.paso >= s.pasos) return kMantenido;
  const Paso paso = Sortear(s);
  if (paso.accion == Accion::reiniciar) {
    Informar(s, Describir(paso));
    s.copiaQuitada = false;
    ++s.paso;
    Guardar(s);
    return kReiniciar;
  }

  std::string versionNueva =
      paso.accion == Accion::actualizar ? VersionSiguiente() : VersionActual();
  if (paso.accion == Accion::reinstalarDesdeCopia) versionNueva = s.esperado.version;

  std::vector<Lanzado> propios;  // the misbehaving programs, ended after the run
  Lanzado abierto;
  if (paso.agenteAbierto && AgentesDe(s.lugar.copia()).empty()) {
    abierto = Lanzar(s.lugar.copia(), {L"--prueba-instalador10"});
    EsperarQue([&] { return LeerEstado(L"listo", abierto.pid) == Estado::encendido; }, 10000);
    abierto.proceso.reset();  // the user's agent: it stays
  }
  // One agent of the copy at most: two agents of one copy take turns holding the maintenance
  // lock open, so that every later run finds it taken (noted apart, not what is tried here).
  const std::wstring comportamientoAgente = s.lugar.ruta(L"agente\\comportamiento.json");
  switch (paso.problema) {
    case Problema::ocupado: {
      if (AgentesDe(s.lugar.copia()).empty())
        Lanzar(s.lugar.copia(), {L"--prueba-instalador10"}).proceso.reset();
      EscribirArchivo(comportamientoAgente, R"({"ocupado": true})");
      EsperarQue(
          [&] {
            const std::vector<DWORD> agentes = AgentesDe(s.lugar.copia());
            return !agentes.empty() && LeerEstado(L"ocupado", agentes.front()) == Estado::encendido;
          },
          10000);
      break;
    }
    case Problema::terco: {
      TerminarAgentes(s.lugar.copia());
      propios.push_back(Lanzar(s.lugar.copia(),
                               {L"--prueba-instalador10", L"--comportamiento", L"ignoraCerrar"}));
      const DWORD pid = propios.back().pid;
      EsperarQue([&] { return LeerEstado(L"listo", pid) == Estado::encendido; }, 10000);
      break;
    }
    case Problema::ayudanteEscritorio:
      propios.push_back(
          Lanzar(s.lugar.ruta(L"TaveloraNativoEscritorio.exe"), {L"--segundos", L"3600"}));
      break;
    default:
      break;
  }

  const Foto antes = Fotografiar(s.lugar);
  const Orden orden = OrdenDe(s, paso);
  const Final final = Correr(s, orden, paso.problema);
  if (paso.corte && final.terminada && final.codigo == kCodigoCorte) {
    Informar(s, Describir(paso) + " => cortada");
    for (Lanzado& lanzado : propios) Terminar(lanzado);
    if (paso.problema == Problema::ocupado) DeleteFileW(comportamientoAgente.c_str());
    // The same command again, without the cut and without the injected failure: those were the
    // machine's doing, not the command's.
    Paso otraVez = paso;
    otraVez.corte.reset();
    otraVez.fallo.reset();
    Cortada cortada{OrdenDe(s, otraVez).linea,
                    orden.registro,
                    static_cast<int>(paso.accion),
                    paso.conActualizar,
                    paso.sinInicio,
                    paso.borrarIdentidad,
                    versionNueva};
    if (paso.reiniciarTrasCorte) {
      s.cortada = cortada;
      s.copiaQuitada = false;
      ++s.paso;
      Guardar(s);
      return kReiniciar;
    }
    const int resultado = CorrerOtraVez(s, cortada);
    ++s.paso;
    Guardar(s);
    return resultado;
  }

  Informar(s, Describir(paso) + " => " +
                  (final.terminada ? std::to_string(final.codigo) : std::string("sin terminar")) +
                  (final.ultima.empty() ? "" : " \"" + final.ultima + "\""));
  const std::vector<std::string> fallos = Esperar(s, paso, final, versionNueva, antes);
  // A service stuck starting whose process could not be ended holds until the machine restarts;
  // the run has said so, and the machine is judged once restarted.
  const bool esperaAlReinicio =
      fallos.empty() && final.terminada && final.codigo == 1 &&
      final.ultima.ends_with("El servicio nativo sigue arrancando y no admite que se detenga.");
  if (esperaAlReinicio) {
    std::printf("    el servicio sigue arrancando: se comprueba tras el reinicio\n");
    s.copiaQuitada = false;
  }
  const int resultado = esperaAlReinicio ? kReiniciar : Juzgar(s, fallos);
  // The misbehaving programs go once the step is judged.
  for (Lanzado& lanzado : propios) Terminar(lanzado);
  if (paso.problema == Problema::ocupado) DeleteFileW(comportamientoAgente.c_str());
  DarIdentidad(s);
  if (paso.accion == Accion::quitarDesdeCopia) s.copiaQuitada = true;
  ++s.paso;
  Guardar(s);
  return resultado;
}

int TrasReinicio(std::uint64_t semilla) {
  Secuencia s = Cargar(semilla);
  --s.paso;
  std::printf("    tras el reinicio:\n");
  if (!s.cortada) return Juzgar(s, {});
  // What a cut run left is judged once the same command has run again.
  const Cortada cortada = *s.cortada;
  s.cortada.reset();
  const int resultado = CorrerOtraVez(s, cortada);
  ++s.paso;
  Guardar(s);
  return resultado;
}

int Nueva(std::uint64_t semilla, int pasos, bool corta) {
  CrearCarpeta(kCarpetaSecuencias);
  Secuencia s;
  s.semilla = semilla;
  s.pasos = pasos;
  s.corta = corta;
  Dado dado(semilla);
  s.pasoDelFallo = static_cast<int>(dado.Tirar(static_cast<unsigned>(pasos)));
  wchar_t sufijo[17] = {};
  std::swprintf(sufijo, 17, L"%016llx", static_cast<unsigned long long>(dado.Siguiente()));
  s.lugar.sufijo = sufijo;
  s.pasoDelCorte = static_cast<int>(dado.Tirar(static_cast<unsigned>(pasos)));
  Guardar(s);
  std::printf(
      "semilla %llu: %d pasos en TaveloraNativoUacPrueba-%ls, fallo inyectado en el paso %d, "
      "corte en el paso %d%s\n",
      static_cast<unsigned long long>(semilla), pasos, sufijo, s.pasoDelFallo + 1,
      s.pasoDelCorte + 1, corta ? " (corta)" : "");
  if (corta)
    for (const FalloAbierto& abierto : kFallosAbiertos)
      std::printf("    se omite %s: fallo %d abierto (%s)\n", abierto.omite, abierto.fallo,
                  abierto.que);
  return kMantenido;
}

int Limpiar(std::uint64_t semilla) {
  const Secuencia s = Cargar(semilla);
  const Lugar& lugar = s.lugar;
  TerminarAgentes(lugar.copia());
  QuitarServicio(lugar.servicio());
  BorrarReglasQueEmpiezan(lugar.servicio());
  RegDeleteKeyExW(HKEY_LOCAL_MACHINE, lugar.claveDesinstalar().c_str(), KEY_WOW64_64KEY, 0);
  DeleteFileW(lugar.archivoTarea().c_str());
  for (const wchar_t* hermana : {L"", L"-escritorio", L"-identidad", L"-cuenta"}) {
    try {
      BorrarArbol(lugar.carpeta + hermana);
    } catch (const std::exception&) {
    }
  }
  return kMantenido;
}

int Principal(int cuantos, wchar_t** argumentos) {
  if (cuantos < 3) {
    std::fprintf(stderr,
                 "uso: secuencias_instalacion nueva|paso|tras-reinicio|limpiar <semilla>\n");
    return kErrorPropio;
  }
  const std::wstring orden = argumentos[1];
  const std::uint64_t semilla = std::wcstoull(argumentos[2], nullptr, 10);
  (void)CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (orden == L"nueva" && cuantos >= 4)
    return Nueva(semilla, std::stoi(argumentos[3]),
                 cuantos >= 5 && std::wstring(argumentos[4]) == L"--corta");
  if (orden == L"paso") return DarPaso(semilla);
  if (orden == L"tras-reinicio") return TrasReinicio(semilla);
  if (orden == L"limpiar") return Limpiar(semilla);
  std::fprintf(stderr, "orden desconocida\n");
  return kErrorPropio;
}

}  // namespace
}  // namespace tavelora::pruebas

int wmain(int cuantos, wchar_t** argumentos) {
  try {
    return tavelora::pruebas::Principal(cuantos, argumentos);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "secuencias_instalacion: %s\n", e.what());
    return 2;
  }
}
