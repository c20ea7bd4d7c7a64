#include <gtest/gtest.h>

#include <windows.h>

#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/manejadores.h"
#include "base/text.h"
#include "pruebas/apoyo/carpetas.h"
#include "pruebas/apoyo/procesos.h"
#include "pruebas/apoyo/producto.h"
#include "sustitutos/comun/inyectar.h"

namespace tavelora::pruebas {
namespace {

constexpr DWORD kSinCambioMs = 1500;
constexpr DWORD kArranqueMs = 10000;
constexpr DWORD kAgenteListoMs = 30000;

DWORD SesionPropia() {
  DWORD sesion = 0;
  ProcessIdToSessionId(GetCurrentProcessId(), &sesion);
  return sesion;
}

std::string Reanudar(const std::vector<std::string>& entradas) {
  std::string json = "[";
  for (const std::string& entrada : entradas) json += (json.size() > 1 ? "," : "") + entrada;
  return json + "]";
}

std::string Entrada(bool estandar, bool preInicio) {
  return std::string("{\"estandar\": ") + (estandar ? "true" : "false") +
         ", \"preInicio\": " + (preInicio ? "true" : "false") +
         ", \"sesion\": " + Utf16ToUtf8(DecimalText(SesionPropia())) + "}";
}

// An entry for any session, as the installer writes it for an agent it could not start itself.
std::string EntradaEn(DWORD sesion, bool preInicio) {
  return std::string("{\"estandar\": false, \"preInicio\": ") + (preInicio ? "true" : "false") +
         ", \"sesion\": " + Utf16ToUtf8(DecimalText(sesion)) + "}";
}

std::string LeerSiExiste(const std::wstring& ruta) {
  return Existe(ruta) ? LeerArchivo(ruta) : std::string();
}

bool HayAgenteListo(const std::wstring& copia) {
  for (DWORD pid : AgentesDe(copia))
    if (LeerEstado(L"listo", pid) == Estado::encendido) return true;
  return false;
}

// One test installation with the service copied in and registered under its name and pipe.
class Servicio : public testing::Test {
 protected:
  void SetUp() override {
    CopiarPrograma(L"TaveloraNativoServicio.exe", carpeta_);
    servicio_ = std::make_unique<ServicioEnPrueba>(carpeta_, nombre_, tuberia_);
  }
  void TearDown() override {
    servicio_.reset();
    CerrarAgentesDe(copiaAgente_);
  }
  [[nodiscard]] std::string Registro() const { return LeerSiExiste(carpeta_ + L"\\servicio.log"); }
  void Arrancar() const {
    ASSERT_TRUE(servicio_->Iniciar()) << GetLastError();
    ASSERT_TRUE(servicio_->EsperarEstado(SERVICE_RUNNING, kArranqueMs));
  }

