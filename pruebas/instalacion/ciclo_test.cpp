// One test installation through its whole life, as a user and an administrator see it: first
// install, reinstall, update, refused updates, busy agents, uninstall keeping and wiping the
// identity. The steps share the installation because each starts from what the one before left.

#include <gtest/gtest.h>
#include <objbase.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "base/text.h"
#include "escritorio/shortcuts.h"
#include "pruebas/apoyo/procesos.h"
#include "pruebas/apoyo/producto.h"
#include "pruebas/cortafuegos/apoyo_cortafuegos.h"
#include "pruebas/instalacion/apoyo_instalacion.h"
#include "pruebas/servicio/apoyo_servicio.h"

namespace tavelora::pruebas {
namespace {

// Windows' stored form of three restarts after 10 s, reset after a day.
constexpr wchar_t kAccionesGuardadas[] =
    L"8051010000000000000000000300000014000000010000001027000001000000102700000100000010270000";
constexpr wchar_t kClaveServicios[] = L"SYSTEM\\CurrentControlSet\\Services\\";

std::string Unidas(const std::vector<std::string>& lineas) {
  std::string texto;
  for (const std::string& linea : lineas) texto += linea + "\n";
  return texto;
}

class Ciclo : public ::testing::Test {
 protected:
  void SetUp() override { (void)CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); }
  void TearDown() override { CoUninitialize(); }

  // The service runs from the test folder, as the given version.
  void ServicioEnMarcha(const std::string& version) {
    EXPECT_EQ(EstadoDe(inst.servicio()), static_cast<DWORD>(SERVICE_RUNNING));
    const auto configuracion = LeerConfiguracion(inst.servicio());
    ASSERT_TRUE(configuracion.has_value());
    EXPECT_EQ(configuracion->binario, L"\"" + inst.ruta(L"TaveloraNativoServicio.exe") +
                                          L"\" --nombre \"" + inst.servicio() +
                                          L"\" --tuberia \"\\\\.\\pipe\\TaveloraNativo-uacPrueba-" +
                                          inst.sufijo() + L"\"");
    EXPECT_EQ(VersionDe(inst.ruta(L"TaveloraNativoServicio.exe")), version);
    EXPECT_EQ(VersionDe(inst.copia()), version);
  }

  // The installation as it is, leaving out the backup and the staging folder, which every run
  // that gets past the lock replaces.
  std::vector<std::wstring> Arbol() {
    return HuellaArbol(inst.carpeta(), {L"anterior", L"paquete10"});
  }

