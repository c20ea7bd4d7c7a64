#include <gtest/gtest.h>

#include <windows.h>
#include <wtsapi32.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "arranque/session_launch.h"
#include "base/manejadores.h"
#include "base/text.h"
#include "pruebas/apoyo/carpetas.h"
#include "pruebas/apoyo/intercepcion.h"
#include "pruebas/apoyo/mensajes.h"
#include "pruebas/apoyo/producto.h"
#include "pruebas/apoyo/reloj_virtual.h"

namespace tavelora {
namespace {

using pruebas::AgenteEnPrueba;
using pruebas::Estado;
using pruebas::LeerEstado;

constexpr char kLineaPeticion[] =
    "instalación: se pide al servicio abrir las sesiones que estaban abiertas.";
// A session the test platform does not have; only interception reports it.
constexpr DWORD kOtraSesion = 7;

DWORD SesionPropia() {
  DWORD sesion = 0;
  ProcessIdToSessionId(GetCurrentProcessId(), &sesion);
  return sesion;
}

std::string Numero(DWORD n) {
  return Utf16ToUtf8(DecimalText(n));
}

std::string Objeto(bool estandar, bool preInicio, DWORD sesion) {
  return std::string("  {\n    \"estandar\": ") + (estandar ? "true" : "false") +
         ",\n    \"preInicio\": " + (preInicio ? "true" : "false") +
         ",\n    \"sesion\": " + Numero(sesion) + "\n  }";
}

// A primary token of the test's own user, as a snapshot would hold one.
UniqueHandle TokenPropio() {
  UniqueHandle propio, primario;
  if (OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY, propio.put()))
    DuplicateTokenEx(propio.get(), TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation, TokenPrimary,
                     primario.put());
  return primario;
}

SessionEntry Entrada(DWORD sesion, bool estandar, bool preInicio, bool conToken) {
  SessionEntry entrada;
  entrada.sessionId = sesion;
  entrada.standardAccount = estandar;
  entrada.preStart = preInicio;
  if (conToken) entrada.token = TokenPropio();
  return entrada;
}

// Both ways of starting a process as another user, noted and then carried out (or failed).
struct Lanzamientos {
  struct Llamada {
    HANDLE token;
    std::wstring aplicacion, linea, carpeta, escritorio;
    DWORD banderas;
    bool entorno;
    bool heredaOSeguridad;
    DWORD tamano, usos;
    WORD mostrar;
  };
  static inline std::vector<Llamada> comoUsuario, conToken;
  static inline bool fallaComoUsuario = false;
  static inline decltype(&CreateProcessAsUserW) originalUsuario = nullptr;
  static inline decltype(&CreateProcessWithTokenW) originalToken = nullptr;

  explicit Lanzamientos(bool falla = false) {
    comoUsuario.clear();
    conToken.clear();
    fallaComoUsuario = falla;
    originalUsuario = usuario.original();
    originalToken = token.original();
  }