  InstalacionPrueba instalacion_;
  const std::wstring carpeta_ = instalacion_.carpeta();
  const std::wstring nombre_ = L"TaveloraNativoUacPrueba-" + instalacion_.sufijo();
  const std::wstring tuberia_ = L"\\\\.\\pipe\\TaveloraNativo-uacPrueba-" + instalacion_.sufijo();
  const std::wstring copiaAgente_ = carpeta_ + L"\\agente\\TaveloraAgente.exe";
  std::unique_ptr<ServicioEnPrueba> servicio_;
};

TEST_F(Servicio, ArrancaEscuchaEnSuTuberiaHaceElSaltoYSeDetiene) {
  Arrancar();
  ASSERT_TRUE(WaitNamedPipeW(tuberia_.c_str(), 5000)) << GetLastError();
  UniqueHandle cliente(CreateFileW(tuberia_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                   OPEN_EXISTING, 0, nullptr));
  EXPECT_TRUE(cliente) << GetLastError();
  cliente.reset();

  SERVICE_STATUS estado{};
  ASSERT_TRUE(ControlService(servicio_->handle(), 128, &estado)) << GetLastError();
  const std::wstring salto = carpeta_ + L"\\salto.txt";
  ASSERT_TRUE(EsperarQue([&] { return !LeerSiExiste(salto).empty(); }, 10000));
  const std::string texto = LeerArchivo(salto);
  EXPECT_LE(texto.size(), 8192u);
  EXPECT_NO_THROW((void)Utf8ToUtf16(texto));
  WIN32_FIND_DATAW datos;
  UniqueFind temporales(FindFirstFileW((carpeta_ + L"\\salto.txt.*.tmp").c_str(), &datos));
  EXPECT_FALSE(temporales) << Utf16ToUtf8(datos.cFileName);

  ASSERT_TRUE(servicio_->Detener());
  const std::string registro = Registro();
  for (const std::string& linea :
       {"servicio: en marcha como " + Utf16ToUtf8(nombre_) + ", versión 0.19.67.0",
        std::string("servicio: prueba del salto hecha"), std::string("servicio: detenido")})
    EXPECT_NE(registro.find(linea), std::string::npos) << linea << "\n" << registro;
  std::istringstream lineas(registro);
  const std::regex forma(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z servicio: .+\r)");
  for (std::string linea; std::getline(lineas, linea);)
    EXPECT_TRUE(std::regex_match(linea, forma)) << linea;
  EXPECT_TRUE(registro.ends_with("\r\n"));
}

TEST_F(Servicio, NoArrancaSiOtroYaOcupaSuTuberia) {
  UniqueHandle ajena(
      CreateNamedPipeW(tuberia_.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 0, 0, 0, nullptr));
  ASSERT_TRUE(ajena);
  ASSERT_TRUE(servicio_->Iniciar()) << GetLastError();
  EXPECT_TRUE(servicio_->EsperarEstado(SERVICE_STOPPED, kArranqueMs));
  EXPECT_NE(Registro().find("servicio: no se pudo abrir la tubería " + Utf16ToUtf8(tuberia_)),
            std::string::npos)
      << Registro();
}

TEST_F(Servicio, AbreUnAgenteListoPorCadaSesionPedidaYConsumeLaPeticion) {
  CopiarPrograma(L"TaveloraAgente.exe", carpeta_ + L"\\agente");
  const std::wstring reanudar = carpeta_ + L"\\reanudar10.json";
  // The request may be there before the service starts (a restart) or come afterwards (the
  // installer writes it once the new service runs).
  for (const bool antesDeArrancar : {true, false}) {
    SCOPED_TRACE(antesDeArrancar ? "antes de arrancar" : "con el servicio en marcha");
    if (antesDeArrancar) EscribirArchivo(reanudar, Reanudar({Entrada(false, false)}));
    Arrancar();
    if (!antesDeArrancar) EscribirArchivo(reanudar, Reanudar({Entrada(false, false)}));
    // What the service did is in its log: a failure to open the agent names its error.
    EXPECT_TRUE(EsperarQue([&] { return HayAgenteListo(copiaAgente_); }, kAgenteListoMs))
        << Registro();
    EXPECT_TRUE(EsperarQue([&] { return !Existe(reanudar); }, 5000));
    EXPECT_EQ(AgentesDe(copiaAgente_).size(), 1u);
    EXPECT_NE(
        LeerSiExiste(carpeta_ + L"\\agente\\agente.log").find("iniciado --prueba-instalador10"),
        std::string::npos);
    // Wine runs the service in the user's session, where it starts the agent directly.
    EXPECT_TRUE(
        std::regex_search(Registro(), std::regex("servicio: agente abierto en la sesión " +
                                                 Utf16ToUtf8(DecimalText(SesionPropia())) +
                                                 R"( \(PID \d+\), la sesión del propio servicio)")))
        << Registro();
    CerrarAgentesDe(copiaAgente_);
    ASSERT_TRUE(servicio_->Detener());
  }
}

// Windows runs every service in session 0, so the service reaches a user's session only with
// that user's token (WTSQueryUserToken, then CreateProcessAsUserW), which only LocalSystem may
// ask for. With the session-0 stand-in loaded into its process, as the launcher's contexts load
// it, the service takes that path, and each refusal Windows gives is in its log.
TEST_F(Servicio, EnLaSesion0AbreCadaSesionConElTokenDeSuUsuarioYAnotaLasNegativas) {
  CopiarPrograma(L"TaveloraAgente.exe", carpeta_ + L"\\agente");
  const DWORD propia = SesionPropia();
  const std::string enPropia = "servicio: agente abierto en la sesión " +
                               Utf16ToUtf8(DecimalText(propia)) + R"( \(PID \d+\))";
  const std::string noEnPropia =
      "servicio: no se pudo abrir el agente en la sesión " + Utf16ToUtf8(DecimalText(propia));
  struct Caso {
    const wchar_t* cuenta;  // the account the service is set to run as; nullptr: LocalSystem
    std::vector<std::string> lineas;
    std::size_t agentes;
  } casos[] = {
      {nullptr,
       {enPropia + " con el token del usuario de la sesión",
        enPropia + " con el token del servicio",
        "servicio: no se pudo abrir el agente en la sesión " +
            Utf16ToUtf8(DecimalText(propia + 7)) +
            R"(, sin token del usuario de la sesión \(error 2\))"},
       2},
      // Another account lacks the privilege both ways need.
      {L".\\tecnico",
       {noEnPropia + R"(, sin token del usuario de la sesión \(error 1314\))",
        noEnPropia + R"(, sin token del servicio para ella \(error 1314\))"},
       0},
  };
  const std::wstring reanudar = carpeta_ + L"\\reanudar10.json";
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.cuenta == nullptr ? "LocalSystem" : "otra cuenta");
    DeleteFileW((carpeta_ + L"\\servicio.log").c_str());
    ASSERT_TRUE(ChangeServiceConfigW(servicio_->handle(), SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                     SERVICE_NO_CHANGE, nullptr, nullptr, nullptr, nullptr,
                                     caso.cuenta == nullptr ? L"LocalSystem" : caso.cuenta,
                                     caso.cuenta == nullptr ? nullptr : L"clave", nullptr))
        << GetLastError();
    Arrancar();
    UniqueHandle proceso(OpenProcess(
        PROCESS_CREATE_THREAD | PROCESS_VM_OPERATION | PROCESS_VM_WRITE | PROCESS_QUERY_INFORMATION,
        FALSE, servicio_->Estado().dwProcessId));
    ASSERT_TRUE(proceso) << GetLastError();
    const char* fallo = sustitutos::InyectarDll(
        proceso.get(), sustitutos::JuntoAEsteModulo(L"SustitutoServicioSesion0.dll"), 30000);
    ASSERT_EQ(fallo, nullptr) << fallo;
    EscribirArchivo(reanudar, Reanudar({EntradaEn(propia, false), EntradaEn(propia, true),
                                        EntradaEn(propia + 7, false)}));
    ASSERT_TRUE(EsperarQue([&] { return !Existe(reanudar); }, 5000));
    for (const std::string& linea : caso.lineas)
      EXPECT_TRUE(EsperarQue([&] { return std::regex_search(Registro(), std::regex(linea)); },
                             kAgenteListoMs))
          << linea << "\n"
          << Registro();
    EXPECT_TRUE(EsperarQue(
        [&] {
          std::size_t listos = 0;
          for (DWORD pid : AgentesDe(copiaAgente_))
            listos += LeerEstado(L"listo", pid) == Estado::encendido ? 1 : 0;
          return listos == caso.agentes;
        },
        kAgenteListoMs));
    EXPECT_EQ(AgentesDe(copiaAgente_).size(), caso.agentes);
    // Wine's own answers are never asked for: the service does not start an agent directly.
    EXPECT_EQ(Registro().find(", la sesión del propio servicio"), std::string::npos) << Registro();
    CerrarAgentesDe(copiaAgente_);
    ASSERT_TRUE(servicio_->Detener());
  }
}