  InstalacionReal inst;
};

// The package's entries from the readme on, as the build packed them: name and file.
std::vector<std::pair<std::wstring, std::wstring>> Empaquetados() {
  std::vector<std::pair<std::wstring, std::wstring>> entradas;
  const std::string lista = LeerArchivo(CarpetaDeLasPruebas() + L"\\..\\paquete\\contenido.txt");
  std::size_t inicio = 0;
  int numero = 0;
  while (inicio < lista.size()) {
    const std::size_t fin = lista.find('\n', inicio);
    const std::string linea = lista.substr(inicio, fin - inicio);
    inicio = fin == std::string::npos ? lista.size() : fin + 1;
    const std::size_t tab = linea.find('\t');
    if (tab == std::string::npos || numero++ < 3) continue;
    std::wstring archivo = Utf8ToUtf16(linea.substr(tab + 1));
    for (wchar_t& c : archivo)
      if (c == L'/') c = L'\\';
    entradas.emplace_back(Utf8ToUtf16(linea.substr(0, tab)), archivo);
  }
  return entradas;
}

std::string JsonTexto(const std::wstring& ruta) {
  std::string texto;
  for (const char c : Utf16ToUtf8(ruta)) {
    if (c == '\\') texto += '\\';
    texto += c;
  }
  return texto;
}

// A REG_EXPAND_SZ value of HKLM as stored, its references unexpanded; empty when missing.
std::wstring ValorExpandible(const std::wstring& clave, const wchar_t* valor) {
  wchar_t texto[1024] = {};
  DWORD bytes = sizeof texto - sizeof(wchar_t);
  if (RegGetValueW(HKEY_LOCAL_MACHINE, clave.c_str(), valor, RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND,
                   nullptr, texto, &bytes) != ERROR_SUCCESS)
    return {};
  return texto;
}

TEST_F(Ciclo, InstalaActualizaRechazaYQuita) {
  const std::wstring bin = CarpetaDeLasPruebas();
  const std::string servicio = Utf16ToUtf8(inst.servicio());
  const std::string tarea = "\\Tavelora\\NativoPrueba-" + Utf16ToUtf8(inst.sufijo());

  // First install, with the default log in the test folder.
  const Resultado primera = Ejecutar(
      bin + L"\\LanzadorSustitutos.exe",
      {L"--", RutaInstalador(Instalador::actual), L"--silencioso", L"--carpeta", inst.carpeta()},
      180000);
  ASSERT_EQ(primera.codigo, 0u);
  std::vector<std::string> lineas = LineasDe(inst.ruta(L"instalacion10.log"));
  ASSERT_EQ(lineas.size(), 10u);
  const std::string salto =
      "servicio de aviso de permisos puesto (salto correcto: " + servicio + " 0.19.67.0, PID ";
  EXPECT_EQ(lineas[4].substr(0, salto.size()), salto);
  lineas[4] = "salto";
  EXPECT_EQ(lineas, (std::vector<std::string>{
                        "instalación: paso archivos.", "instalación: paso cerrar.",
                        "instalación: paso servicio.",
                        "cortafuegos: regla de entrada actualizada para la copia protegida, "
                        "todos los perfiles",
                        "salto", "instalación: paso accesos.",
                        "instalación: licencias de terceros y código MPL junto al programa.",
                        "instalación: acceso directo en el escritorio.", "instalación: paso abrir.",
                        "actualización: puesta 0.19.67.0"}));
  ServicioEnMarcha("0.19.67.0");
  EXPECT_EQ(ValorRegistro(kClaveServicios + inst.servicio(), L"FailureActions"),
            kAccionesGuardadas);
  EXPECT_EQ(ValorRegistro(kClaveServicios + inst.servicio(), L"FailureActionsOnNonCrashFailures"),
            L"1");
  EXPECT_EQ(LeerArchivo(inst.copia()), LeerArchivo(bin + L"\\TaveloraAgente.exe"));
  const std::string hash = Sha256ExecutableHex(inst.copia());
  EXPECT_EQ(LeerArchivo(inst.ruta(L"agente.json")),
            "{\n  \"copia\": \"" + JsonTexto(inst.copia()) + "\",\n  \"ruta\": \"" +
                JsonTexto(inst.copia()) + "\",\n  \"sha256\": \"" + hash +
                "\",\n  \"sha256Anterior\": \"\"\n}");
  EXPECT_EQ(LeerArchivo(inst.ruta(L"instalacion10.json")),
            "{\n  \"sha256\": \"" + hash + "\",\n  \"tarea\": \"" + JsonTexto(Utf8ToUtf16(tarea)) +
                "\",\n  \"version\": \"0.19.67.0\"\n}");
  for (const auto& [nombre, archivo] : Empaquetados())
    EXPECT_EQ(LeerArchivo(inst.ruta(nombre)), LeerArchivo(archivo)) << Utf16ToUtf8(nombre);
  EXPECT_EQ(LeerArchivo(inst.ruta(L"TaveloraNativoInstalar.exe")),
            LeerArchivo(RutaInstalador(Instalador::actual)));
  const std::wstring xmlTarea = LeerUtf16(inst.archivoTarea());
  EXPECT_NE(xmlTarea.find(L"<Command>" + inst.copia() + L"</Command>"), std::wstring::npos);
  EXPECT_NE(xmlTarea.find(L"<Arguments>--inicio-windows</Arguments>"), std::wstring::npos);
  EXPECT_TRUE(ShortcutPointsTo(inst.ruta(L"Tavelora.lnk"), inst.copia()));
  EXPECT_TRUE(ShortcutPointsTo(inst.carpeta() + L"-escritorio\\Tavelora.lnk", inst.copia()));
  const std::wstring clave = inst.claveDesinstalar();
  const std::wstring desinstalar = L"\"" + inst.ruta(L"TaveloraNativoInstalar.exe") +
                                   L"\" --desinstalar --carpeta \"" + inst.carpeta() + L"\"";
  EXPECT_EQ(ValorRegistro(clave, L"DisplayName"), L"Tavelora");
  EXPECT_EQ(ValorRegistro(clave, L"DisplayVersion"), L"0.19.67");
  EXPECT_EQ(ValorRegistro(clave, L"InstallLocation"), inst.carpeta());
  EXPECT_EQ(ValorRegistro(clave, L"UninstallString"), desinstalar);
  EXPECT_EQ(ValorRegistro(clave, L"QuietUninstallString"), desinstalar + L" --silencioso");
  for (const wchar_t* protocolo : {L" (UDP)", L" (TCP)"}) {
    const auto reglas = Almacenadas(inst.servicio() + protocolo);
    ASSERT_EQ(reglas.size(), 1u);
    EXPECT_NE(reglas[0].texto.find(L"|App=" + inst.copia() + L"|"), std::wstring::npos);
  }
  EXPECT_TRUE(Contiene(LineasDe(inst.ruta(L"servicio.log")), "actualización: puesta 0.19.67.0"));
  EXPECT_FALSE(Existe(inst.ruta(L"paquete10")));
  // Its own source in the Application log, whose messages the installed installer carries.
  EXPECT_EQ(ValorExpandible(inst.claveEventos(), L"EventMessageFile"),
            inst.ruta(L"TaveloraNativoInstalar.exe"));
  EXPECT_EQ(ValorRegistro(inst.claveEventos(), L"TypesSupported"), L"7");
  // A test installation starts agents only in the sessions where one ran before.
  EXPECT_TRUE(AgentesDe(inst.copia()).empty());

  // The user opens the agent; a reinstall of the same version closes it, makes a new backup and
  // starts the new agent in its place.
  std::vector<DWORD> antes;
  {
    AgenteEnPrueba agente(inst.copia(), {L"--prueba-instalador10"});
    ASSERT_TRUE(agente.EsperarListo());
    const Corrida r = inst.Ejecutar(Instalador::actual, {});
    ASSERT_EQ(r.codigo, 0u) << r.lineas.back();
    EXPECT_TRUE(Contiene(r.lineas, "instalación: ya hay un acceso a Tavelora en el escritorio."));
    EXPECT_TRUE(agente.EsperarFin(0));
    antes = AgentesDe(inst.copia());
    ASSERT_EQ(antes.size(), 1u);
    EXPECT_NE(antes[0], agente.pid());
    EXPECT_EQ(LeerEstado(L"listo", antes[0]), Estado::encendido);
    EXPECT_EQ(VersionDe(inst.ruta(L"anterior\\agente\\TaveloraAgente.exe")), "0.19.67.0");
  }

  // An update: the agent reserves its rest and is closed, task and desktop stay, the previous
  // files go to "anterior" and the previous installer keeps ".anterior".
  const std::wstring tareaAntes = LeerUtf16(inst.archivoTarea());
  {
    const Corrida r = inst.Ejecutar(Instalador::siguiente, {L"--actualizar"});
    ASSERT_EQ(r.codigo, 0u) << r.lineas.back();
    EXPECT_TRUE(EnOrden(r.lineas, {"instalación: paso archivos.", "instalación: paso cerrar.",
                                   "instalación: paso servicio.", "instalación: paso accesos.",
                                   "instalación: paso abrir.", "actualización: puesta 0.19.68.0"}));
    for (const std::string& linea : r.lineas)
      EXPECT_EQ(linea.find("escritorio"), std::string::npos) << linea;
  }
  bool reservo = false;
  for (const std::string& linea : LineasDe(inst.ruta(L"agente\\agente.log")))
    reservo = reservo || linea == "agente " + std::to_string(antes[0]) +
                                      ": reposo reservado para el mantenimiento";
  EXPECT_TRUE(reservo);
  ServicioEnMarcha("0.19.68.0");
  EXPECT_TRUE(AgenteListo(inst.copia()));
  EXPECT_EQ(LeerUtf16(inst.archivoTarea()), tareaAntes);
  EXPECT_NE(LeerArchivo(inst.ruta(L"instalacion10.json"))
                .find("\"tarea\": \"" + JsonTexto(Utf8ToUtf16(tarea)) +
                      "\",\n  \"version\": \"0.19.68.0\""),
            std::string::npos);
  EXPECT_NE(LeerArchivo(inst.ruta(L"anterior\\instalacion10.json")).find("0.19.67.0"),
            std::string::npos);
  EXPECT_EQ(VersionDe(inst.ruta(L"anterior\\TaveloraNativoServicio.exe")), "0.19.67.0");
  EXPECT_EQ(LeerArchivo(inst.ruta(L"TaveloraNativoInstalar.exe.anterior")),
            LeerArchivo(RutaInstalador(Instalador::actual)));
  EXPECT_EQ(LeerArchivo(inst.ruta(L"TaveloraNativoInstalar.exe")),
            LeerArchivo(RutaInstalador(Instalador::siguiente)));
  EXPECT_EQ(ValorRegistro(clave, L"DisplayVersion"), L"0.19.68");
  EXPECT_TRUE(ShortcutPointsTo(inst.carpeta() + L"-escritorio\\Tavelora.lnk", inst.copia()));
  EXPECT_TRUE(Contiene(LineasDe(inst.ruta(L"servicio.log")), "actualización: puesta 0.19.68.0"));
  EXPECT_FALSE(Existe(inst.ruta(L"paquete10")));

  // Refusals before anything is closed: a lower version, a package of mixed versions, and a
  // connected user without "--forzar".
  const std::vector<DWORD> agentes = AgentesDe(inst.copia());
  struct Rechazo {
    Instalador instalador;
    DWORD codigo;
    std::string mensaje;
  };
  const std::vector<Rechazo> rechazos = {
      {Instalador::actual, 1, "No se instala una versión anterior."},
      {Instalador::mezclado, 1, "Los ejecutables del paquete tienen versiones diferentes."},
      {Instalador::siguiente, 170,
       "Hay alguien conectado. Corta la conexión antes de instalar o quitar."}};
  for (const Rechazo& rechazo : rechazos) {
    if (rechazo.codigo == 170) {
      EscribirArchivo(inst.ruta(L"agente\\comportamiento.json"), "{\"ocupado\": true}");
      ASSERT_TRUE(EsperarQue(
          [&] { return LeerEstado(L"ocupado", agentes[0]) == Estado::encendido; }, 5000));
    }
    const std::vector<std::wstring> arbol = Arbol();
    const Corrida r = inst.Ejecutar(rechazo.instalador, {L"--actualizar"});
    EXPECT_EQ(r.codigo, rechazo.codigo) << rechazo.mensaje;
    ASSERT_FALSE(r.lineas.empty());
    EXPECT_EQ(r.lineas.back(), rechazo.mensaje);
    EXPECT_FALSE(Contiene(r.lineas, "instalación: paso cerrar.")) << rechazo.mensaje;
    EXPECT_EQ(Arbol(), arbol) << rechazo.mensaje;
    EXPECT_EQ(AgentesDe(inst.copia()), agentes) << rechazo.mensaje;
  }
  // With "--forzar" the busy agent is closed and the update goes through.
  {
    const Corrida r = inst.Ejecutar(Instalador::siguiente, {L"--actualizar", L"--forzar"});
    ASSERT_EQ(r.codigo, 0u) << r.lineas.back();
    EXPECT_TRUE(Contiene(r.lineas, "actualización: puesta 0.19.68.0"));
    const std::vector<DWORD> nuevos = AgentesDe(inst.copia());
    ASSERT_EQ(nuevos.size(), 1u);
    EXPECT_NE(nuevos[0], agentes[0]);
    DeleteFileW(inst.ruta(L"agente\\comportamiento.json").c_str());
    ASSERT_TRUE(
        EsperarQue([&] { return LeerEstado(L"ocupado", nuevos[0]) == Estado::apagado; }, 5000));
  }

  // Uninstall keeping the identity: it waits beside the test folder, and nothing else remains.
  const std::wstring identidad = inst.carpeta() + L"-identidad";
  CrearCarpeta(inst.ruta(L"datos8"));
  EscribirArchivo(inst.ruta(L"datos8\\identidad.json"), "{\"id\": \"123 456 789\"}");
  const auto nadaQueda = [&](const char* cuando) {
    EXPECT_TRUE(ServicioQuitado(inst.servicio())) << cuando;
    EXPECT_TRUE(Almacenadas(inst.servicio() + L" (UDP)").empty()) << cuando;
    EXPECT_TRUE(Almacenadas(inst.servicio() + L" (TCP)").empty()) << cuando;
    EXPECT_FALSE(Existe(inst.archivoTarea())) << cuando;
    EXPECT_FALSE(ClaveExiste(clave)) << cuando;
    EXPECT_FALSE(ClaveExiste(inst.claveEventos())) << cuando;
    EXPECT_FALSE(Existe(inst.carpeta() + L"-escritorio\\Tavelora.lnk")) << cuando;
    EXPECT_FALSE(Existe(inst.carpeta())) << cuando;
    EXPECT_TRUE(AgentesDe(inst.copia()).empty()) << cuando;
  };
  {
    const Corrida r = inst.Ejecutar(Instalador::actual, {L"--desinstalar"});
    ASSERT_EQ(r.codigo, 0u) << r.lineas.back();
    EXPECT_TRUE(EnOrden(r.lineas, {"desinstalación: paso cerrar.", "desinstalación: paso servicio.",
                                   "desinstalación: se conservan la identidad, las contraseñas y "
                                   "los datos de cada cuenta."}));
    nadaQueda("al quitar conservando");
    EXPECT_EQ(LeerArchivo(identidad + L"\\identidad.json"), "{\"id\": \"123 456 789\"}");
  }
  // The next install brings it back.
  ASSERT_EQ(inst.Ejecutar(Instalador::actual, {}).codigo, 0u);
  EXPECT_EQ(LeerArchivo(inst.ruta(L"datos8\\identidad.json")), "{\"id\": \"123 456 789\"}");
  EXPECT_FALSE(Existe(identidad));

  // Uninstall wiping the identity and the account's data, then once more.
  const std::wstring cuenta = inst.carpeta() + L"-cuenta\\TaveloraNativo";
  CrearCarpeta(cuenta);
  EscribirArchivo(cuenta + L"\\cuenta17.dat", "datos");
  EscribirArchivo(cuenta + L"\\visor", "visor");
  for (const char* vez : {"al quitar borrando", "al quitar otra vez"}) {
    const Corrida r = inst.Ejecutar(Instalador::actual, {L"--desinstalar", L"--borrar-identidad"});
    ASSERT_EQ(r.codigo, 0u) << r.lineas.back();
    EXPECT_TRUE(Contiene(r.lineas,
                         "desinstalación: se borran la identidad, las contraseñas y los "
                         "datos de cada cuenta (pedido)."));
    nadaQueda(vez);
    EXPECT_FALSE(Existe(identidad)) << vez;
    EXPECT_FALSE(Existe(cuenta + L"\\cuenta17.dat")) << vez;
    EXPECT_FALSE(Existe(cuenta + L"\\visor")) << vez;
  }
}

// A service of the installation's name that runs another folder's program is never removed.
TEST_F(Ciclo, NoQuitaElServicioDeOtraCarpeta) {
  CarpetaTemporal otra;
  ServicioEnPrueba ajeno(otra.ruta(), inst.servicio(),
                         L"\\\\.\\pipe\\TaveloraNativo-uacPrueba-" + inst.sufijo());
  const Corrida r = inst.Ejecutar(Instalador::actual, {L"--desinstalar"});
  EXPECT_EQ(r.codigo, 1u);
  EXPECT_TRUE(Contiene(r.lineas,
                       "No se pudo quitar el servicio: Se rehúsa quitar un servicio de "
                       "otra instalación."));
  ASSERT_FALSE(r.lineas.empty());
  EXPECT_EQ(r.lineas.back(), "No se pudo quitar el servicio nativo.");
  EXPECT_TRUE(LeerConfiguracion(inst.servicio()).has_value());
}

// A test uninstall that keeps the identity sets it aside beside the folder; a first install that
// takes it back and then fails puts it back there, where the next install finds it again.
TEST_F(Ciclo, UnaPrimeraInstalacionFallidaDevuelveLaIdentidadApartada) {
  ASSERT_EQ(inst.Ejecutar(Instalador::actual, {}).codigo, 0u);
  if (!Existe(inst.ruta(L"datos8"))) CrearCarpeta(inst.ruta(L"datos8"));
  const std::string identidad = "{\"id\": \"111 222 333\"}";
  EscribirArchivo(inst.ruta(L"datos8\\identidad.json"), identidad);
  ASSERT_EQ(inst.Ejecutar(Instalador::actual, {L"--desinstalar"}).codigo, 0u);
  const std::wstring apartada = inst.carpeta() + L"-identidad\\identidad.json";
  ASSERT_EQ(LeerArchivo(apartada), identidad);

  const Corrida r =
      inst.Ejecutar(Instalador::actual, {}, {{L"RegCreateKeyExW", 1, L"5", L"5", L""}});
  EXPECT_EQ(r.codigo, 1u);
  ASSERT_FALSE(r.lineas.empty());
  EXPECT_EQ(r.lineas.back(), "No se pudo crear la entrada en Programas y características.");
  EXPECT_FALSE(Existe(inst.carpeta()));
  ASSERT_TRUE(Existe(apartada));
  EXPECT_EQ(LeerArchivo(apartada), identidad);

  ASSERT_EQ(inst.Ejecutar(Instalador::actual, {}).codigo, 0u);
  EXPECT_EQ(LeerArchivo(inst.ruta(L"datos8\\identidad.json")), identidad);
}

// While one run changes the installation (here waiting for an agent that ignores the close
// request), a second one finds the lock taken and changes nothing.
TEST_F(Ciclo, DosInstaladoresALaVez) {
  const Corrida instalada = inst.Ejecutar(Instalador::actual, {});
  ASSERT_EQ(instalada.codigo, 0u) << Unidas(instalada.lineas);
  EscribirArchivo(inst.ruta(L"agente\\comportamiento.json"), "{\"ignoraCerrar\": true}");
  AgenteEnPrueba terco(inst.copia(), {L"--prueba-instalador10"});
  ASSERT_TRUE(terco.EsperarListo());
  const std::size_t antes = LineasDe(inst.registro()).size();
  const HANDLE primera = inst.Lanzar(Instalador::actual, {});
  ASSERT_NE(primera, nullptr);
  ASSERT_TRUE(EsperarQue(
      [&] {
        const std::vector<std::string> lineas = LineasDe(inst.registro());
        return std::find(lineas.begin() + static_cast<std::ptrdiff_t>(antes), lineas.end(),
                         "instalación: paso cerrar.") != lineas.end();
      },
      30000));
  const Resultado segunda =
      Ejecutar(CarpetaDeLasPruebas() + L"\\LanzadorSustitutos.exe",
               {L"--", RutaInstalador(Instalador::actual), L"--silencioso", L"--carpeta",
                inst.carpeta(), L"--registro", inst.registro()});
  EXPECT_EQ(segunda.codigo, 170u);
  const Corrida r = inst.Esperar(primera);
  EXPECT_EQ(r.codigo, 0u);
  EXPECT_TRUE(EnOrden(r.lineas, {"instalación: paso cerrar.", "Ya hay otra instalación en curso.",
                                 "instalación: se cerró el PID comprobado " +
                                     std::to_string(terco.pid()) + " tras esperar 10 s.",
                                 "actualización: puesta 0.19.67.0"}))
      << Unidas(r.lineas);
  int pasos = 0;
  for (const std::string& linea : r.lineas) pasos += linea == "instalación: paso archivos.";
  EXPECT_EQ(pasos, 1);
  DeleteFileW(inst.ruta(L"agente\\comportamiento.json").c_str());
}

// An agent that ignores the close request and runs under another account, for an administrator
// whose policy took the debug privilege away, so that the installer may wait for it but not end
// it: still running, it is a failure, never taken for ended, and the installation is not changed
// under it.
TEST_F(Ciclo, UnAgenteDeOtraCuentaQueNoSeCierraNoSeDaPorCerrado) {
  ASSERT_EQ(inst.Ejecutar(Instalador::actual, {}).codigo, 0u);
  EscribirArchivo(inst.ruta(L"agente\\comportamiento.json"), "{\"ignoraCerrar\": true}");
  AgenteEnPrueba terco(inst.copia(), {L"--prueba-instalador10"});
  ASSERT_TRUE(terco.EsperarListo());
  inst.EnContexto(L"agentes-de-otra-cuenta");
  const Corrida r = inst.Ejecutar(Instalador::siguiente, {L"--actualizar"},
                                  {{L"AdjustTokenPrivileges", 0, L"1300", L"", L""}});
  inst.EnContexto(L"");
  EXPECT_NE(r.codigo, 0u);
  ASSERT_FALSE(r.lineas.empty());
  EXPECT_EQ(r.lineas.back(), "No se pudo cerrar el PID de la copia instalada.") << Unidas(r.lineas);
  EXPECT_FALSE(Contiene(r.lineas, "actualización: puesta 0.19.68.0"));
  EXPECT_FALSE(terco.EsperarFin(0));
  EXPECT_NE(LeerArchivo(inst.ruta(L"instalacion10.json")).find("\"version\": \"0.19.67.0\""),
            std::string::npos);
  DeleteFileW(inst.ruta(L"agente\\comportamiento.json").c_str());
}

// The same agent for an administrator as Windows makes one: with the debug privilege enabled
// around the termination, another account's agent is ended as the installer's own would be.
TEST_F(Ciclo, UnAgenteDeOtraCuentaQueNoSeCierraSeTerminaConElPrivilegio) {
  ASSERT_EQ(inst.Ejecutar(Instalador::actual, {}).codigo, 0u);
  EscribirArchivo(inst.ruta(L"agente\\comportamiento.json"), "{\"ignoraCerrar\": true}");
  AgenteEnPrueba terco(inst.copia(), {L"--prueba-instalador10"});
  ASSERT_TRUE(terco.EsperarListo());
  inst.EnContexto(L"agentes-de-otra-cuenta");
  const Corrida r = inst.Ejecutar(Instalador::siguiente, {L"--actualizar"});
  inst.EnContexto(L"");
  EXPECT_EQ(r.codigo, 0u) << Unidas(r.lineas);
  EXPECT_TRUE(EnOrden(r.lineas, {"instalación: se cerró el PID comprobado " +
                                     std::to_string(terco.pid()) + " tras esperar 10 s.",
                                 "actualización: puesta 0.19.68.0"}))
      << Unidas(r.lineas);
  EXPECT_TRUE(terco.EsperarFin(0));
  DeleteFileW(inst.ruta(L"agente\\comportamiento.json").c_str());
}

}  // namespace
}  // namespace tavelora::pruebas

