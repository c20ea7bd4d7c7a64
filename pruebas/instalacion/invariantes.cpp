#include "pruebas/instalacion/invariantes.h"

#include <shellapi.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <optional>
#include <cwctype>

#include "base/manejadores.h"
#include "base/sha256.h"
#include "base/text.h"
#include "pruebas/apoyo/carpetas.h"
#include "pruebas/apoyo/procesos.h"
#include "pruebas/apoyo/producto.h"
#include "pruebas/cortafuegos/apoyo_cortafuegos.h"
#include "pruebas/instalacion/apoyo_instalacion.h"
#include "pruebas/servicio/apoyo_servicio.h"

namespace tavelora::pruebas {

namespace {

constexpr wchar_t kSesion[] = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager";
constexpr wchar_t kIdentidad[] = L"datos8";

std::wstring Minusculas(std::wstring texto) {
  for (wchar_t& c : texto) c = static_cast<wchar_t>(std::towlower(c));
  return texto;
}

bool MismaRuta(const std::wstring& a, const std::wstring& b) {
  return Minusculas(a) == Minusculas(b);
}

bool Dentro(const std::wstring& ruta, const std::wstring& carpeta) {
  return Minusculas(ruta).starts_with(Minusculas(carpeta) + L"\\");
}

std::string U8(const std::wstring& texto) {
  return Utf16ToUtf8(texto);
}

// Every file below a folder, logs included, as full paths; folders are left out.
void Archivos(const std::wstring& carpeta, std::vector<std::wstring>& lista) {
  WIN32_FIND_DATAW entrada{};
  UniqueFind busqueda(FindFirstFileW((carpeta + L"\\*").c_str(), &entrada));
  if (!busqueda) return;
  do {
    const std::wstring nombre = entrada.cFileName;
    if (nombre == L"." || nombre == L"..") continue;
    const std::wstring ruta = carpeta + L"\\" + nombre;
    if ((entrada.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
      Archivos(ruta, lista);
    else
      lista.push_back(ruta);
  } while (FindNextFileW(busqueda.get(), &entrada));
}

// The names a complete installation keeps in its folder: the programs, its records and what
// the package carries besides the programs.
std::vector<std::wstring> NombresDeLaInstalacion() {
  std::vector<std::wstring> nombres = {L"TaveloraNativoServicio.exe",
                                       L"TaveloraNativoEscritorio.exe",
                                       L"TaveloraNativoInstalar.exe",
                                       L"agente\\TaveloraAgente.exe",
                                       L"agente.json",
                                       L"instalacion10.json"};
  const std::string lista = LeerArchivo(CarpetaDeLasPruebas() + L"\\..\\paquete\\contenido.txt");
  std::size_t inicio = 0;
  int numero = 0;
  while (inicio < lista.size()) {
    const std::size_t fin = lista.find('\n', inicio);
    const std::string linea = lista.substr(inicio, fin - inicio);
    inicio = fin == std::string::npos ? lista.size() : fin + 1;
    const std::size_t tab = linea.find('\t');
    if (tab == std::string::npos || numero++ < 3) continue;
    nombres.push_back(Utf8ToUtf16(linea.substr(0, tab)));
  }
  return nombres;
}

nlohmann::json LeerJson(const std::wstring& ruta) {
  if (!Existe(ruta)) return nullptr;
  return nlohmann::json::parse(LeerArchivo(ruta), nullptr, false);
}

std::string TextoDe(const nlohmann::json& json, const char* clave) {
  if (!json.is_object() || !json.contains(clave) || !json[clave].is_string()) return "<falta>";
  return json[clave].get<std::string>();
}

// The program an Uninstall command starts: its first argument.
std::wstring ProgramaDe(const std::wstring& orden) {
  int cuantos = 0;
  UniqueLocal<wchar_t**> argumentos(CommandLineToArgvW(orden.c_str(), &cuantos));
  if (!argumentos || cuantos < 1) return {};
  return argumentos.get()[0];
}

std::vector<DWORD> Ordenados(std::vector<DWORD> pids) {
  std::sort(pids.begin(), pids.end());
  return pids;
}

void Nota(std::vector<std::string>& fallos, char letra, const std::string& texto) {
  fallos.push_back(std::string("(") + letra + ") " + texto);
}

// (a) for an installation that must be there, complete and working, of `version`.
void ComprobarCompleta(const Lugar& lugar, const Esperado& esperado,
                       std::vector<std::string>& fallos) {
  const auto falla = [&](const std::string& texto) { Nota(fallos, 'a', texto); };
  const std::wstring servicioExe = lugar.ruta(L"TaveloraNativoServicio.exe");
  const auto configuracion = LeerConfiguracion(lugar.servicio());
  if (!configuracion) {
    falla("no hay servicio");
  } else {
    if (!configuracion->binario.starts_with(L"\"" + servicioExe + L"\""))
      falla("el servicio corre otro programa: " + U8(configuracion->binario));
    const bool enMarcha = EsperarQue(
        [&] { return EstadoDe(lugar.servicio()) == static_cast<DWORD>(SERVICE_RUNNING); }, 15000);
    if (!enMarcha)
      falla("el servicio no está en marcha (estado " + std::to_string(EstadoDe(lugar.servicio())) +
            ")");
  }
  for (const std::wstring& programa :
       {servicioExe, lugar.ruta(L"TaveloraNativoEscritorio.exe"), lugar.copia()}) {
    const std::string version = VersionDe(programa);
    if (version != esperado.version)
      falla(U8(programa) + " es de la versión \"" + version + "\", no " + esperado.version);
  }

  const std::string copia = U8(lugar.copia());
  const std::string hash = Existe(lugar.copia()) ? Sha256ExecutableHex(lugar.copia()) : "";
  const nlohmann::json agente = LeerJson(lugar.ruta(L"agente.json"));
  if (!MismaRuta(Utf8ToUtf16(TextoDe(agente, "copia")), lugar.copia()) ||
      !MismaRuta(Utf8ToUtf16(TextoDe(agente, "ruta")), lugar.copia()))
    falla("agente.json no nombra la copia " + copia + ": ruta " + TextoDe(agente, "ruta") +
          ", copia " + TextoDe(agente, "copia"));
  if (TextoDe(agente, "sha256") != hash)
    falla("agente.json no coincide con la copia (" + TextoDe(agente, "sha256") + " / " + hash +
          ")");

  const nlohmann::json registro = LeerJson(lugar.ruta(L"instalacion10.json"));
  if (TextoDe(registro, "version") != esperado.version)
    falla("instalacion10.json dice la versión " + TextoDe(registro, "version"));
  if (TextoDe(registro, "sha256") != hash) falla("instalacion10.json no coincide con la copia");
  if (esperado.tarea && TextoDe(registro, "tarea") != *esperado.tarea)
    falla("instalacion10.json nombra la tarea \"" + TextoDe(registro, "tarea") + "\", no \"" +
          *esperado.tarea + "\"");
  const bool hayTarea = Existe(lugar.archivoTarea());
  if (esperado.inicio && hayTarea != *esperado.inicio)
    falla(hayTarea ? "hay una tarea de inicio que no debía estar"
                   : "falta la tarea de inicio que la instalación tenía");
  if (hayTarea &&
      LeerUtf16(lugar.archivoTarea()).find(L"<Command>" + lugar.copia() + L"</Command>") ==
          std::wstring::npos)
    falla("la tarea de inicio no abre la copia");

  const auto desinstalar = ValorRegistro(lugar.claveDesinstalar(), L"UninstallString");
  const auto silencioso = ValorRegistro(lugar.claveDesinstalar(), L"QuietUninstallString");
  const auto mostrada = ValorRegistro(lugar.claveDesinstalar(), L"DisplayVersion");
  if (!desinstalar || !silencioso) {
    falla("falta la entrada de Programas y características");
  } else {
    for (const std::wstring& orden : {*desinstalar, *silencioso})
      if (ProgramaDe(orden).empty() || !Existe(ProgramaDe(orden)))
        falla("la entrada de Programas y características abre un programa que no está: " +
              U8(orden));
    if (!mostrada || !esperado.version.starts_with(U8(*mostrada) + "."))
      falla("la entrada de Programas y características muestra otra versión");
  }
  for (const wchar_t* protocolo : {L" (UDP)", L" (TCP)"}) {
    const auto reglas = Almacenadas(lugar.servicio() + protocolo);
    if (reglas.size() != 1 ||
        reglas[0].texto.find(L"|App=" + lugar.copia() + L"|") == std::wstring::npos)
      falla("la regla del cortafuegos" + U8(protocolo) + " no es una sola y para la copia");
  }
}

// (a) for an installation that must not be there.
void ComprobarNada(const Lugar& lugar,
                   const std::vector<std::pair<std::wstring, std::wstring>>& pendientes,
                   std::vector<std::string>& fallos) {
  const auto falla = [&](const std::string& texto) { Nota(fallos, 'a', texto); };
  if (!ServicioQuitado(lugar.servicio())) falla("queda el servicio");
  if (ClaveExiste(lugar.claveDesinstalar()))
    falla("queda la entrada de Programas y características");
  if (Existe(lugar.archivoTarea())) falla("queda la tarea de inicio");
  if (Existe(lugar.accesoEscritorio())) falla("queda el acceso del escritorio");
  for (const wchar_t* protocolo : {L" (UDP)", L" (TCP)"})
    if (!Almacenadas(lugar.servicio() + protocolo).empty())
      falla("queda la regla del cortafuegos" + U8(protocolo));
  if (!AgentesDe(lugar.copia()).empty()) falla("sigue en marcha un agente de la copia");
  // What is still in the folder must go at the next restart; the identity may wait there.
  std::vector<std::wstring> archivos;
  Archivos(lugar.carpeta, archivos);
  for (const std::wstring& archivo : archivos) {
    if (Dentro(archivo, lugar.ruta(kIdentidad))) continue;
    const bool seVa = std::any_of(pendientes.begin(), pendientes.end(), [&](const auto& op) {
      return MismaRuta(op.first, archivo) && op.second.empty();
    });
    if (!seVa) falla("queda " + U8(archivo));
  }
}

// The Intune detection rule the build ships beside the winget manifest.
constexpr wchar_t kReglaDeteccion[] = L"\\..\\winget\\deteccion-intune.json";
constexpr char kRaizMaquina[] = "HKEY_LOCAL_MACHINE\\";
constexpr wchar_t kClavePorDefecto[] = L"\\TaveloraNativo";

// A version as Intune compares it: up to four dotted numbers, the missing ones 0.
std::optional<std::array<unsigned long, 4>> NumerosDe(const std::string& texto) {
  std::array<unsigned long, 4> numeros{};
  std::size_t parte = 0;
  std::size_t inicio = 0;
  for (;;) {
    const std::size_t fin = texto.find('.', inicio);
    const std::string numero = texto.substr(inicio, fin - inicio);
    if (parte == numeros.size() || numero.empty() || numero.size() > 9 ||
        numero.find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    numeros[parte++] = std::stoul(numero);
    if (fin == std::string::npos) return numeros;
    inicio = fin + 1;
  }
}

// "0.19.67" for 0.19.67.0, as the Uninstall entry shows a version.
std::string TextoMostrado(const std::string& version) {
  return version.ends_with(".0") && std::count(version.begin(), version.end(), '.') == 3
             ? version.substr(0, version.size() - 2)
             : version;
}

// Whether the rule detects its version here, evaluated as Intune evaluates a registry rule: the
// key in the view the rule names, the value compared as a version with the rule's operator. The
// rule names the default installation's key; a test installation's entry is the same key under
// its own name ("TaveloraNativoPrueba-" and the suffix), so the rule is applied to that name.
bool Detecta(const nlohmann::json& regla, const Lugar& lugar) {
  const std::string ruta = regla.at("keyPath").get<std::string>();
  if (!ruta.starts_with(kRaizMaquina) || regla.at("detectionType") != "version") return false;
  std::wstring clave = Utf8ToUtf16(ruta.substr(sizeof kRaizMaquina - 1));
  if (!Minusculas(clave).ends_with(Minusculas(kClavePorDefecto))) return false;
  clave = clave.substr(0, clave.rfind(L'\\') + 1) +
          lugar.claveDesinstalar().substr(lugar.claveDesinstalar().rfind(L'\\') + 1);
  const DWORD vista =
      regla.at("check32BitOn64System").get<bool>() ? RRF_SUBKEY_WOW6432KEY : RRF_SUBKEY_WOW6464KEY;
  const std::wstring valor = Utf8ToUtf16(regla.at("valueName").get<std::string>());
  wchar_t texto[256] = {};
  DWORD bytes = sizeof texto - sizeof(wchar_t);
  if (RegGetValueW(HKEY_LOCAL_MACHINE, clave.c_str(), valor.c_str(), RRF_RT_REG_SZ | vista, nullptr,
                   texto, &bytes) != ERROR_SUCCESS)
    return false;
  const auto hallada = NumerosDe(U8(texto));
  const auto buscada = NumerosDe(regla.at("detectionValue").get<std::string>());
  if (!hallada || !buscada) return false;
  const std::string operador = regla.at("operator").get<std::string>();
  if (operador == "equal") return *hallada == *buscada;
  if (operador == "notEqual") return *hallada != *buscada;
  if (operador == "greaterThan") return *hallada > *buscada;
  if (operador == "greaterThanOrEqual") return *hallada >= *buscada;
  if (operador == "lessThan") return *hallada < *buscada;
  if (operador == "lessThanOrEqual") return *hallada <= *buscada;
  return false;
}

// (e): the rule detects version V exactly when one complete installation of V is there. The
// shipped rule names this build's version; the next release ships the same rule with its own.
void ComprobarDeteccion(const Lugar& lugar, const Esperado& esperado,
                        std::vector<std::string>& fallos) {
  const auto falla = [&](const std::string& texto) { Nota(fallos, 'e', texto); };
  const nlohmann::json regla = LeerJson(CarpetaDeLasPruebas() + kReglaDeteccion);
  const std::string actual = VersionDe(CarpetaDeLasPruebas() + L"\\TaveloraAgente.exe");
  const std::string siguiente =
      VersionDe(CarpetaDeLasPruebas() + L"\\..\\programas-siguiente\\TaveloraAgente.exe");
  try {
    if (TextoDe(regla, "detectionValue") != TextoMostrado(actual))
      falla("la regla de detección busca la versión " + TextoDe(regla, "detectionValue") +
            ", no la de la compilación");
    for (const std::string& version : {actual, siguiente}) {
      nlohmann::json paraVersion = regla;
      paraVersion["detectionValue"] = TextoMostrado(version);
      const bool detectada = Detecta(paraVersion, lugar);
      if (detectada != (esperado.version == version))
        falla(detectada ? "la regla de detección ve la versión " + version + " sin estar instalada"
                        : "la regla de detección no ve la versión " + version + " instalada");
    }
  } catch (const std::exception& e) {
    falla(std::string("no se pudo aplicar la regla de detección: ") + e.what());
  }
}

}  // namespace

std::wstring Lugar::claveDesinstalar() const {
  return L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\TaveloraNativoPrueba-" + sufijo;
}

std::wstring Lugar::archivoTarea() const {
  wchar_t sistema[MAX_PATH] = {};
  GetSystemDirectoryW(sistema, MAX_PATH);
  return std::wstring(sistema) + L"\\Tasks\\Tavelora\\NativoPrueba-" + sufijo;
}

std::string Lugar::nombreTarea() const {
  return "\\Tavelora\\NativoPrueba-" + U8(sufijo);
}

std::vector<std::pair<std::wstring, std::wstring>> PendientesDelReinicio() {
  std::vector<std::pair<std::wstring, std::wstring>> operaciones;
  DWORD bytes = 0;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kSesion, L"PendingFileRenameOperations",
                   RRF_RT_REG_MULTI_SZ | RRF_SUBKEY_WOW6464KEY, nullptr, nullptr,
                   &bytes) != ERROR_SUCCESS)
    return operaciones;
  std::vector<wchar_t> datos(bytes / sizeof(wchar_t) + 2, L'\0');
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kSesion, L"PendingFileRenameOperations",
                   RRF_RT_REG_MULTI_SZ | RRF_SUBKEY_WOW6464KEY, nullptr, datos.data(),
                   &bytes) != ERROR_SUCCESS)
    return operaciones;
  // Pairs of strings; an empty target is a deletion. A target may carry a leading '!' (replace).
  std::vector<std::wstring> cadenas;
  const std::size_t unidades = bytes / sizeof(wchar_t);
  std::size_t inicio = 0;
  for (std::size_t i = 0; i < unidades; ++i) {
    if (datos[i] != L'\0') continue;
    cadenas.emplace_back(datos.data() + inicio, i - inicio);
    inicio = i + 1;
  }
  const auto limpia = [](std::wstring ruta) {
    if (ruta.starts_with(L"!")) ruta.erase(0, 1);
    if (ruta.starts_with(L"\\??\\")) ruta.erase(0, 4);
    return ruta;
  };
  for (std::size_t i = 0; i + 1 < cadenas.size(); i += 2) {
    if (cadenas[i].empty()) break;
    operaciones.emplace_back(limpia(cadenas[i]), limpia(cadenas[i + 1]));
  }
  return operaciones;
}