  static Llamada Anotar(HANDLE token, LPCWSTR aplicacion, LPWSTR linea, DWORD banderas,
                        LPVOID entorno, LPCWSTR carpeta, LPSTARTUPINFOW inicio, bool otros) {
    return {token,
            aplicacion ? aplicacion : L"",
            linea ? linea : L"",
            carpeta ? carpeta : L"",
            inicio->lpDesktop ? inicio->lpDesktop : L"",
            banderas,
            entorno != nullptr,
            otros,
            inicio->cb,
            inicio->dwFlags,
            inicio->wShowWindow};
  }
  static BOOL WINAPI ComoUsuario(HANDLE token, LPCWSTR aplicacion, LPWSTR linea,
                                 LPSECURITY_ATTRIBUTES proceso, LPSECURITY_ATTRIBUTES hilo,
                                 BOOL heredar, DWORD banderas, LPVOID entorno, LPCWSTR carpeta,
                                 LPSTARTUPINFOW inicio, LPPROCESS_INFORMATION info) {
    comoUsuario.push_back(Anotar(token, aplicacion, linea, banderas, entorno, carpeta, inicio,
                                 proceso != nullptr || hilo != nullptr || heredar));
    if (fallaComoUsuario) {
      SetLastError(ERROR_PRIVILEGE_NOT_HELD);
      return FALSE;
    }
    return originalUsuario(token, aplicacion, linea, proceso, hilo, heredar, banderas, entorno,
                           carpeta, inicio, info);
  }
  static BOOL WINAPI ConToken(HANDLE token, DWORD logon, LPCWSTR aplicacion, LPWSTR linea,
                              DWORD banderas, LPVOID entorno, LPCWSTR carpeta,
                              LPSTARTUPINFOW inicio, LPPROCESS_INFORMATION info) {
    conToken.push_back(
        Anotar(token, aplicacion, linea, banderas, entorno, carpeta, inicio, logon != 0));
    return originalToken(token, logon, aplicacion, linea, banderas, entorno, carpeta, inicio, info);
  }

  pruebas::Intercepta<decltype(CreateProcessAsUserW)> usuario{"CreateProcessAsUserW", &ComoUsuario};
  pruebas::Intercepta<decltype(CreateProcessWithTokenW)> token{"CreateProcessWithTokenW",
                                                               &ConToken};
};

// An installation laid out as the default one (install folder with "servicio" and "agente"
// inside), in a throw-away folder, and a test installation beside it.
class Lanzamiento : public testing::Test {
 protected:
  void SetUp() override {
    // Under Wine, this process's first look-up of the known folders must not be made while a
    // test makes its session read as another one: later look-ups would all fail.
    (void)ResolveInstallerPaths(normal_.serviceFolder);
    pruebas::CopiarPrograma(L"TaveloraAgente.exe", raiz_ / L"agente");
    pruebas::CopiarPrograma(L"TaveloraAgente.exe", prueba_.carpeta() + L"\\agente");
    pruebas::CrearCarpeta(raiz_ / L"servicio");
  }
  void TearDown() override {
    pruebas::CerrarAgentesDe(copia_);
    pruebas::CerrarAgentesDe(copiaPrueba_);
  }

  [[nodiscard]] std::string RegistroAgentes(const std::wstring& copia) const {
    const std::wstring registro = copia.substr(0, copia.rfind(L'\\')) + L"\\agente.log";
    return pruebas::Existe(registro) ? pruebas::LeerArchivo(registro) : std::string();
  }
  [[nodiscard]] bool HayAgenteListo(const std::wstring& copia) const {
    for (DWORD pid : pruebas::AgentesDe(copia))
      if (LeerEstado(L"listo", pid) == Estado::encendido) return true;
    return false;
  }