TEST_F(Servicio, UnaPeticionNoValidaSeAnotaUnaVezYSeConserva) {
  CopiarPrograma(L"TaveloraAgente.exe", carpeta_ + L"\\agente");
  const std::wstring reanudar = carpeta_ + L"\\reanudar10.json";
  EscribirArchivo(reanudar, R"([{"sesion": 1, "estandar": false}])");
  Arrancar();
  ASSERT_TRUE(EsperarQue(
      [&] { return Registro().find("servicio: reanudar10.json no valido.") != std::string::npos; },
      5000));
  Sleep(kSinCambioMs);
  const std::string registro = Registro();
  EXPECT_EQ(registro.find("reanudar10.json no valido."),
            registro.rfind("reanudar10.json no valido."));
  EXPECT_TRUE(Existe(reanudar));
  EXPECT_TRUE(AgentesDe(copiaAgente_).empty());
}

TEST(ServicioInstalacionNormal, AbreElAgenteDeLaCarpetaSuperiorConElModoDeCadaSesion) {
  CarpetaTemporal instalacion;
  const std::wstring sufijo = SufijoAleatorio();
  CopiarPrograma(L"TaveloraNativoServicio.exe", instalacion / L"servicio");
  CopiarPrograma(L"TaveloraAgente.exe", instalacion / L"agente");
  const std::wstring copia = instalacion / L"agente\\TaveloraAgente.exe";
  EscribirArchivo(instalacion / L"reanudar10.json",
                  Reanudar({Entrada(false, false), Entrada(true, false), Entrada(false, true)}));
  {
    ServicioEnPrueba servicio(instalacion / L"servicio", L"TaveloraProductoPrueba-" + sufijo,
                              L"\\\\.\\pipe\\TaveloraNativo-uacPrueba-" + sufijo);
    ASSERT_TRUE(servicio.Iniciar());
    ASSERT_TRUE(servicio.EsperarEstado(SERVICE_RUNNING, kArranqueMs));
    EXPECT_TRUE(EsperarQue(
        [&] {
          const std::string registro = LeerSiExiste(instalacion / L"agente\\agente.log");
          return registro.find("iniciado --inicio-windows") != std::string::npos &&
                 registro.find("iniciado --cuenta-estandar") != std::string::npos &&
                 registro.find("iniciado --pre-inicio") != std::string::npos;
        },
        kAgenteListoMs))
        << LeerSiExiste(instalacion / L"agente\\agente.log");
    EXPECT_EQ(AgentesDe(copia).size(), 3u) << LeerSiExiste(instalacion / L"agente\\agente.log")
                                           << LeerSiExiste(instalacion / L"servicio\\servicio.log");
  }
  CerrarAgentesDe(copia);
}