Foto Fotografiar(const Lugar& lugar) {
  Foto foto;
  foto.arbol = HuellaArbol(lugar.carpeta, {});
  foto.estadoServicio = EstadoDe(lugar.servicio());
  if (const auto configuracion = LeerConfiguracion(lugar.servicio()))
    foto.binarioServicio = configuracion->binario;
  for (const wchar_t* valor :
       {L"UninstallString", L"QuietUninstallString", L"DisplayVersion", L"InstallLocation"})
    foto.entrada.push_back(ValorRegistro(lugar.claveDesinstalar(), valor).value_or(L"<falta>"));
  if (Existe(lugar.archivoTarea())) foto.tarea = LeerUtf16(lugar.archivoTarea());
  foto.agentes = Ordenados(AgentesDe(lugar.copia()));
  foto.identidad = HuellaArbol(lugar.apartada(), {});
  return foto;
}

std::vector<std::string> Diferencias(const Foto& antes, const Foto& despues) {
  std::vector<std::string> lineas;
  if (antes.arbol != despues.arbol) lineas.push_back("cambiaron los archivos de la carpeta");
  if (antes.estadoServicio != despues.estadoServicio)
    lineas.push_back("el servicio pasó del estado " + std::to_string(antes.estadoServicio) +
                     " al " + std::to_string(despues.estadoServicio));
  if (antes.binarioServicio != despues.binarioServicio)
    lineas.push_back("cambió el programa del servicio");
  if (antes.entrada != despues.entrada)
    lineas.push_back("cambió la entrada de Programas y características");
  if (antes.tarea != despues.tarea) lineas.push_back("cambió la tarea de inicio");
  if (antes.agentes != despues.agentes)
    lineas.push_back("cambiaron los agentes en marcha (" + std::to_string(antes.agentes.size()) +
                     " antes, " + std::to_string(despues.agentes.size()) + " después)");
  if (antes.identidad != despues.identidad) lineas.push_back("cambió la identidad apartada");
  return lineas;
}