  pruebas::CarpetaTemporal raiz_;
  pruebas::InstalacionPrueba prueba_;
  const std::wstring sufijo_ = pruebas::SufijoAleatorio();
  const ServiceLocation normal_{L"TaveloraProductoPrueba-" + sufijo_,
                                L"\\\\.\\pipe\\TaveloraNativo-uacPrueba-" + sufijo_,
                                raiz_ / L"servicio"};
  const ServiceLocation deprueba_{L"TaveloraNativoUacPrueba-" + prueba_.sufijo(),
                                  L"\\\\.\\pipe\\TaveloraNativo-uacPrueba-" + prueba_.sufijo(),
                                  prueba_.carpeta()};
  const std::wstring copia_ = raiz_ / L"agente\\TaveloraAgente.exe";
  const std::wstring copiaPrueba_ = prueba_.carpeta() + L"\\agente\\TaveloraAgente.exe";
  const std::wstring reanudar_ = raiz_ / L"reanudar10.json";
  std::vector<std::string> lineas_;
  const ProgressSink sink_ = [this](const std::string& linea) { lineas_.push_back(linea); };
};

TEST_F(Lanzamiento, UnaPrimeraInstalacionSinAgentePideAlServicioSuPropiaSesion) {
  Lanzamientos lanzamientos;
  SessionSnapshot instantanea;
  LaunchAgentsInSessions(normal_, instantanea, true, sink_);

  EXPECT_EQ(pruebas::LeerArchivo(reanudar_), "[\n" + Objeto(false, false, SesionPropia()) + "\n]");
  EXPECT_EQ(lineas_, std::vector<std::string>{kLineaPeticion});
  // The own session is remembered from now on, without a token: nothing was started here.
  ASSERT_EQ(instantanea.size(), 1u);
  EXPECT_EQ(instantanea[0].sessionId, SesionPropia());
  EXPECT_FALSE(instantanea[0].standardAccount);
  EXPECT_FALSE(instantanea[0].preStart);
  EXPECT_FALSE(instantanea[0].token);
  EXPECT_TRUE(Lanzamientos::comoUsuario.empty());
  EXPECT_TRUE(Lanzamientos::conToken.empty());
  // Without a sink the request is written all the same.
  DeleteFileW(reanudar_.c_str());
  SessionSnapshot otra;
  LaunchAgentsInSessions(normal_, otra, true, nullptr);
  EXPECT_TRUE(pruebas::Existe(reanudar_));
  // A request that cannot be saved fails the launch, and nothing is reported as requested.
  ServiceLocation sinCarpeta = normal_;
  sinCarpeta.serviceFolder = raiz_ / L"no-existe\\servicio";
  SessionSnapshot sinGuardar;
  EXPECT_EQ(
      pruebas::MessageOf([&] { LaunchAgentsInSessions(sinCarpeta, sinGuardar, true, sink_); }),
      "No se pudo guardar el archivo.");
  EXPECT_EQ(lineas_.size(), 1u);
}

TEST_F(Lanzamiento, SinSesionesQueAbrirNoSeEscribeNiSeBorraLaPeticion) {
  struct Caso {
    const char* nombre;
    bool deprueba;
    bool anadirPropia;
  } casos[] = {
      {"actualización", false, false},
      {"instalación de prueba", true, true},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.nombre);
    const ServiceLocation& lugar = caso.deprueba ? deprueba_ : normal_;
    const std::wstring archivo =
        (caso.deprueba ? prueba_.carpeta() : raiz_.ruta()) + L"\\reanudar10.json";
    pruebas::EscribirArchivo(archivo, "anterior");
    Lanzamientos lanzamientos;
    SessionSnapshot instantanea;
    LaunchAgentsInSessions(lugar, instantanea, caso.anadirPropia, sink_);
    EXPECT_TRUE(instantanea.empty());
    EXPECT_EQ(pruebas::LeerArchivo(archivo), "anterior");
    EXPECT_TRUE(lineas_.empty());
    EXPECT_TRUE(Lanzamientos::comoUsuario.empty());
  }
}

// A deployment tool runs the installer as LocalSystem in session 0, which never holds a user's
// agent: no agent is asked for there, and the wait needs only the service.
TEST_F(Lanzamiento, ComoSistemaEnLaSesionCeroNoSePideAgenteParaEsaSesion) {
  // Under Wine, this process's first look-up of the known folders must not be made while its
  // session reads as 0, or every later one fails: it is made before the interception.
  (void)ResolveInstallerPaths(normal_.serviceFolder);
  static decltype(&ProcessIdToSessionId) sesion = nullptr;
  auto parche = INTERCEPTA(ProcessIdToSessionId, [](DWORD pid, DWORD* resultado) -> BOOL {
    if (pid != GetCurrentProcessId()) return sesion(pid, resultado);
    *resultado = 0;
    return TRUE;
  });
  sesion = parche.original();
  Lanzamientos lanzamientos;
  SessionSnapshot instantanea;
  LaunchAgentsInSessions(normal_, instantanea, true, sink_);
  EXPECT_TRUE(instantanea.empty());
  EXPECT_FALSE(pruebas::Existe(reanudar_));
  EXPECT_TRUE(lineas_.empty());
  EXPECT_TRUE(Lanzamientos::comoUsuario.empty());
  EXPECT_TRUE(Lanzamientos::conToken.empty());
}

