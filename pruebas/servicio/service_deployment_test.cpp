/*
 * Drives DeployNativeService against a real service manager on a test installation, then checks
 * what it leaves behind. That covers the service configuration and recovery actions, the protected
 * copies of the three programs and their hashes, the agent.json record, firewall rules, the
 * pre-start file, and the protections requested, in order. Failures are staged by intercepting one
 * system call at a time. The replacements share file-scope globals that a test sets before
 * deploying and reads afterwards, and they reach the real call through Real. An accelerated clock
 * turns waits of ten seconds or more into quick polls. The fixture removes the service, its agents
 * and its rules after each test.
 */
#include <gtest/gtest.h>

#include <windows.h>
#include <shlobj.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/manejadores.h"
#include "base/security_descriptors.h"
#include "base/sha256.h"
#include "base/text.h"
#include "comun/install_options.h"
#include "pruebas/apoyo/carpetas.h"
#include "pruebas/apoyo/procesos.h"
#include "pruebas/apoyo/producto.h"
#include "pruebas/archivos/seguridad_pedida.h"
#include "pruebas/cortafuegos/apoyo_cortafuegos.h"
#include "pruebas/servicio/apoyo_servicio.h"
#include "servicio/service_deployment.h"

namespace tavelora::pruebas {
namespace {

// Doubles each backslash, which is all the escaping the Windows paths in agent.json need. The path
// is converted to UTF-8 first. Example: C:\a becomes C:\\a.
std::string Json(const std::wstring& ruta) {
  std::string texto;
  for (char c : Utf16ToUtf8(ruta)) texto += c == '\\' ? std::string("\\\\") : std::string(1, c);
  return texto;
}

// One test installation, a staging folder with the three programs, and everything the
// deployment leaves behind removed afterwards.
class Despliegue : public testing::Test {
 protected:
  // Each test starts with the three programs copied into its own staging folder. The fixture
  // creates no installation folder, so the tests can see whether a deployment made one.
  Despliegue() {
    for (const wchar_t* programa :
         {L"TaveloraAgente.exe", L"TaveloraNativoServicio.exe", L"TaveloraNativoEscritorio.exe"})
      CopiarPrograma(programa, paquete_.ruta());
  }
  // Teardown runs in this order: the service first, so its process stops, then the agents started
  // from the copy, then the firewall rules whose names begin with the service name.
  ~Despliegue() override {
    QuitarServicio(nombre_);
    TerminarAgentes(copia_);
    BorrarReglasQueEmpiezan(nombre_);
  }

  // nuevaMaquina goes through as the last argument. With true the first test finds
  // pre-inicio.json; with false the second test finds no pre-inicio folder. The lines of earlier
  // runs are dropped, so checks see this run only.
  ServiceDeployResult Desplegar(bool nuevaMaquina = false) {
    lineas_.clear();
    return DeployNativeService(
        ubicacion_, agente_, paquete_.ruta(),
        [this](const std::string& linea) { lineas_.push_back(linea); }, nuevaMaquina);
  }
  [[nodiscard]] bool Dijo(const std::string& linea) const {
    return std::find(lineas_.begin(), lineas_.end(), linea) != lineas_.end();
  }
  [[nodiscard]] bool DijoAlgoQueEmpieza(const std::string& inicio) const {
    for (const std::string& linea : lineas_)
      if (linea.starts_with(inicio)) return true;
    return false;
  }