bool HayRastro(const Lugar& lugar) {
  if (!ServicioQuitado(lugar.servicio()) || ClaveExiste(lugar.claveDesinstalar()) ||
      Existe(lugar.archivoTarea()) || Existe(lugar.accesoEscritorio()))
    return true;
  for (const wchar_t* nombre : {L"agente\\TaveloraAgente.exe", L"TaveloraNativoServicio.exe",
                                L"agente.json", L"instalacion10.json"})
    if (Existe(lugar.ruta(nombre))) return true;
  return false;
}

std::string VersionInstalada(const Lugar& lugar) {
  return Existe(lugar.copia()) ? VersionDe(lugar.copia()) : "";
}

std::vector<std::string> Comprobar(const Lugar& lugar, const Esperado& esperado) {
  std::vector<std::string> fallos;
  const auto pendientes = PendientesDelReinicio();

  // (a)
  if (esperado.desinstalacionAMedias) {
    // Whatever is left, the uninstall can be started again from where an administrator looks.
    const auto silencioso = ValorRegistro(lugar.claveDesinstalar(), L"QuietUninstallString");
    if (silencioso && !Existe(ProgramaDe(*silencioso)))
      Nota(fallos, 'a',
           "tras quitar a medias, la entrada de Programas y características abre un programa que "
           "no está");
  } else if (!esperado.version.empty()) {
    ComprobarCompleta(lugar, esperado, fallos);
  } else {
    ComprobarNada(lugar, pendientes, fallos);
  }

  // (c)
  if (!esperado.identidad.empty()) {
    std::vector<std::wstring> lugares = {lugar.ruta(L"datos8\\identidad.json"),
                                         lugar.apartada() + L"\\identidad.json"};
    int halladas = 0;
    for (const std::wstring& ruta : lugares) {
      if (!Existe(ruta)) continue;
      ++halladas;
      if (LeerArchivo(ruta) != esperado.identidad)
        Nota(fallos, 'c', "la identidad de " + U8(ruta) + " cambió");
      for (const auto& [origen, destino] : pendientes)
        if (MismaRuta(origen, ruta) || MismaRuta(destino, ruta))
          Nota(fallos, 'c', "el reinicio tocaría la identidad " + U8(ruta));
    }
    if (halladas == 0) Nota(fallos, 'c', "se perdió la identidad");
    if (halladas > 1)
      Nota(fallos, 'c', "la identidad está dentro de la carpeta y apartada a la vez");
  }

  // (e) Whatever an uninstall that stopped half-way left is judged by the run that carries on.
  if (!esperado.desinstalacionAMedias) ComprobarDeteccion(lugar, esperado, fallos);

  // (d)
  if (!esperado.version.empty() || esperado.desinstalacionAMedias) {
    std::vector<std::wstring> propios;
    for (const std::wstring& nombre : NombresDeLaInstalacion())
      propios.push_back(lugar.ruta(nombre));
    for (const auto& [origen, destino] : pendientes) {
      for (const std::wstring& ruta : {origen, destino}) {
        if (ruta.empty()) continue;
        const bool propio = Dentro(ruta, lugar.ruta(kIdentidad)) ||
                            std::any_of(propios.begin(), propios.end(),
                                        [&](const std::wstring& p) { return MismaRuta(p, ruta); });
        if (propio && Existe(ruta))
          Nota(fallos, 'd', "el reinicio tocaría " + U8(ruta) + " de la instalación actual");
      }
    }
  }
  return fallos;
}

}  // namespace tavelora::pruebas