TEST_F(Lanzamiento, ElTokenDeUnAgenteEnMarchaArrancaAlNuevoEnSuSesion) {
  static std::vector<std::wstring> privilegios;
  privilegios.clear();
  static decltype(&LookupPrivilegeValueW) buscar = nullptr;
  auto parche = INTERCEPTA(LookupPrivilegeValueW, [](LPCWSTR sistema, LPCWSTR nombre, PLUID luid) {
    privilegios.emplace_back(nombre);
    return buscar(sistema, nombre, luid);
  });
  buscar = parche.original();

  auto viejo =
      std::make_unique<AgenteEnPrueba>(copia_, std::vector<std::wstring>{L"--inicio-windows"});
  ASSERT_TRUE(viejo->EsperarListo());
  AgenteEnPrueba visor(copia_, {L"--visor"});
  ASSERT_TRUE(visor.EsperarListo());
  SessionSnapshot instantanea = TakeSessionSnapshot(copia_);
  // Only what copying another account's token needs; the start needs the other two.
  EXPECT_EQ(privilegios, (std::vector<std::wstring>{L"SeDebugPrivilege"}));
  // The viewer is not remembered.
  ASSERT_EQ(instantanea.size(), 1u);
  EXPECT_EQ(instantanea[0].sessionId, SesionPropia());
  ASSERT_TRUE(instantanea[0].token);
  TOKEN_TYPE tipo{};
  DWORD largo = 0;
  ASSERT_TRUE(
      GetTokenInformation(instantanea[0].token.get(), TokenType, &tipo, sizeof tipo, &largo));
  EXPECT_EQ(tipo, TokenPrimary);

  // The old agent goes, as the installation closes it; its token stays in the snapshot.
  ASSERT_TRUE(viejo->PedirCierre());
  ASSERT_TRUE(viejo->EsperarFin(10000));
  viejo.reset();

  Lanzamientos lanzamientos;
  privilegios.clear();
  LaunchAgentsInSessions(normal_, instantanea, true, sink_);
  EXPECT_EQ(privilegios, (std::vector<std::wstring>{L"SeAssignPrimaryTokenPrivilege",
                                                    L"SeIncreaseQuotaPrivilege"}));
  ASSERT_EQ(Lanzamientos::comoUsuario.size(), 1u);
  EXPECT_EQ(Lanzamientos::comoUsuario[0].token, instantanea[0].token.get());
  EXPECT_EQ(instantanea.size(), 1u);
  EXPECT_FALSE(pruebas::Existe(reanudar_));
  EXPECT_TRUE(lineas_.empty());
  // A second agent of the copy starts, in the old one's mode, and becomes ready.
  EXPECT_TRUE(pruebas::EsperarQue(
      [&] {
        const std::string registro = RegistroAgentes(copia_);
        return registro.find("iniciado --inicio-windows") !=
               registro.rfind("iniciado --inicio-windows");
      },
      10000))
      << RegistroAgentes(copia_);
  EXPECT_TRUE(pruebas::EsperarQue(
      [&] {
        for (DWORD pid : pruebas::AgentesDe(copia_))
          if (pid != visor.pid() && LeerEstado(L"listo", pid) == Estado::encendido) return true;
        return false;
      },
      10000));
  EXPECT_EQ(pruebas::AgentesDe(copia_).size(), 2u);  // the new one and the viewer
}