  // Members are built in declaration order. The location, name and paths derive from the
  // installation above them, and the agent path derives from the staging folder.
  InstalacionPrueba instalacion_;
  const ServiceLocation ubicacion_ = ResolveServiceLocation(instalacion_.carpeta());
  const std::wstring nombre_ = ubicacion_.uacServiceName;
  const std::wstring carpeta_ = instalacion_.carpeta();
  const std::wstring copia_ = carpeta_ + L"\\agente\\TaveloraAgente.exe";
  CarpetaTemporal paquete_;
  std::wstring agente_ = paquete_ / L"TaveloraAgente.exe";
  std::vector<std::string> lineas_;
  // By default, ChangeServiceConfig2W requests are recorded and answered here rather than by the
  // manager, and each test can read them afterwards.
  RegistroReinicio reinicio_;
};

// A first deployment on a new machine creates and starts the service, copies and protects the
// programs, writes the rules and the pre-start file, and returns the contents of salto.txt as its
// detail.
TEST_F(Despliegue, ElPrimeroCreaElServicioDeLaTablaLoArrancaYHaceElSalto) {
  RegistroSeguridad seguridad;
  const ServiceDeployResult resultado = Desplegar(true);
  ASSERT_TRUE(resultado.deployed) << resultado.detail;
  EXPECT_EQ(resultado.status, "Puesto");
  EXPECT_TRUE(resultado.elevated);
  EXPECT_FALSE(resultado.detail.empty());
  EXPECT_EQ(resultado.detail, LeerArchivo(carpeta_ + L"\\salto.txt"));
  EXPECT_EQ(lineas_, (std::vector<std::string>{
                         "cortafuegos: regla de entrada actualizada para la copia protegida, "
                         "todos los perfiles",
                         "servicio de aviso de permisos puesto (" + resultado.detail + ")"}));

  const std::optional<ConfiguracionServicio> servicio = LeerConfiguracion(nombre_);
  ASSERT_TRUE(servicio);
  // 0x10, 2 and 1 are SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START and SERVICE_ERROR_NORMAL.
  EXPECT_EQ(servicio->tipo, 0x10u);
  EXPECT_EQ(servicio->inicio, 2u);
  EXPECT_EQ(servicio->errores, 1u);
  EXPECT_EQ(servicio->binario, L"\"" + carpeta_ + L"\\TaveloraNativoServicio.exe\" --nombre \"" +
                                   nombre_ + L"\" --tuberia \"" + ubicacion_.uacPipeName + L"\"");
  EXPECT_EQ(servicio->cuenta, L"LocalSystem");
  EXPECT_EQ(servicio->visible, L"Tavelora nativo (aviso de permisos) " + nombre_);
  EXPECT_EQ(servicio->grupo, L"");
  EXPECT_EQ(servicio->dependencias, L"");
  EXPECT_EQ(EstadoDe(nombre_), static_cast<DWORD>(SERVICE_RUNNING));

  const std::vector<ReinicioPedido>& reinicio = RegistroReinicio::pedidos();
  // Exactly two requests, in order: the failure actions, then the flag that applies them to
  // non-crash failures as well.
  ASSERT_EQ(reinicio.size(), 2u);
  EXPECT_EQ(reinicio[0].nivel, static_cast<DWORD>(SERVICE_CONFIG_FAILURE_ACTIONS));
  // 86400 seconds: the failure count resets after a day without failures.
  EXPECT_EQ(reinicio[0].periodo, 86400u);
  // Empty text, not null: a reboot message or command set earlier must go.
  EXPECT_EQ(reinicio[0].mensaje, std::optional<std::wstring>(L""));
  EXPECT_EQ(reinicio[0].orden, std::optional<std::wstring>(L""));
  // Three actions, each a restart 10000 ms after the failure.
  ASSERT_EQ(reinicio[0].acciones.size(), 3u);
  for (const SC_ACTION& accion : reinicio[0].acciones) {
    EXPECT_EQ(accion.Type, SC_ACTION_RESTART);
    EXPECT_EQ(accion.Delay, 10000u);
  }
  EXPECT_EQ(reinicio[1].nivel, static_cast<DWORD>(SERVICE_CONFIG_FAILURE_ACTIONS_FLAG));
  EXPECT_TRUE(reinicio[1].bandera);

  for (const wchar_t* programa : {L"TaveloraNativoServicio.exe", L"TaveloraNativoEscritorio.exe"})
    EXPECT_EQ(Sha256FileHex(carpeta_ + L"\\" + programa), Sha256FileHex(paquete_ / programa));
  const std::string hash = Sha256ExecutableHex(agente_);
  EXPECT_EQ(Sha256ExecutableHex(copia_), hash);
  // After a first deployment, neither the staged .nuevo file nor a parked .anterior copy remains.
  EXPECT_FALSE(Existe(copia_ + L".nuevo"));
  EXPECT_FALSE(Existe(copia_ + L".anterior"));
  // sha256Anterior is empty because no earlier copy existed.
  EXPECT_EQ(LeerArchivo(carpeta_ + L"\\agente.json"),
            "{\n  \"copia\": \"" + Json(copia_) + "\",\n  \"ruta\": \"" + Json(agente_) +
                "\",\n  \"sha256\": \"" + hash + "\",\n  \"sha256Anterior\": \"\"\n}");
  EXPECT_EQ(LeerArchivo(carpeta_ + L"\\pre-inicio\\pre-inicio.json"),
            "{\n  \"armadoHasta\": 0,\n  \"siempre\": true\n}");

  // Both rules, UDP and TCP, name the protected copy rather than the staged agent.
  const std::optional<ReglaLeida> udp = LeerRegla(nombre_ + L" (UDP)");
  const std::optional<ReglaLeida> tcp = LeerRegla(nombre_ + L" (TCP)");
  ASSERT_TRUE(udp && tcp);
  EXPECT_EQ(udp->aplicacion, copia_);
  EXPECT_EQ(tcp->aplicacion, copia_);

  // Every placed file and folder protected, in the order they were placed.
  std::vector<std::pair<std::wstring, std::wstring>> pedidas;
  for (const SeguridadPedida& pedida : RegistroSeguridad::pedidas())
    if ((pedida.informacion & OWNER_SECURITY_INFORMATION) != 0) {
      EXPECT_EQ(pedida.informacion, kPropietarioYDaclProtegida) << Utf16ToUtf8(pedida.ruta);
      pedidas.emplace_back(pedida.ruta, pedida.sddl);
    }
  // Each request must set the owner together with a protected DACL. A .nuevo file is protected
  // before it is moved, and the agent copy is protected again under its final name.
  const std::wstring carpeta = SddlCanonico(kSddlFolderUsersRead);
  const std::wstring archivo = SddlCanonico(kSddlFileUsersRead);
  EXPECT_EQ(pedidas,
            (std::vector<std::pair<std::wstring, std::wstring>>{
                {carpeta_, carpeta},
                {carpeta_ + L"\\TaveloraNativoServicio.exe.nuevo", archivo},
                {carpeta_ + L"\\TaveloraNativoEscritorio.exe.nuevo", archivo},
                {carpeta_ + L"\\agente", carpeta},
                {copia_ + L".nuevo", archivo},
                {copia_, archivo},
                {carpeta_ + L"\\agente.json", archivo},
                {carpeta_ + L"\\pre-inicio", SddlCanonico(kSddlFolderAdminsOnly)},
                {carpeta_ + L"\\pre-inicio\\pre-inicio.json", SddlCanonico(kSddlFileAdminsOnly)},
            }));
}

// The state of the service when its program was replaced, and every move of the agent copy.
DWORD estadoAlCopiarServicio = 0;
// The service whose state is read at the moment its program is moved into place.
std::wstring servicioVigilado;
// One MoveFileExW call as MoverComoWindows saw it: source, target (empty for null), flags and
// result.
struct Movimiento {
  std::wstring desde, hasta;
  DWORD banderas;
  BOOL hecho;
};
std::vector<Movimiento> movimientos;
// The path treated as a running image. Replacing it fails, and only moves whose source starts with
// it are recorded.
std::wstring copiaEnMarcha;

// Stands in for MoveFileExW. It reads the service state when the service program is moved into
// place, refuses to overwrite the running agent copy, and records the agent copy's moves.
BOOL WINAPI MoverComoWindows(LPCWSTR desde, LPCWSTR hasta, DWORD banderas) {
  // The state is read before the move itself, so it shows whether the service was already stopped
  // when its program was replaced.
  if (hasta != nullptr && std::wstring(hasta).ends_with(L"\\TaveloraNativoServicio.exe"))
    estadoAlCopiarServicio = EstadoDe(servicioVigilado);
  BOOL hecho = FALSE;
  // Only a replacement of that path is refused. Renaming the path away, as in the second recorded
  // move, goes through.
  if (hasta != nullptr && copiaEnMarcha == hasta && (banderas & MOVEFILE_REPLACE_EXISTING) != 0) {
    // Windows never replaces the image of a running program.
    SetLastError(ERROR_ACCESS_DENIED);
  } else {
    hecho = Real<decltype(MoveFileExW)>(L"kernel32.dll", "MoveFileExW")(desde, hasta, banderas);
  }
  // The move's own error is saved and restored after the bookkeeping below, so the caller still
  // sees it.
  const DWORD error = GetLastError();
  // Only the agent copy's moves; the private files have their own.
  if (std::wstring(desde).starts_with(copiaEnMarcha))
    movimientos.push_back({desde, hasta == nullptr ? L"" : hasta, banderas, hecho});
  SetLastError(error);
  return hecho;
}

// Redeploys over a running agent. The service must be stopped when its program is replaced. The
// first overwrite of the running copy fails, so the copy is parked as .anterior and the new one is
// moved in, while the old agent keeps running.
TEST_F(Despliegue, ElSegundoParaElServicioYCambiaLaCopiaEnMarchaPorNuevoYAnterior) {
  ASSERT_TRUE(Desplegar().deployed);
  EXPECT_FALSE(Existe(carpeta_ + L"\\pre-inicio"));
  const std::string hashAnterior = Sha256ExecutableHex(copia_);
  // The agent runs from the protected copy, which makes that copy a running image for the double.
  AgenteEnPrueba agente(copia_, {L"--prueba-instalador10"});
  ASSERT_TRUE(agente.EsperarListo());
  // A new agent build: the same program with other bytes at its end.
  {
    // Appending bytes gives a different hash while the program stays the same.
    std::ofstream otro(RutaUnix(agente_), std::ios::binary | std::ios::app);
    otro << "otra compilacion";
  }
  const std::string hashNuevo = Sha256ExecutableHex(agente_);
  ASSERT_NE(hashNuevo, hashAnterior);

  servicioVigilado = nombre_;
  estadoAlCopiarServicio = 0;
  movimientos.clear();
  copiaEnMarcha = copia_;
  // The interception lasts until the end of the test, so only this second deployment's moves are
  // recorded.
  auto mover = INTERCEPTA(MoveFileExW, &MoverComoWindows);
  const ServiceDeployResult resultado = Desplegar();
  ASSERT_TRUE(resultado.deployed) << resultado.detail;
  EXPECT_EQ(resultado.status, "Puesto");
  EXPECT_EQ(estadoAlCopiarServicio, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(EstadoDe(nombre_), static_cast<DWORD>(SERVICE_RUNNING));

  ASSERT_EQ(movimientos.size(), 3u);
  EXPECT_EQ(movimientos[0].desde, copia_ + L".nuevo");
  EXPECT_EQ(movimientos[0].hasta, copia_);
  // 9 is MOVEFILE_REPLACE_EXISTING (1) plus MOVEFILE_WRITE_THROUGH (8). The double refuses this
  // attempt because the target is running.
  EXPECT_EQ(movimientos[0].banderas, 9u);
  EXPECT_FALSE(movimientos[0].hecho);
  // The running image is renamed away with write-through only; nothing is replaced, so the double
  // lets it through.
  EXPECT_EQ(movimientos[1].desde, copia_);
  EXPECT_EQ(movimientos[1].hasta, copia_ + L".anterior");
  EXPECT_EQ(movimientos[1].banderas, static_cast<DWORD>(MOVEFILE_WRITE_THROUGH));
  EXPECT_TRUE(movimientos[1].hecho);
  // The retry now lands on a free name and succeeds.
  EXPECT_EQ(movimientos[2].desde, copia_ + L".nuevo");
  EXPECT_EQ(movimientos[2].hasta, copia_);
  EXPECT_TRUE(movimientos[2].hecho);

  EXPECT_EQ(Sha256ExecutableHex(copia_), hashNuevo);
  EXPECT_FALSE(Existe(copia_ + L".nuevo"));
  EXPECT_FALSE(agente.EsperarFin(0)) << "the old copy kept running";
  // The record now keeps the replaced copy's hash as sha256Anterior.
  EXPECT_EQ(LeerArchivo(carpeta_ + L"\\agente.json"),
            "{\n  \"copia\": \"" + Json(copia_) + "\",\n  \"ruta\": \"" + Json(agente_) +
                "\",\n  \"sha256\": \"" + hashNuevo + "\",\n  \"sha256Anterior\": \"" +
                hashAnterior + "\"\n}");
  // The update keeps the display name unchanged.
  EXPECT_EQ(LeerConfiguracion(nombre_)->visible, L"Tavelora nativo (aviso de permisos) " + nombre_);
  // Redeploying leaves one stored UDP rule instead of adding a second one.
  EXPECT_EQ(Almacenadas(nombre_ + L" (UDP)").size(), 1u);
}

// Windows refuses a second service whose display name is already in use: two test installations
// deployed side by side must each get their own.
TEST_F(Despliegue, DosInstalacionesDePruebaConvivenCadaUnaConSuServicio) {
  // The first installation's service must keep running while a second one is deployed.
  ASSERT_TRUE(Desplegar().deployed);
  InstalacionPrueba otra;
  const ServiceLocation otraUbicacion = ResolveServiceLocation(otra.carpeta());
  // The second deployment passes an empty receiver ({}), so it reports nothing.
  const ServiceDeployResult segundo =
      DeployNativeService(otraUbicacion, agente_, paquete_.ruta(), {}, false);
  const std::wstring otraCopia = otra.carpeta() + L"\\agente\\TaveloraAgente.exe";
  EXPECT_TRUE(segundo.deployed) << segundo.detail;
  EXPECT_EQ(EstadoDe(nombre_), static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_EQ(EstadoDe(otraUbicacion.uacServiceName), static_cast<DWORD>(SERVICE_RUNNING));
  // Both services exist at once only because their display names differ.
  EXPECT_NE(LeerConfiguracion(nombre_)->visible,
            LeerConfiguracion(otraUbicacion.uacServiceName)->visible);
  // The fixture cleans only its own installation, so the second one is cleaned here.
  QuitarServicio(otraUbicacion.uacServiceName);
  TerminarAgentes(otraCopia);
  BorrarReglasQueEmpiezan(otraUbicacion.uacServiceName);
}

// A service with this name already exists, with its program in another folder. Deployment refuses,
// creates nothing, leaves the other program path as it was, and asks for no recovery settings.
TEST_F(Despliegue, UnServicioDelMismoNombreDeOtraCarpetaNoSeToca) {
  CarpetaTemporal otra;
  CopiarPrograma(L"TaveloraNativoServicio.exe", otra.ruta());
  ServicioEnPrueba ajeno(otra.ruta(), nombre_, ubicacion_.uacPipeName);
  const std::wstring binarioAjeno = LeerConfiguracion(nombre_)->binario;
  const ServiceDeployResult resultado = Desplegar();
  EXPECT_FALSE(resultado.deployed);
  EXPECT_EQ(resultado.status, "Hay que ponerlo de nuevo");
  EXPECT_EQ(resultado.detail, "El nombre del servicio pertenece a otra instalación.");
  EXPECT_EQ(lineas_, (std::vector<std::string>{
                         "servicio de aviso de permisos: El nombre del servicio pertenece a otra "
                         "instalación."}));
  EXPECT_EQ(LeerConfiguracion(nombre_)->binario, binarioAjeno);
  // The refusal comes before the installation folder is made.
  EXPECT_FALSE(Existe(carpeta_));
  EXPECT_TRUE(RegistroReinicio::pedidos().empty());
}

TEST_F(Despliegue, UnServicioQueSeQuedaIniciandoNoQuedaEnMarcha) {
  // The service program is placed beforehand, with a file beside it asking it to stay starting;
  // the accelerated clock shortens the wait for it.
  CopiarPrograma(L"TaveloraNativoServicio.exe", carpeta_);
  EscribirArchivo(carpeta_ + L"\\comportamiento.json", R"({"quedaIniciando": true})");
  RelojAcelerado reloj(true);
  const ServiceDeployResult resultado = Desplegar();
  EXPECT_FALSE(resultado.deployed);
  EXPECT_EQ(resultado.detail, "El servicio nativo no quedó en marcha.");
  EXPECT_TRUE(Dijo("servicio de aviso de permisos: El servicio nativo no quedó en marcha."));
}

// Turns on the clock's acceleration when control 128 is sent, then passes every control on. Only
// the waits after that control run fast.
BOOL WINAPI ControlAcelerando(SC_HANDLE servicio, DWORD control, LPSERVICE_STATUS estado) {
  if (control == 128) RelojAcelerado::Acelerar();
  return Real<decltype(ControlService)>(L"advapi32.dll", "ControlService")(servicio, control,
                                                                           estado);
}

// The service never answers the jump test. The result still counts as deployed and the service
// stays running, but the status asks for a redeploy and the success line is not logged.
TEST_F(Despliegue, UnaPruebaDelSaltoSinRespuestaDejaElServicioPuesto) {
  CopiarPrograma(L"TaveloraNativoServicio.exe", carpeta_);
  EscribirArchivo(carpeta_ + L"\\comportamiento.json", R"({"sinSalto": true})");
  // The clock starts at normal speed, so the waits before control 128 run in real time.
  RelojAcelerado reloj(false);
  auto control = INTERCEPTA(ControlService, &ControlAcelerando);
  const ServiceDeployResult resultado = Desplegar();
  EXPECT_TRUE(resultado.deployed);
  EXPECT_EQ(resultado.status, "Hay que ponerlo de nuevo");
  EXPECT_EQ(resultado.detail, "El servicio no terminó la prueba del salto en diez segundos.");
  EXPECT_TRUE(
      Dijo("servicio de aviso de permisos: El servicio no terminó la prueba del salto en "
           "diez segundos."));
  EXPECT_FALSE(DijoAlgoQueEmpieza("servicio de aviso de permisos puesto ("));
  EXPECT_EQ(EstadoDe(nombre_), static_cast<DWORD>(SERVICE_RUNNING));
}

// In one pass the installation folder itself is a link to another folder; in the other, its agent
// subfolder is. The subfolder pass needs the parent created first.
TEST_F(Despliegue, UnEnlaceEnLaCarpetaDelServicioODelAgenteSeRechaza) {
  for (const wchar_t* sub : {L"", L"\\agente"}) {
    SCOPED_TRACE(Utf16ToUtf8(sub));
    CarpetaTemporal destino;
    if (*sub != L'\0') CrearCarpeta(carpeta_);
    PlantarEnlaceCarpeta(carpeta_ + sub, destino.ruta());
    const ServiceDeployResult resultado = Desplegar();
    EXPECT_FALSE(resultado.deployed);
    EXPECT_EQ(resultado.detail, "La carpeta del servicio tiene una redirección.");
    // Nothing was written through the link into its target.
    EXPECT_TRUE(ContenidoArbol(destino.ruta()).empty());
    // Removing the tree between passes lets the second pass plant its link from scratch.
    BorrarArbol(carpeta_);
  }
  // Neither pass created a service.
  EXPECT_FALSE(LeerConfiguracion(nombre_));
}

// A failing OpenProcessToken makes the process look unelevated.
BOOL WINAPI TokenNegado(HANDLE, DWORD, PHANDLE) {
  SetLastError(ERROR_ACCESS_DENIED);
  return FALSE;
}

// An unelevated run returns before logging any line, creating folders or touching the service, and
// its detail stays empty.
TEST_F(Despliegue, SinElevacionNoHaceNada) {
  auto token = INTERCEPTA(OpenProcessToken, &TokenNegado);
  const ServiceDeployResult resultado = Desplegar(true);
  EXPECT_EQ(resultado.status, "Ábrelo como administrador");
  EXPECT_FALSE(resultado.deployed);
  EXPECT_FALSE(resultado.elevated);
  EXPECT_EQ(resultado.detail, "");
  EXPECT_TRUE(lineas_.empty());
  EXPECT_FALSE(Existe(carpeta_));
  EXPECT_FALSE(LeerConfiguracion(nombre_));
}

// A receiver that throws on every line does not change the result.
TEST_F(Despliegue, UnaLineaQueElReceptorNoAceptaNoDetieneElDespliegue) {
  const ServiceDeployResult resultado = DeployNativeService(
      ubicacion_, agente_, paquete_.ruta(),
      [](const std::string&) { throw std::runtime_error("receptor roto"); }, false);
  EXPECT_TRUE(resultado.deployed);
  EXPECT_EQ(resultado.status, "Puesto");
}

// Failures of the calls the deployment makes, one at a time, each with its own message.
int vez = 0;
// Counts the intercepted calls within one case and is true only on the given call. Example:
// Toca(3) is false, false, then true, so only the third CopyFileW fails. vez is reset before each
// case.
bool Toca(int cual) {
  return ++vez == cual;
}

// The same as Parche. The returned pointer keeps the interception alive until the case's scope
// closes.
template <typename Function>
std::shared_ptr<void> FallaEn(const char* nombre, Function* reemplazo) {
  return Parche<Function>(nombre, reemplazo);
}

TEST_F(Despliegue, CadaPasoQueFallaDiceSuMensaje) {
  // It is a static so that the captureless lambdas below, which must convert to plain function
  // pointers, can read it.
  static std::wstring desviado;  // a file of other content, for copies that come out wrong
  desviado = paquete_ / L"TaveloraNativoEscritorio.exe";
  // desplegadoAntes deploys once before the failure is staged, for steps that only an update
  // takes. desplegado is the expected deployed flag; it is true only in the jump-test case, whose
  // failure comes after the service is running.
  struct Caso {
    const char* mensaje;
    std::function<std::shared_ptr<void>()> preparar;
    bool desplegadoAntes = false;
    bool desplegado = false;
  };
  const Caso casos[] = {
      {"No se puede abrir el administrador de servicios.",
       [] {
         return FallaEn<decltype(OpenSCManagerW)>("OpenSCManagerW",
                                                  [](LPCWSTR, LPCWSTR, DWORD) -> SC_HANDLE {
                                                    SetLastError(ERROR_ACCESS_DENIED);
                                                    return nullptr;
                                                  });
       }},
      {"No se pudo abrir el servicio nativo.",
       [] {
         return FallaEn<decltype(OpenServiceW)>("OpenServiceW",
                                                [](SC_HANDLE, LPCWSTR, DWORD) -> SC_HANDLE {
                                                  SetLastError(ERROR_ACCESS_DENIED);
                                                  return nullptr;
                                                });
       }},
      {"No se pudo crear la carpeta del servicio.",
       [] {
         return FallaEn<decltype(SHCreateDirectoryExW)>(
             "SHCreateDirectoryExW", [](HWND v, LPCWSTR r, const SECURITY_ATTRIBUTES* s) -> int {
               // The first folder created is the service folder, the second is the agent folder;
               // each case fails one of them.
               if (Toca(1)) return ERROR_ACCESS_DENIED;
               return Real<decltype(SHCreateDirectoryExW)>(L"shell32.dll", "SHCreateDirectoryExW")(
                   v, r, s);
             });
       }},
      {"No se pudo crear la carpeta del agente protegido.",
       [] {
         return FallaEn<decltype(SHCreateDirectoryExW)>(
             "SHCreateDirectoryExW", [](HWND v, LPCWSTR r, const SECURITY_ATTRIBUTES* s) -> int {
               if (Toca(2)) return ERROR_ACCESS_DENIED;
               return Real<decltype(SHCreateDirectoryExW)>(L"shell32.dll", "SHCreateDirectoryExW")(
                   v, r, s);
             });
       }},
      {"No se pudo preparar la protección del servicio.",
       [] {
         return FallaEn<decltype(ConvertStringSecurityDescriptorToSecurityDescriptorW)>(
             "ConvertStringSecurityDescriptorToSecurityDescriptorW",
             [](LPCWSTR, DWORD, PSECURITY_DESCRIPTOR*, PULONG) -> BOOL {
               SetLastError(ERROR_INVALID_PARAMETER);
               return FALSE;
             });
       }},
      {"No se pudo proteger la instalación del servicio.",
       [] {
         // The recorder stays alive through the returned pointer. The access-denied error added to
         // its failures makes a protection request fail.
         auto seguridad = std::make_shared<RegistroSeguridad>();
         RegistroSeguridad::fallos().push_back(ERROR_ACCESS_DENIED);
         return std::shared_ptr<void>(seguridad);
       }},
      {"No se pudo copiar el ejecutable del servicio.",
       [] {
         return FallaEn<decltype(CopyFileW)>("CopyFileW", [](LPCWSTR, LPCWSTR, BOOL) -> BOOL {
           SetLastError(ERROR_ACCESS_DENIED);
           return FALSE;
         });
       }},
      {"No coincide la copia SHA-256 del servicio.",
       [] {
         // The first copy takes its bytes from the desktop helper instead, so the service copy's
         // hash check fails.
         return FallaEn<decltype(CopyFileW)>("CopyFileW", [](LPCWSTR d, LPCWSTR h, BOOL s) {
           return Real<decltype(CopyFileW)>(L"kernel32.dll", "CopyFileW")(
               Toca(1) ? desviado.c_str() : d, h, s);
         });
       }},
      {"No se pudo copiar el agente protegido.",
       [] {
         return FallaEn<decltype(CopyFileW)>("CopyFileW", [](LPCWSTR d, LPCWSTR h, BOOL s) -> BOOL {
           // Calls one and two copy the service and desktop programs; the third is the agent copy.
           if (Toca(3)) {
             SetLastError(ERROR_ACCESS_DENIED);
             return FALSE;
           }
           return Real<decltype(CopyFileW)>(L"kernel32.dll", "CopyFileW")(d, h, s);
         });
       }},
      {"No coincide el SHA-256 del agente protegido.",
       [] {
         return FallaEn<decltype(CopyFileW)>("CopyFileW", [](LPCWSTR d, LPCWSTR h, BOOL s) {
           return Real<decltype(CopyFileW)>(L"kernel32.dll", "CopyFileW")(
               Toca(3) ? desviado.c_str() : d, h, s);
         });
       }},
      {"No se pudo renovar la copia protegida del agente.",
       [] {
         return FallaEn<decltype(MoveFileExW)>(
             "MoveFileExW", [](LPCWSTR d, LPCWSTR h, DWORD b) -> BOOL {
               // Only moves inside the agent folder are refused; the service folder's own moves go
               // through for real.
               if (std::wstring(d).find(L"\\agente\\") == std::wstring::npos)
                 return Real<decltype(MoveFileExW)>(L"kernel32.dll", "MoveFileExW")(d, h, b);
               SetLastError(ERROR_ACCESS_DENIED);
               return FALSE;
             });
       }},
      {"La copia protegida no coincide.",
       [] {
         // The move reports success but leaves the old copy in place.
         return FallaEn<decltype(MoveFileExW)>(
             "MoveFileExW", [](LPCWSTR, LPCWSTR, DWORD) -> BOOL { return TRUE; });
       }},
      {"No se pudo crear el servicio nativo.",
       [] {
         return FallaEn<decltype(CreateServiceW)>(
             "CreateServiceW",
             [](SC_HANDLE, LPCWSTR, LPCWSTR, DWORD, DWORD, DWORD, DWORD, LPCWSTR, LPCWSTR, LPDWORD,
                LPCWSTR, LPCWSTR, LPCWSTR) -> SC_HANDLE {
               SetLastError(ERROR_ACCESS_DENIED);
               return nullptr;
             });
       }},
      {"No se pudo configurar el reinicio del servicio.",
       [] {
         return FallaEn<decltype(ChangeServiceConfig2W)>("ChangeServiceConfig2W",
                                                         [](SC_HANDLE, DWORD, LPVOID) -> BOOL {
                                                           // The first request, the failure actions, fails
                                                           // here; the next case fails the second one, the
                                                           // flag.
                                                           if (!Toca(1)) return TRUE;
                                                           SetLastError(ERROR_ACCESS_DENIED);
                                                           return FALSE;
                                                         });
       }},
      {"No se pudo configurar el reinicio tras un error del servicio.",
       [] {
         return FallaEn<decltype(ChangeServiceConfig2W)>("ChangeServiceConfig2W",
                                                         [](SC_HANDLE, DWORD, LPVOID) -> BOOL {
                                                           if (!Toca(2)) return TRUE;
                                                           SetLastError(ERROR_INVALID_PARAMETER);
                                                           return FALSE;
                                                         });
       }},
      {"No se pudo arrancar el servicio nativo.",
       [] {
         return FallaEn<decltype(StartServiceW)>("StartServiceW",
                                                 [](SC_HANDLE, DWORD, LPCWSTR*) -> BOOL {
                                                   SetLastError(ERROR_ACCESS_DENIED);
                                                   return FALSE;
                                                 });
       }},
      {"No se pudo actualizar el servicio nativo.",
       [] {
         return FallaEn<decltype(ChangeServiceConfigW)>(
             "ChangeServiceConfigW",
             [](SC_HANDLE, DWORD, DWORD, DWORD, LPCWSTR, LPCWSTR, LPDWORD, LPCWSTR, LPCWSTR,
                LPCWSTR, LPCWSTR) -> BOOL {
               SetLastError(ERROR_ACCESS_DENIED);
               return FALSE;
             });
       },
       true},
      {"No se pudo detener el servicio nativo para actualizarlo.",
       [] {
         return FallaEn<decltype(ControlService)>("ControlService",
                                                  [](SC_HANDLE, DWORD, LPSERVICE_STATUS) -> BOOL {
                                                    SetLastError(ERROR_ACCESS_DENIED);
                                                    return FALSE;
                                                  });
       },
       true},
      {"El nombre del servicio pertenece a otra instalación.",
       [] {
         // An existing service whose configuration cannot be read cannot be shown to belong here,
         // so it is refused as another installation's.
         return FallaEn<decltype(QueryServiceConfigW)>(
             "QueryServiceConfigW", [](SC_HANDLE, LPQUERY_SERVICE_CONFIGW, DWORD, LPDWORD) -> BOOL {
               SetLastError(ERROR_ACCESS_DENIED);
               return FALSE;
             });
       },
       true},
      {"No se pudo consultar o actualizar el cortafuegos en r.reglas->Add(regla.p) (HRESULT "
       "2147942405).",
       [] { return std::make_shared<FalloCortafuegos>(L"Add=0x80070005"); }},
      {"No se pudo pedir la prueba del salto al servicio.",
       [] {
         return FallaEn<decltype(ControlService)>("ControlService",
                                                  [](SC_HANDLE, DWORD, LPSERVICE_STATUS) -> BOOL {
                                                    SetLastError(ERROR_ACCESS_DENIED);
                                                    return FALSE;
                                                  });
       },
       false, true},
      {"Ruta del servicio demasiado larga.",
       [] {
         // A GetFullPathNameW that returns 0 is reported as a path that is too long.
         return FallaEn<decltype(GetFullPathNameW)>(
             "GetFullPathNameW", [](LPCWSTR, DWORD, LPWSTR, LPWSTR*) -> DWORD { return 0; });
       }},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.mensaje);
    // Each case starts from nothing: no service, no folder, no rules.
    QuitarServicio(nombre_);
    BorrarArbol(carpeta_);
    BorrarReglasQueEmpiezan(nombre_);
    if (caso.desplegadoAntes) {
      ASSERT_TRUE(Desplegar().deployed);
    }
    // This case needs an old copy in place, so that a move which does nothing leaves a copy that
    // does not match.
    if (std::string(caso.mensaje) == "La copia protegida no coincide.") {
      CrearCarpeta(carpeta_ + L"\\agente");
      EscribirArchivo(copia_, "copia vieja");
    }
    // Restarting the counter makes Toca count only this case's calls.
    vez = 0;
    ServiceDeployResult resultado;
    {
      // The interception lives only for this deployment, so the next case's cleanup runs on the
      // real calls.
      const std::shared_ptr<void> fallo = caso.preparar();
      resultado = Desplegar();
    }
    EXPECT_EQ(resultado.detail, caso.mensaje);
    EXPECT_EQ(resultado.deployed, caso.desplegado);
    EXPECT_EQ(resultado.status, "Hay que ponerlo de nuevo");
    EXPECT_TRUE(Dijo(std::string("servicio de aviso de permisos: ") + caso.mensaje));
    // A move that claims success leaves ".nuevo" behind; every real failure cleans it up.
    if (std::string(caso.mensaje) != "La copia protegida no coincide.") {
      EXPECT_FALSE(Existe(copia_ + L".nuevo"));
    }
  }
}

// An empty agent path is rejected before anything is written.
TEST_F(Despliegue, UnAgenteSinRutaNoSeDespliega) {
  agente_ = L"";
  const ServiceDeployResult resultado = Desplegar();
  EXPECT_EQ(resultado.detail, "Ruta del servicio no valida.");
  EXPECT_FALSE(Existe(carpeta_));
}

// Appends a mark, giving the file a different hash while it stays the same program.
void Recompilar(const std::wstring& programa, const char* marca) {
  std::ofstream otro(RutaUnix(programa), std::ios::binary | std::ios::app);
  otro << marca;
}

// The desktop helper runs in users' sessions from the service folder: a running program can be
// renamed but not overwritten, so it is parked and the new one moved in, as for the agent copy.
TEST_F(Despliegue, UnAyudanteDeEscritorioEnMarchaSeRenuevaSinPararlo) {
  ASSERT_TRUE(Desplegar().deployed);
  const std::wstring ayudante = carpeta_ + L"\\TaveloraNativoEscritorio.exe";
  const std::wstring preparado = paquete_ / L"TaveloraNativoEscritorio.exe";
  ProgramaEnMarcha primero(ayudante, {L"--ventana", L"--segundos", L"120"});
  // Half a second for the helper to start before it is checked.
  Sleep(500);
  ASSERT_TRUE(primero.Vivo());

  Recompilar(preparado, "otra compilacion");
  // What made every update fail: the running program cannot be overwritten.
  EXPECT_FALSE(CopyFileW(preparado.c_str(), ayudante.c_str(), FALSE));
  ServiceDeployResult resultado = Desplegar();
  ASSERT_TRUE(resultado.deployed) << resultado.detail;
  EXPECT_EQ(Sha256FileHex(ayudante), Sha256FileHex(preparado));
  EXPECT_FALSE(Existe(ayudante + L".nuevo"));
  // The first helper still runs from the file that was parked.
  EXPECT_TRUE(primero.Vivo());

  // A second helper from the renewed file while the first still runs from the parked one: the
  // next renewal parks it under a name of its own.
  ProgramaEnMarcha segundo(ayudante, {L"--ventana", L"--segundos", L"120"});
  Sleep(500);
  ASSERT_TRUE(segundo.Vivo());
  Recompilar(preparado, "y otra");
  resultado = Desplegar();
  ASSERT_TRUE(resultado.deployed) << resultado.detail;
  EXPECT_EQ(Sha256FileHex(ayudante), Sha256FileHex(preparado));
  EXPECT_FALSE(Existe(ayudante + L".nuevo"));
  EXPECT_TRUE(primero.Vivo());
  EXPECT_TRUE(segundo.Vivo());
}

// A scanner holds each fresh program for a moment, without delete sharing: the moves of the
// verified ".nuevo" copies wait for it, and the log says so.
std::map<std::wstring, int> retenciones;  // moves refused so far, by source

// Refuses the move of each .nuevo source twice with ERROR_SHARING_VIOLATION, then moves it for
// real. The map counts per source, so each of the three programs goes through the same sequence.
BOOL WINAPI MoverConEscaner(LPCWSTR desde, LPCWSTR hasta, DWORD banderas) {
  const std::wstring origen = desde;
  // The post-increment tests the old count: counts 0 and 1 refuse, count 2 passes, so the third
  // attempt succeeds.
  if (hasta != nullptr && origen.ends_with(L".nuevo") && retenciones[origen]++ < 2) {
    SetLastError(ERROR_SHARING_VIOLATION);
    return FALSE;
  }
  return Real<decltype(MoveFileExW)>(L"kernel32.dll", "MoveFileExW")(desde, hasta, banderas);
}

TEST_F(Despliegue, UnProgramaQueUnEscanerRetieneUnMomentoSeEsperaYSeDice) {
  // Cleared so that counts from an earlier run do not carry over.
  retenciones.clear();
  {
    auto mover = INTERCEPTA(MoveFileExW, &MoverConEscaner);
    const ServiceDeployResult resultado = Desplegar();
    ASSERT_TRUE(resultado.deployed) << resultado.detail;
  }
  // The log must name each program and the attempt that finally worked.
  for (const char* programa : {"TaveloraNativoServicio.exe.nuevo",
                               "TaveloraNativoEscritorio.exe.nuevo", "TaveloraAgente.exe.nuevo"})
    EXPECT_TRUE(Dijo(std::string("servicio de aviso de permisos: archivo retenido por otro "
                                 "programa: ") +
                     programa + "; hecho al intento 3."))
        << programa;
  EXPECT_EQ(Sha256ExecutableHex(copia_), Sha256ExecutableHex(agente_));
  EXPECT_FALSE(Existe(copia_ + L".nuevo"));
}

// A service that its recovery actions restart is START_PENDING and refuses the stop (1061) until
// it runs. Wine never restarts a service, so the bench reports the state Windows would.
int pendientes = 0;
// Set when a stop was refused while the status still read starting, which the test expects never
// to happen.
bool paradaPedidaArrancando = false;
// Stops still to refuse, even once the status reads running.
int rechazosDeParada = 0;

// Rewrites a running answer as START_PENDING while pendientes lasts, one query at a time. With 3,
// the first three running answers read as starting.
BOOL WINAPI ConsultarArrancando(SC_HANDLE servicio, SC_STATUS_TYPE tipo, LPBYTE datos, DWORD largo,
                                LPDWORD necesario) {
  const BOOL hecho = Real<decltype(QueryServiceStatusEx)>(L"advapi32.dll", "QueryServiceStatusEx")(
      servicio, tipo, datos, largo, necesario);
  auto* estado = reinterpret_cast<SERVICE_STATUS_PROCESS*>(datos);
  if (hecho && pendientes > 0 && estado->dwCurrentState == SERVICE_RUNNING) {
    estado->dwCurrentState = SERVICE_START_PENDING;
    --pendientes;
  }
  return hecho;
}

// Refuses a stop with ERROR_SERVICE_CANNOT_ACCEPT_CTRL while the service reads as starting or
// while refusals remain; any other control goes to the real function.
BOOL WINAPI PararComoWindows(SC_HANDLE servicio, DWORD control, LPSERVICE_STATUS estado) {
  if (control == SERVICE_CONTROL_STOP && (pendientes > 0 || rechazosDeParada > 0)) {
    // Overwritten at each refusal, so it ends true only if the last refused stop came during the
    // starting phase.
    paradaPedidaArrancando = pendientes > 0;
    if (rechazosDeParada > 0) --rechazosDeParada;
    SetLastError(ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
    return FALSE;
  }
  return Real<decltype(ControlService)>(L"advapi32.dll", "ControlService")(servicio, control,
                                                                           estado);
}

// Case one: the first three status reads say starting. Case two: the first stop is refused even
// though the service is running. Either way both counters must be used up, no stop may be sent
// while the status reads starting, and the service must end up running.
TEST_F(Despliegue, UnServicioQueSeEstaReiniciandoSeEsperaHastaQueAdmitaLaParada) {
  struct Caso {
    const char* nombre;
    int pendientes;
    int rechazos;
  } casos[] = {
      {"tres consultas arrancando", 3, 0},
      {"una parada rechazada al empezar a reiniciarse", 0, 1},
  };
  ASSERT_TRUE(Desplegar().deployed);
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.nombre);
    pendientes = caso.pendientes;
    rechazosDeParada = caso.rechazos;
    paradaPedidaArrancando = false;
    // Accelerated, so the pauses between polls pass quickly.
    RelojAcelerado reloj(true);
    auto consultar = INTERCEPTA(QueryServiceStatusEx, &ConsultarArrancando);
    auto parar = INTERCEPTA(ControlService, &PararComoWindows);
    const ServiceDeployResult resultado = Desplegar();
    EXPECT_TRUE(resultado.deployed) << resultado.detail;
    EXPECT_EQ(pendientes, 0);
    EXPECT_EQ(rechazosDeParada, 0);
    EXPECT_FALSE(paradaPedidaArrancando);
    EXPECT_EQ(EstadoDe(nombre_), static_cast<DWORD>(SERVICE_RUNNING));
  }
}

// A service that takes its time to stop: once asked, it answers STOP_PENDING for so many status
// queries (each poll is a second of the accelerated clock), moving its check point every so many
// of them, with its wait hint.
struct ParadaLenta {
  // How many stopped or stop-pending answers are rewritten as STOP_PENDING.
  int consultas = 0;
  int avanceCada = 0;  // 0: the check point never moves
  // The wait hint in milliseconds, reported with each rewritten answer.
  DWORD pista = 0;
  // The number of answers rewritten so far.
  int hechas = 0;
};
ParadaLenta paradaLenta;

// Rewrites only answers that already read stopped or stop-pending, so answers from before the stop
// pass unchanged.
BOOL WINAPI ConsultarParandoDespacio(SC_HANDLE servicio, SC_STATUS_TYPE tipo, LPBYTE datos,
                                     DWORD largo, LPDWORD necesario) {
  const BOOL hecho = Real<decltype(QueryServiceStatusEx)>(L"advapi32.dll", "QueryServiceStatusEx")(
      servicio, tipo, datos, largo, necesario);
  auto* estado = reinterpret_cast<SERVICE_STATUS_PROCESS*>(datos);
  if (hecho && paradaLenta.hechas < paradaLenta.consultas &&
      (estado->dwCurrentState == SERVICE_STOPPED ||
       estado->dwCurrentState == SERVICE_STOP_PENDING)) {
    estado->dwCurrentState = SERVICE_STOP_PENDING;
    // The check point is 1 plus hechas/avanceCada. Example: avanceCada 3 gives 1, 1, 1, 2, 2, 2,
    // 3; avanceCada 0 keeps it at 1.
    estado->dwCheckPoint =
        1 + (paradaLenta.avanceCada == 0 ? 0 : paradaLenta.hechas / paradaLenta.avanceCada);
    estado->dwWaitHint = paradaLenta.pista;
    ++paradaLenta.hechas;
  }
  return hecho;
}

// The wait for a stop follows the service's progress, as "SERVICE_STATUS structure" asks of a
// control program: a service that keeps moving its check point, or that announced a longer wait
// hint, is waited for past 10 s; one that shows no progress for 10 s (or its hint), or that has
// not stopped after 120 s in all, is given up, and the log says what it was doing.
TEST_F(Despliegue, UnaParadaLentaSeEsperaMientrasElServicioAvanza) {
  struct Caso {
    const char* nombre;
    ParadaLenta parada;
    const char* paso;        // nullptr: it stops and the update goes on
    unsigned long segundos;  // how long it was waited for, at least (each poll may take longer)
  } casos[] = {
      {"30 s moving its check point every 3 s", {30, 3, 3000}, nullptr, 0},
      {"15 s still, with a wait hint of 25 s", {15, 0, 25000}, nullptr, 0},
      {"no progress at all", {1000, 0, 3000}, "(paso 1)", 10},
      {"progress without end", {1000, 1, 3000}, "(paso ", 120},
  };
  ASSERT_TRUE(Desplegar().deployed);
  // Case one moves every 3 s for 30 s. Case two sits still for 15 s, but its 25000 ms hint
  // outlasts that. Case three gives up near 10 s at check point 1. Case four moves at every poll
  // yet hits the 120 s total.
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.nombre);
    // A case that gave up left the service not running, so it is deployed afresh first.
    if (EstadoDe(nombre_) != SERVICE_RUNNING) {
      ASSERT_TRUE(Desplegar().deployed);
    }
    paradaLenta = caso.parada;
    ServiceDeployResult resultado;
    {
      RelojAcelerado reloj(true);
      auto consultar = INTERCEPTA(QueryServiceStatusEx, &ConsultarParandoDespacio);
      resultado = Desplegar();
    }
    paradaLenta = {};
    if (caso.paso == nullptr) {
      EXPECT_TRUE(resultado.deployed) << resultado.detail;
      EXPECT_EQ(EstadoDe(nombre_), static_cast<DWORD>(SERVICE_RUNNING));
      continue;
    }
    EXPECT_FALSE(resultado.deployed);
    EXPECT_EQ(resultado.detail, "No se pudo detener el servicio nativo para actualizarlo.");
    // "... sigue deteniéndose (paso N) tras S s de espera", before the message.
    const std::string dicho =
        std::string("servicio de aviso de permisos: no se detuvo: sigue deteniéndose ") + caso.paso;
    const auto linea = std::find_if(lineas_.begin(), lineas_.end(), [&](const std::string& l) {
      return l.starts_with(dicho) && l.ends_with(" s de espera");
    });
    ASSERT_NE(linea, lineas_.end()) << testing::PrintToString(lineas_);
    // The seconds follow " tras ". Adding 6 skips that marker, and stoul stops at the space before
    // "s de espera".
    const std::size_t tras = linea->rfind(" tras ");
    ASSERT_NE(tras, std::string::npos);
    const unsigned long segundos = std::stoul(linea->substr(tras + 6));
    // The wait is at least the expected time and at most five seconds more, since a poll may take
    // longer than its second.
    EXPECT_GE(segundos, caso.segundos) << *linea;
    EXPECT_LE(segundos, caso.segundos + 5) << *linea;
  }
}