namespace tavelora::pruebas {
namespace {

// Two test installations installed, updated and removed at the same time: each run finds its
// own lock, service, key, task and folder, and leaves the other's alone.
TEST(DosInstalaciones, ALaVezSinTocarseEntreSi) {
  InstalacionReal a;
  InstalacionReal b;
  struct Fase {
    Instalador instalador;
    std::vector<std::wstring> opciones;
    const char* version;  // nullptr once removed
  };
  for (const Fase& fase : {Fase{Instalador::actual, {}, "0.19.67.0"},
                           Fase{Instalador::siguiente, {L"--actualizar"}, "0.19.68.0"},
                           Fase{Instalador::actual, {L"--desinstalar"}, nullptr}}) {
    const HANDLE procesoA = a.Lanzar(fase.instalador, fase.opciones);
    const HANDLE procesoB = b.Lanzar(fase.instalador, fase.opciones);
    ASSERT_NE(procesoA, nullptr);
    ASSERT_NE(procesoB, nullptr);
    const Corrida ra = a.Esperar(procesoA);
    const Corrida rb = b.Esperar(procesoB);
    for (auto [inst, r] : {std::pair{&a, &ra}, std::pair{&b, &rb}}) {
      ASSERT_EQ(r->codigo, 0u) << Relato(*r);
      if (fase.version == nullptr) {
        EXPECT_TRUE(ServicioQuitado(inst->servicio()));
        EXPECT_FALSE(ClaveExiste(inst->claveDesinstalar()));
        EXPECT_FALSE(Existe(inst->carpeta()));
        continue;
      }
      EXPECT_EQ(EstadoDe(inst->servicio()), static_cast<DWORD>(SERVICE_RUNNING));
      const auto configuracion = LeerConfiguracion(inst->servicio());
      ASSERT_TRUE(configuracion.has_value());
      EXPECT_NE(configuracion->binario.find(inst->ruta(L"TaveloraNativoServicio.exe")),
                std::wstring::npos);
      EXPECT_EQ(VersionDe(inst->copia()), fase.version);
      EXPECT_TRUE(Existe(inst->archivoTarea()));
      EXPECT_TRUE(ClaveExiste(inst->claveDesinstalar()));
    }
  }
}

}  // namespace
}  // namespace tavelora::pruebas