TEST_F(Lanzamiento, CadaSesionArrancaConSuModoEnElEscritorioDeLaSesion) {
  struct Caso {
    const char* nombre;
    bool deprueba, estandar, preInicio, sinEntorno;
    const wchar_t* modo;
    WORD mostrar;
  } casos[] = {
      {"normal", false, false, false, false, L"--inicio-windows", SW_SHOWNORMAL},
      {"cuenta estándar", false, true, false, false, L"--cuenta-estandar", SW_SHOWNORMAL},
      {"pre-inicio", false, true, true, false, L"--pre-inicio", SW_HIDE},
      {"prueba", true, false, true, false, L"--prueba-instalador10", SW_HIDE},
      {"sin entorno propio", false, false, false, true, L"--inicio-windows", SW_SHOWNORMAL},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.nombre);
    const ServiceLocation& lugar = caso.deprueba ? deprueba_ : normal_;
    const std::wstring& copia = caso.deprueba ? copiaPrueba_ : copia_;
    const std::wstring instalacion = caso.deprueba ? prueba_.carpeta() : raiz_.ruta();
    SessionSnapshot instantanea;
    instantanea.push_back(Entrada(SesionPropia(), caso.estandar, caso.preInicio, true));
    Lanzamientos lanzamientos;
    std::optional<pruebas::Intercepta<decltype(CreateEnvironmentBlock)>> entorno;
    if (caso.sinEntorno)
      entorno.emplace("CreateEnvironmentBlock", [](LPVOID*, HANDLE, BOOL) -> BOOL {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
      });
    LaunchAgentsInSessions(lugar, instantanea, true, sink_);

    ASSERT_EQ(Lanzamientos::comoUsuario.size(), 1u);
    const Lanzamientos::Llamada& llamada = Lanzamientos::comoUsuario[0];
    EXPECT_EQ(llamada.token, instantanea[0].token.get());
    EXPECT_EQ(llamada.aplicacion, copia);
    EXPECT_EQ(llamada.linea, L"\"" + copia + L"\" " + caso.modo);
    EXPECT_EQ(llamada.carpeta, instalacion);
    EXPECT_EQ(llamada.banderas, static_cast<DWORD>(CREATE_UNICODE_ENVIRONMENT));
    EXPECT_EQ(llamada.entorno, !caso.sinEntorno);
    EXPECT_FALSE(llamada.heredaOSeguridad);
    EXPECT_EQ(llamada.tamano, 104u);
    EXPECT_EQ(llamada.escritorio, L"WinSta0\\Default");
    EXPECT_EQ(llamada.usos, static_cast<DWORD>(STARTF_USESHOWWINDOW));
    EXPECT_EQ(llamada.mostrar, caso.mostrar);
    EXPECT_TRUE(Lanzamientos::conToken.empty());
    EXPECT_TRUE(lineas_.empty());
    EXPECT_FALSE(pruebas::Existe(instalacion + L"\\reanudar10.json"));

    const std::string linea = "iniciado " + Utf16ToUtf8(caso.modo);
    EXPECT_TRUE(pruebas::EsperarQue(
        [&] { return RegistroAgentes(copia).find(linea) != std::string::npos; }, 10000))
        << RegistroAgentes(copia);
    EXPECT_TRUE(pruebas::EsperarQue([&] { return HayAgenteListo(copia); }, 10000));
    pruebas::CerrarAgentesDe(copia);
  }
}