// The recovery actions asked for so far, when the hung process was ended.
std::size_t pedidosAlTerminar = 0;

// A service that never stops starting (here the double really stays START_PENDING): after ten
// seconds its process, the service's own program, is ended as Windows' service manager would end
// it, and the update goes on. Its recovery actions go first: the manager counts the end as a
// failure and would start the service again by itself, with whatever program it names by then;
// they come back before this version starts. A process that cannot be ended blocks the update,
// with a message that says so.
TEST_F(Despliegue, UnServicioQueNoTerminaDeArrancarSeTerminaOLoDice) {
  const std::wstring comportamiento = carpeta_ + L"\\comportamiento.json";
  CopiarPrograma(L"TaveloraNativoServicio.exe", carpeta_);
  for (const bool seDejaTerminar : {true, false}) {
    SCOPED_TRACE(seDejaTerminar ? "its own program, ended" : "a process that cannot be ended");
    // Each pass makes the service hang while starting. The first deployment reports that it did
    // not stay running and leaves it START_PENDING.
    EscribirArchivo(comportamiento, R"({"quedaIniciando": true})");
    RelojAcelerado reloj(true);
    ASSERT_EQ(Desplegar().detail, "El servicio nativo no quedó en marcha.");
    ASSERT_EQ(EstadoDe(nombre_), static_cast<DWORD>(SERVICE_START_PENDING));
    // A handle to the hung process lets the test check afterwards whether it ended.
    const UniqueHandle colgado(OpenProcess(SYNCHRONIZE, FALSE, ProcesoDelServicio(nombre_)));
    ASSERT_TRUE(colgado);
    // The behaviour file is removed, so the service's next start runs normally.
    DeleteFileW(comportamiento.c_str());

    // Status and process opening answer as on Windows for the rest of this pass.
    ServiciosComoWindows comoWindows;
    std::optional<Intercepta<decltype(TerminateProcess)>> protegido;
    if (!seDejaTerminar)
      protegido.emplace("TerminateProcess", [](HANDLE, UINT) -> BOOL {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
      });
    // Requests are counted only from this deployment on.
    RegistroReinicio::pedidos().clear();
    pedidosAlTerminar = 0;
    std::optional<Intercepta<decltype(TerminateProcess)>> terminar;
    if (seDejaTerminar)
      terminar.emplace("TerminateProcess", [](HANDLE proceso, UINT codigo) -> BOOL {
        // Records how many recovery requests came before the process was ended; exactly one is
        // expected, the one that clears the actions.
        pedidosAlTerminar = RegistroReinicio::pedidos().size();
        return Real<decltype(TerminateProcess)>(L"kernel32.dll", "TerminateProcess")(proceso,
                                                                                     codigo);
      });
    const ServiceDeployResult resultado = Desplegar();
    if (seDejaTerminar) {
      EXPECT_TRUE(resultado.deployed) << resultado.detail;
      EXPECT_EQ(WaitForSingleObject(colgado.get(), 0), WAIT_OBJECT_0);
      EXPECT_EQ(EstadoDe(nombre_), static_cast<DWORD>(SERVICE_RUNNING));
      const std::vector<ReinicioPedido>& pedidos = RegistroReinicio::pedidos();
      ASSERT_EQ(pedidosAlTerminar, 1u);
      EXPECT_EQ(pedidos[0].nivel, static_cast<DWORD>(SERVICE_CONFIG_FAILURE_ACTIONS));
      EXPECT_TRUE(pedidos[0].acciones.empty());
      // After the end, the three restarts come back as the second-to-last request; the last is the
      // flag.
      ASSERT_GE(pedidos.size(), 3u);
      EXPECT_EQ(pedidos[pedidos.size() - 2].acciones.size(), 3u);
    } else {
      EXPECT_FALSE(resultado.deployed);
      EXPECT_EQ(resultado.detail,
                "El servicio nativo sigue arrancando y no admite que se detenga.");
      EXPECT_TRUE(
          Dijo("servicio de aviso de permisos: El servicio nativo sigue arrancando y no admite "
               "que se detenga."));
      // The process that could not be ended is still alive.
      EXPECT_EQ(WaitForSingleObject(colgado.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
    }
  }
}

// A service deleted while another program still holds a handle to it stays marked for deletion
// (1072): it can be neither changed nor created again until that handle closes.
int marcadoParaCambiar = 0;
int marcadoParaCrear = 0;

// Fails ChangeServiceConfigW with ERROR_SERVICE_MARKED_FOR_DELETE while its count lasts, then
// calls the real function.
BOOL WINAPI CambiarMarcado(SC_HANDLE servicio, DWORD tipo, DWORD inicio, DWORD errores,
                           LPCWSTR binario, LPCWSTR grupo, LPDWORD etiqueta, LPCWSTR dependencias,
                           LPCWSTR cuenta, LPCWSTR clave, LPCWSTR visible) {
  if (marcadoParaCambiar > 0) {
    --marcadoParaCambiar;
    SetLastError(ERROR_SERVICE_MARKED_FOR_DELETE);
    return FALSE;
  }
  return Real<decltype(ChangeServiceConfigW)>(L"advapi32.dll", "ChangeServiceConfigW")(
      servicio, tipo, inicio, errores, binario, grupo, etiqueta, dependencias, cuenta, clave,
      visible);
}

// Does the same for CreateServiceW, with its own count.
SC_HANDLE WINAPI CrearMarcado(SC_HANDLE scm, LPCWSTR nombre, LPCWSTR visible, DWORD acceso,
                              DWORD tipo, DWORD inicio, DWORD errores, LPCWSTR binario,
                              LPCWSTR grupo, LPDWORD etiqueta, LPCWSTR dependencias, LPCWSTR cuenta,
                              LPCWSTR clave) {
  if (marcadoParaCrear > 0) {
    --marcadoParaCrear;
    SetLastError(ERROR_SERVICE_MARKED_FOR_DELETE);
    return nullptr;
  }
  return Real<decltype(CreateServiceW)>(L"advapi32.dll", "CreateServiceW")(
      scm, nombre, visible, acceso, tipo, inicio, errores, binario, grupo, etiqueta, dependencias,
      cuenta, clave);
}

// An update reaches ChangeServiceConfigW because the service was deployed first; a fresh install
// reaches CreateServiceW. With a count of 2, the third call goes through; with 1000, the
// deployment gives up after a bounded wait.
TEST_F(Despliegue, UnServicioMarcadoParaBorrarseSeEsperaUnTiempoAcotado) {
  const std::string bloqueado =
      "El servicio nativo anterior sigue marcado para borrarse: otro programa lo tiene abierto. "
      "Ciérralo y vuelve a instalar.";
  struct Caso {
    const char* nombre;
    bool desplegadoAntes;
    int cambios;
    int creaciones;
    std::string detalle;
  } casos[] = {
      {"se libera tras dos intentos", true, 2, 0, ""},
      {"nunca se libera", true, 1000, 0, bloqueado},
      {"al crearlo se libera tras dos intentos", false, 0, 2, ""},
      {"al crearlo nunca se libera", false, 0, 1000, bloqueado},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.nombre);
    // Each case starts without the service, so the cases with desplegadoAntes false really create
    // it.
    QuitarServicio(nombre_);
    if (caso.desplegadoAntes) {
      ASSERT_TRUE(Desplegar().deployed);
    }
    RegistroReinicio::pedidos().clear();
    marcadoParaCambiar = caso.cambios;
    marcadoParaCrear = caso.creaciones;
    ServiceDeployResult resultado;
    {
      RelojAcelerado reloj(true);
      auto cambiar = INTERCEPTA(ChangeServiceConfigW, &CambiarMarcado);
      auto crear = INTERCEPTA(CreateServiceW, &CrearMarcado);
      resultado = Desplegar();
    }
    if (caso.detalle.empty()) {
      EXPECT_TRUE(resultado.deployed) << resultado.detail;
      // Both counts are used up, so every refusal was met and then passed.
      EXPECT_EQ(marcadoParaCambiar + marcadoParaCrear, 0);
      EXPECT_EQ(EstadoDe(nombre_), static_cast<DWORD>(SERVICE_RUNNING));
    } else {
      EXPECT_FALSE(resultado.deployed);
      EXPECT_EQ(resultado.detail, caso.detalle);
      EXPECT_TRUE(Dijo("servicio de aviso de permisos: " + caso.detalle));
      // Bounded: about ten seconds of polls, then nothing more is asked of the manager.
      EXPECT_GT(marcadoParaCambiar + marcadoParaCrear, 900);
      // Giving up happens before any recovery settings are asked for.
      EXPECT_TRUE(RegistroReinicio::pedidos().empty());
    }
  }
}

}  // namespace
}  // namespace tavelora::pruebas