TEST(ServicioComportamiento, CadaComportamientoDePruebaIncumpleSuParte) {
  struct Caso {
    const char* clave;
    bool porArgumento;
  } casos[] = {{"quedaIniciando", false}, {"quedaIniciando", true}, {"sinSalto", false},
               {"sinSalto", true},        {"noAbreAgentes", false}, {"noAbreAgentes", true}};
  for (const Caso& caso : casos) {
    const std::string clave = caso.clave;
    SCOPED_TRACE(clave + (caso.porArgumento ? " (argumento)" : " (archivo)"));
    InstalacionPrueba instalacion;
    const std::wstring carpeta = instalacion.carpeta();
    const std::wstring copia = carpeta + L"\\agente\\TaveloraAgente.exe";
    CopiarPrograma(L"TaveloraNativoServicio.exe", carpeta);
    CopiarPrograma(L"TaveloraAgente.exe", carpeta + L"\\agente");
    if (!caso.porArgumento)
      EscribirArchivo(carpeta + L"\\comportamiento.json", "{\"" + clave + "\": true}");
    EscribirArchivo(carpeta + L"\\reanudar10.json", Reanudar({Entrada(false, false)}));
    {
      ServicioEnPrueba servicio(
          carpeta, L"TaveloraNativoUacPrueba-" + instalacion.sufijo(),
          L"\\\\.\\pipe\\TaveloraNativo-uacPrueba-" + instalacion.sufijo(),
          caso.porArgumento ? L" --comportamiento " + Utf8ToUtf16(clave) : L"");
      ASSERT_TRUE(servicio.Iniciar());
      const bool seQueda = clave == "quedaIniciando";
      EXPECT_EQ(servicio.EsperarEstado(SERVICE_RUNNING, seQueda ? kSinCambioMs : kArranqueMs),
                !seQueda);
      if (seQueda) {
        EXPECT_EQ(servicio.Estado().dwCurrentState, static_cast<DWORD>(SERVICE_START_PENDING));
        continue;
      }
      SERVICE_STATUS estado{};
      ASSERT_TRUE(ControlService(servicio.handle(), 128, &estado));
      const bool salta = clave != "sinSalto";
      EXPECT_EQ(EsperarQue([&] { return Existe(carpeta + L"\\salto.txt"); },
                           salta ? 10000 : kSinCambioMs),
                salta);
      const bool abre = clave != "noAbreAgentes";
      EXPECT_EQ(
          EsperarQue([&] { return HayAgenteListo(copia); }, abre ? kAgenteListoMs : kSinCambioMs),
          abre);
      EXPECT_EQ(Existe(carpeta + L"\\reanudar10.json"), !abre);
    }
    CerrarAgentesDe(copia);
  }
}