TEST_F(Lanzamiento, SiFallaElArranqueComoUsuarioEnLaSesionPropiaSeArrancaConElToken) {
  SessionSnapshot instantanea;
  instantanea.push_back(Entrada(SesionPropia(), false, false, true));
  Lanzamientos lanzamientos(true);
  LaunchAgentsInSessions(normal_, instantanea, true, sink_);

  ASSERT_EQ(Lanzamientos::comoUsuario.size(), 1u);
  ASSERT_EQ(Lanzamientos::conToken.size(), 1u);
  const Lanzamientos::Llamada& llamada = Lanzamientos::conToken[0];
  EXPECT_EQ(llamada.token, instantanea[0].token.get());
  EXPECT_FALSE(llamada.heredaOSeguridad);  // no logon flags
  EXPECT_EQ(llamada.aplicacion, copia_);
  EXPECT_EQ(llamada.linea, L"\"" + copia_ + L"\" --inicio-windows");
  EXPECT_EQ(llamada.carpeta, raiz_.ruta());
  EXPECT_EQ(llamada.banderas, static_cast<DWORD>(CREATE_UNICODE_ENVIRONMENT));
  EXPECT_TRUE(llamada.entorno);
  EXPECT_EQ(llamada.tamano, 104u);
  EXPECT_EQ(llamada.escritorio, L"WinSta0\\Default");
  EXPECT_EQ(llamada.mostrar, SW_SHOWNORMAL);
  EXPECT_FALSE(pruebas::Existe(reanudar_));
  EXPECT_TRUE(lineas_.empty());
  EXPECT_TRUE(pruebas::EsperarQue([&] { return HayAgenteListo(copia_); }, 10000));
}

TEST_F(Lanzamiento, LasSesionesQueNoSeArrancanAquiVanAlArchivoParaElServicio) {
  AgenteEnPrueba agente(copia_, {L"--inicio-windows"});
  ASSERT_TRUE(agente.EsperarListo());
  SessionSnapshot instantanea;
  {
    // The agent runs in another user's session.
    static decltype(&ProcessIdToSessionId) sesion = nullptr;
    auto parche = INTERCEPTA(ProcessIdToSessionId, [](DWORD pid, DWORD* resultado) -> BOOL {
      if (pid == GetCurrentProcessId()) return sesion(pid, resultado);
      *resultado = kOtraSesion;
      return TRUE;
    });
    sesion = parche.original();
    instantanea = TakeSessionSnapshot(copia_);
  }
  ASSERT_EQ(instantanea.size(), 1u);
  ASSERT_EQ(instantanea[0].sessionId, kOtraSesion);
  ASSERT_TRUE(instantanea[0].token);
  // And one whose token could not be taken.
  instantanea.push_back(Entrada(SesionPropia(), true, false, false));

  Lanzamientos lanzamientos(true);
  LaunchAgentsInSessions(normal_, instantanea, true, sink_);
  // Only the entry with a token is tried, and only the own session has a second way.
  EXPECT_EQ(Lanzamientos::comoUsuario.size(), 1u);
  EXPECT_TRUE(Lanzamientos::conToken.empty());
  EXPECT_EQ(pruebas::LeerArchivo(reanudar_), "[\n" + Objeto(false, false, kOtraSesion) + ",\n" +
                                                 Objeto(true, false, SesionPropia()) + "\n]");
  EXPECT_EQ(lineas_, std::vector<std::string>{kLineaPeticion});
  EXPECT_EQ(pruebas::AgentesDe(copia_).size(), 1u);
}

TEST_F(Lanzamiento, UnTokenQueNoSePuedeCopiarDejaLaEntradaSinToken) {
  AgenteEnPrueba agente(copia_, {L"--inicio-windows"});
  ASSERT_TRUE(agente.EsperarListo());
  {
    auto abrir = INTERCEPTA(OpenProcessToken, [](HANDLE, DWORD, PHANDLE) -> BOOL {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    });
    const SessionSnapshot instantanea = TakeSessionSnapshot(copia_);
    ASSERT_EQ(instantanea.size(), 1u);
    EXPECT_FALSE(instantanea[0].token);
  }
  {
    auto duplicar = INTERCEPTA(DuplicateTokenEx,
                               [](HANDLE, DWORD, LPSECURITY_ATTRIBUTES,
                                  SECURITY_IMPERSONATION_LEVEL, TOKEN_TYPE, PHANDLE) -> BOOL {
                                 SetLastError(ERROR_ACCESS_DENIED);
                                 return FALSE;
                               });
    const SessionSnapshot instantanea = TakeSessionSnapshot(copia_);
    ASSERT_EQ(instantanea.size(), 1u);
    EXPECT_FALSE(instantanea[0].token);
    EXPECT_EQ(instantanea[0].sessionId, SesionPropia());
  }
}