namespace tavelora::pruebas {
namespace {

// Without "--registro" the log lives in the install folder. A run that removes that folder keeps
// the log beside it, in "-registro", and writes its last lines there: a failed first install, then
// a good one that writes in its folder again, then an uninstall.
TEST(RegistroPorDefecto, SobreviveALaCarpetaQueLoTenia) {
  InstalacionReal inst;
  inst.UsarRegistroPorDefecto();
  const std::wstring propio = inst.ruta(L"instalacion10.log");
  const std::wstring guardado = inst.carpeta() + L"-registro\\instalacion10.log";
  const std::string simulado =
      "Fallo de arranque simulado exclusivamente en la instalación temporal.";

  ASSERT_EQ(inst.Ejecutar(Instalador::actual, {L"--prueba-fallo-arranque"}).codigo, 1u);
  EXPECT_FALSE(Existe(inst.carpeta()));
  const std::vector<std::string> fallida = LineasDe(guardado);
  ASSERT_FALSE(fallida.empty());
  EXPECT_TRUE(EnOrden(fallida, {"instalación: paso archivos.", "instalación: paso servicio.",
                                "actualización: vuelta atrás: " + simulado}));
  EXPECT_EQ(fallida.back(), simulado);

  ASSERT_EQ(inst.Ejecutar(Instalador::actual, {}).codigo, 0u);
  EXPECT_EQ(LineasDe(guardado), fallida);
  EXPECT_TRUE(Contiene(LineasDe(propio), "actualización: puesta 0.19.67.0"));

  ASSERT_EQ(inst.Ejecutar(Instalador::actual, {L"--desinstalar"}).codigo, 0u);
  EXPECT_FALSE(Existe(inst.carpeta()));
  const std::vector<std::string> todas = LineasDe(guardado);
  ASSERT_GT(todas.size(), fallida.size());
  EXPECT_TRUE(std::equal(fallida.begin(), fallida.end(), todas.begin()));
  EXPECT_TRUE(EnOrden(std::vector<std::string>(todas.begin() + fallida.size(), todas.end()),
                      {"instalación: paso archivos.", "actualización: puesta 0.19.67.0",
                       "desinstalación: paso cerrar.", "desinstalación: paso servicio.",
                       "desinstalación: se conservan la identidad, las contraseñas y los datos "
                       "de cada cuenta."}));
}

// The Application log source is not worth an installation: when its key cannot be written the
// run says so and goes on; the next run writes it.
TEST(OrigenDeEventos, SinSuClaveLaInstalacionSigueYLaSiguienteLaEscribe) {
  InstalacionReal inst;
  const Corrida sin =
      inst.Ejecutar(Instalador::actual, {},
                    {{L"RegCreateKeyExW", 2, L"5", L"5",
                      L"instalación: licencias de terceros y código MPL junto al programa."}});
  ASSERT_EQ(sin.codigo, 0u) << sin.lineas.back();
  EXPECT_TRUE(EnOrden(sin.lineas, {"instalación: sin origen propio en el registro de eventos "
                                   "(error 5)",
                                   "actualización: puesta 0.19.67.0"}));
  EXPECT_FALSE(ClaveExiste(inst.claveEventos()));
  EXPECT_TRUE(ClaveExiste(inst.claveDesinstalar()));

  const Corrida con = inst.Ejecutar(Instalador::actual, {});
  ASSERT_EQ(con.codigo, 0u) << con.lineas.back();
  EXPECT_FALSE(Contiene(con.lineas,
                        "instalación: sin origen propio en el registro de eventos "
                        "(error 5)"));
  EXPECT_EQ(ValorExpandible(inst.claveEventos(), L"EventMessageFile"),
            inst.ruta(L"TaveloraNativoInstalar.exe"));
}

}  // namespace
}  // namespace tavelora::pruebas