TEST(ServicioFueraDelAdministrador, NoArrancaYDicePorQue) {
  CarpetaTemporal carpeta;
  CopiarPrograma(L"TaveloraNativoServicio.exe", carpeta.ruta());
  struct Caso {
    std::vector<std::wstring> argumentos;
    DWORD codigo;
    const char* motivo;
  } casos[] = {
      {{L"--nombre", L"x", L"--tuberia", L"\\\\.\\pipe\\x"},
       1,
       "servicio: solo arranca como servicio de Windows"},
      {{}, 2, "servicio: no arranca: Argumentos del servicio no validos."},
      {{L"--nombre", L"x"}, 2, "servicio: no arranca: Argumentos del servicio no validos."},
      {{L"--nombre", L"x", L"--nombre", L"y"},
       2,
       "servicio: no arranca: Argumentos del servicio no validos."},
      {{L"--nombre", L"", L"--tuberia", L"y"},
       2,
       "servicio: no arranca: Argumentos del servicio no validos."},
      {{L"--comportamiento", L"ocupado", L"--nombre", L"x", L"--tuberia", L"y"},
       2,
       "servicio: no arranca: Comportamiento desconocido: ocupado"},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.motivo);
    DeleteFileW((carpeta / L"servicio.log").c_str());
    // Through the launcher, whose stand-in refuses the dispatcher as Windows does for a process
    // its service manager did not start: Wine's would connect it to the pipe of any service
    // another test of the prefix is starting at that moment.
    std::vector<std::wstring> argumentos{L"--", carpeta / L"TaveloraNativoServicio.exe"};
    argumentos.insert(argumentos.end(), caso.argumentos.begin(), caso.argumentos.end());
    const Resultado resultado =
        Ejecutar(CarpetaDeLasPruebas() + L"\\LanzadorSustitutos.exe", argumentos, 20000);
    ASSERT_TRUE(resultado.terminado);
    EXPECT_EQ(resultado.codigo, caso.codigo);
    EXPECT_NE(LeerSiExiste(carpeta / L"servicio.log").find(caso.motivo), std::string::npos);
  }
}

}  // namespace
}  // namespace tavelora::pruebas