TEST_F(Lanzamiento, SinServicioLaEsperaDelRegistroAcabaALosSesentaSegundos) {
  SessionSnapshot vacia;
  pruebas::RelojVirtual reloj;
  EXPECT_EQ(pruebas::MessageOf([&] { WaitForAgentsRegistered(normal_, vacia, sink_); }),
            "El servicio o el agente nuevo no se registró en 60 s.");
  // A look every 200 ms, the last one at the sixtieth second.
  EXPECT_EQ(pruebas::RelojVirtual::Dormido(), 60000u);
}

// The service double of the installation, registered with the real Service Control Manager.
class ConServicio : public Lanzamiento {
 protected:
  void SetUp() override {
    Lanzamiento::SetUp();
    pruebas::CopiarPrograma(L"TaveloraNativoServicio.exe", normal_.serviceFolder);
    pruebas::CopiarPrograma(L"TaveloraAgente.exe", raiz_ / L"otra");
    servicio_ = std::make_unique<pruebas::ServicioEnPrueba>(
        normal_.serviceFolder, normal_.uacServiceName, normal_.uacPipeName);
  }
  void TearDown() override {
    servicio_.reset();
    Lanzamiento::TearDown();
  }
  void Arrancar() const {
    ASSERT_TRUE(servicio_->Iniciar()) << GetLastError();
    ASSERT_TRUE(servicio_->EsperarEstado(SERVICE_RUNNING, 10000));
  }

  std::unique_ptr<pruebas::ServicioEnPrueba> servicio_;
};

TEST_F(ConServicio, ElServicioAbreLaSesionPedidaSinQueElInstaladorArranqueNada) {
  SessionSnapshot instantanea;
  EXPECT_FALSE(NativeServiceRunning(normal_));
  EXPECT_FALSE(AgentsRegistered(normal_, instantanea));
  Arrancar();
  EXPECT_TRUE(NativeServiceRunning(normal_));
  // An update with no agent running needs only the service.
  EXPECT_TRUE(AgentsRegistered(normal_, instantanea));
  // The same service name run from another folder is not this installation's service.
  ServiceLocation otroLugar = normal_;
  otroLugar.serviceFolder = raiz_ / L"otro-servicio";
  EXPECT_FALSE(NativeServiceRunning(otroLugar));

  Lanzamientos lanzamientos;
  LaunchAgentsInSessions(normal_, instantanea, true, sink_);
  ASSERT_EQ(instantanea.size(), 1u);
  EXPECT_NO_THROW(WaitForAgentsRegistered(normal_, instantanea, sink_));
  EXPECT_TRUE(Lanzamientos::comoUsuario.empty());
  EXPECT_TRUE(Lanzamientos::conToken.empty());
  EXPECT_EQ(pruebas::AgentesDe(copia_).size(), 1u);
  EXPECT_NE(RegistroAgentes(copia_).find("iniciado --inicio-windows"), std::string::npos);
  EXPECT_EQ(lineas_, std::vector<std::string>{kLineaPeticion});
}

TEST_F(ConServicio, CadaSesionRecordadaNecesitaUnAgenteListoDeEstaCopia) {
  Arrancar();
  SessionSnapshot propia;
  propia.push_back(Entrada(SesionPropia(), false, false, false));
  EXPECT_FALSE(AgentsRegistered(normal_, propia));

  AgenteEnPrueba ajeno(raiz_ / L"otra\\TaveloraAgente.exe", {L"--inicio-windows"});
  ASSERT_TRUE(ajeno.EsperarListo());
  EXPECT_FALSE(AgentsRegistered(normal_, propia));

  AgenteEnPrueba sinListo(copia_, {L"--inicio-windows", L"--comportamiento", L"nuncaListo"});
  ASSERT_TRUE(pruebas::EsperarQue(
      [&] { return LeerEstado(L"listo", sinListo.pid()) == Estado::apagado; }, 10000));
  EXPECT_FALSE(AgentsRegistered(normal_, propia));

  AgenteEnPrueba listo(copia_, {L"--inicio-windows"});
  ASSERT_TRUE(listo.EsperarListo());
  EXPECT_TRUE(AgentsRegistered(normal_, propia));

  SessionSnapshot dos;
  dos.push_back(Entrada(SesionPropia(), false, false, false));
  dos.push_back(Entrada(kOtraSesion, false, false, false));
  EXPECT_FALSE(AgentsRegistered(normal_, dos));

  ASSERT_TRUE(servicio_->Detener());
  EXPECT_FALSE(AgentsRegistered(normal_, propia));
}

// The sessions Windows lists while the installer waits; interception stands in for Wine, which
// lists none.
struct SesionesListadas {
  static inline std::vector<DWORD> ids;
  static BOOL WINAPI Enumerar(HANDLE, DWORD, DWORD version, PWTS_SESSION_INFOW* lista,
                              DWORD* cuantas) {
    if (version != 1) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    auto* sesiones = new WTS_SESSION_INFOW[ids.size() + 1]{};
    for (std::size_t i = 0; i < ids.size(); ++i) {
      sesiones[i].SessionId = ids[i];
      sesiones[i].State = WTSActive;
    }
    *lista = sesiones;
    *cuantas = static_cast<DWORD>(ids.size());
    return TRUE;
  }
  static void WINAPI Liberar(PVOID memoria) { delete[] static_cast<WTS_SESSION_INFOW*>(memoria); }

  explicit SesionesListadas(std::vector<DWORD> listadas) { ids = std::move(listadas); }
  pruebas::Intercepta<decltype(WTSEnumerateSessionsW)> enumerar{"WTSEnumerateSessionsW", &Enumerar};
  pruebas::Intercepta<decltype(WTSFreeMemory)> liberar{"WTSFreeMemory", &Liberar};
};

// A user who signs out during the run takes the session away: the installation does not wait
// 60 s for an agent there, it says so and goes on.
TEST_F(ConServicio, UnaSesionQueSeCierraDuranteLaInstalacionNoSeEspera) {
  Arrancar();
  AgenteEnPrueba listo(copia_, {L"--inicio-windows"});
  ASSERT_TRUE(listo.EsperarListo());
  struct Caso {
    const char* nombre;
    std::vector<DWORD> listadas;
    bool espera;  // whether the wait runs out at 60 s
    std::vector<std::string> lineas;
  } casos[] = {
      {"la otra sesión se cerró",
       {0, SesionPropia()},
       false,
       {"instalación: la sesión 7 ya no existe; no se espera su agente."}},
      {"la otra sesión sigue abierta", {0, SesionPropia(), kOtraSesion}, true, {}},
      {"Windows no lista sesiones", {}, true, {}},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.nombre);
    lineas_.clear();
    SessionSnapshot dos;
    dos.push_back(Entrada(SesionPropia(), false, false, false));
    dos.push_back(Entrada(kOtraSesion, false, false, false));
    SesionesListadas listadas(caso.listadas);
    pruebas::RelojVirtual reloj;
    const std::string mensaje =
        pruebas::MessageOf([&] { WaitForAgentsRegistered(normal_, dos, sink_); });
    if (caso.espera) {
      EXPECT_EQ(mensaje, "El servicio o el agente nuevo no se registró en 60 s.");
      EXPECT_EQ(dos.size(), 2u);
    } else {
      EXPECT_EQ(mensaje, "(no exception)");
      ASSERT_EQ(dos.size(), 1u);
      EXPECT_EQ(dos[0].sessionId, SesionPropia());
    }
    EXPECT_EQ(lineas_, caso.lineas);
  }
}

}  // namespace
}  // namespace tavelora
