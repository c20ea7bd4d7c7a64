#include <gtest/gtest.h>

#include <windows.h>
#include <tlhelp32.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "arranque/agent_scan.h"
#include "base/manejadores.h"
#include "base/text.h"
#include "pruebas/apoyo/carpetas.h"
#include "pruebas/apoyo/intercepcion.h"
#include "pruebas/apoyo/mensajes.h"
#include "pruebas/apoyo/producto.h"

namespace tavelora {
namespace {

using pruebas::AgenteEnPrueba;
using pruebas::MessageOf;

DWORD SesionPropia() {
  DWORD sesion = 0;
  ProcessIdToSessionId(GetCurrentProcessId(), &sesion);
  return sesion;
}

TEST(AgentState, IsReadFromTheAgentsNamedEventWithoutWaiting) {
  // No process has an id this large; the events are the test's own.
  const std::uint32_t pid = 4000000001u;
  EXPECT_EQ(AgentEventName(L"ocupado", 812), L"Global\\TaveloraNativo-ocupado10-812");
  EXPECT_EQ(AgentEventName(L"cerrar", pid), L"Global\\TaveloraNativo-cerrar10-4000000001");

  EXPECT_TRUE(ReadAgentState(L"listo", pid, true));
  EXPECT_FALSE(ReadAgentState(L"listo", pid, false));
  UniqueHandle apagado(CreateEventW(nullptr, TRUE, FALSE, AgentEventName(L"listo", pid).c_str()));
  UniqueHandle encendido(CreateEventW(nullptr, TRUE, TRUE, AgentEventName(L"visor", pid).c_str()));
  ASSERT_TRUE(apagado && encendido);
  EXPECT_FALSE(ReadAgentState(L"listo", pid, true));
  EXPECT_TRUE(ReadAgentState(L"visor", pid, false));
  EXPECT_TRUE(ReadAgentState(L"visor", pid, false));  // a look does not consume it
}

class Escaneo : public testing::Test {
 protected:
  void SetUp() override {
    pruebas::CopiarPrograma(L"TaveloraAgente.exe", instalacion_.carpeta() + L"\\agente");
    pruebas::CopiarPrograma(L"TaveloraAgente.exe", instalacion_.carpeta() + L"\\otra");
  }

  std::unique_ptr<AgenteEnPrueba> Arrancar(const std::wstring& copia,
                                           std::vector<std::wstring> argumentos) {
    auto agente = std::make_unique<AgenteEnPrueba>(copia, argumentos);
    // Up, whatever it says about being ready: its last event exists.
    EXPECT_TRUE(pruebas::EsperarQue(
        [&] { return pruebas::LeerEstado(L"cerrar", agente->pid()) != pruebas::Estado::falta; },
        10000));
    return agente;
  }

  pruebas::InstalacionPrueba instalacion_;
  const std::wstring copia_ = instalacion_.carpeta() + L"\\agente\\TaveloraAgente.exe";
  const std::wstring otra_ = instalacion_.carpeta() + L"\\otra\\TaveloraAgente.exe";
};

TEST_F(Escaneo, EncuentraLosAgentesDeLaCopiaConSusEstadosYPasaPorAltoLosDeOtraCarpeta) {
  struct Caso {
    std::vector<std::wstring> argumentos;
    bool ocupado, listo, visor;
  } casos[] = {
      {{L"--inicio-windows"}, false, true, false},
      {{L"--visor"}, false, true, true},
      {{L"--inicio-windows", L"--comportamiento", L"ocupado"}, true, true, false},
      // No busy state published at all counts as someone connected.
      {{L"--inicio-windows", L"--comportamiento", L"sinEventoOcupado"}, true, true, false},
      {{L"--inicio-windows", L"--comportamiento", L"nuncaListo"}, false, false, false},
  };
  std::map<DWORD, const Caso*> esperados;
  std::vector<std::unique_ptr<AgenteEnPrueba>> agentes;
  for (const Caso& caso : casos) {
    agentes.push_back(Arrancar(copia_, caso.argumentos));
    esperados[agentes.back()->pid()] = &caso;
  }
  // The same copy through another spelling of its path is still this installation.
  std::wstring mayusculas = copia_;
  for (wchar_t& c : mayusculas) c = static_cast<wchar_t>(towupper(c));
  agentes.push_back(Arrancar(mayusculas, {L"--inicio-windows"}));
  esperados[agentes.back()->pid()] = &casos[0];
  auto ajeno = Arrancar(otra_, {L"--inicio-windows", L"--comportamiento", L"ocupado"});
  // An agent makes its window between publishing its events and saying it is ready, which takes
  // a while on a loaded machine: what it says is read once it has said it.
  for (const auto& agente : agentes) {
    if (!esperados[agente->pid()]->listo) continue;
    EXPECT_TRUE(pruebas::EsperarQue(
        [&] { return pruebas::LeerEstado(L"listo", agente->pid()) == pruebas::Estado::encendido; },
        10000))
        << agente->pid();
  }

  const std::vector<AgentProcess> encontrados = ScanAgents(copia_);
  ASSERT_EQ(encontrados.size(), esperados.size());
  for (const AgentProcess& agente : encontrados) {
    ASSERT_TRUE(esperados.contains(agente.pid)) << agente.pid;
    const Caso& caso = *esperados[agente.pid];
    SCOPED_TRACE(Utf16ToUtf8(caso.argumentos.back()));
    EXPECT_EQ(agente.sessionId, SesionPropia());
    EXPECT_EQ(agente.busy, caso.ocupado);
    EXPECT_EQ(agente.ready, caso.listo);
    EXPECT_EQ(agente.viewer, caso.visor);
    // Every process is elevated under the test platform, and none runs as LocalSystem.
    EXPECT_FALSE(agente.standardAccount);
    EXPECT_FALSE(agente.preStart);
    EXPECT_EQ(GetProcessId(agente.process.get()), agente.pid);
  }
  ASSERT_EQ(ScanAgents(otra_).size(), 1u);
  EXPECT_EQ(ScanAgents(otra_)[0].pid, ajeno->pid());
}

// What an agent's token reports, changed after the real answer as a test wants.
struct TokenDelAgente {
  static inline bool sinElevar = false;
  static inline DWORD integridad = 0;  // 0: the real one
  static inline bool sistema = false;
  static inline decltype(&GetTokenInformation) original = nullptr;

  TokenDelAgente(bool sinElevar_, DWORD integridad_, bool sistema_) {
    sinElevar = sinElevar_;
    integridad = integridad_;
    sistema = sistema_;
    original = parche.original();
  }

  static BOOL WINAPI Leer(HANDLE token, TOKEN_INFORMATION_CLASS clase, LPVOID datos, DWORD largo,
                          PDWORD devuelto) {
    const BOOL hecho = original(token, clase, datos, largo, devuelto);
    if (!hecho) return hecho;
    if (clase == TokenElevation && sinElevar)
      static_cast<TOKEN_ELEVATION*>(datos)->TokenIsElevated = 0;
    if (clase == TokenIntegrityLevel && integridad != 0) {
      PSID sid = static_cast<TOKEN_MANDATORY_LABEL*>(datos)->Label.Sid;
      *GetSidSubAuthority(sid, *GetSidSubAuthorityCount(sid) - 1u) = integridad;
    }
    if (clase == TokenUser && sistema) {
      // S-1-5-18 is shorter than the user's own SID, so it fits where that one was.
      PSID sid = static_cast<TOKEN_USER*>(datos)->User.Sid;
      DWORD tamano = GetLengthSid(sid);
      CreateWellKnownSid(WinLocalSystemSid, nullptr, sid, &tamano);
    }
    return hecho;
  }

  pruebas::Intercepta<decltype(GetTokenInformation)> parche{"GetTokenInformation", &Leer};
};

TEST_F(Escaneo, LaCuentaEstandarYElPreInicioSalenDelTokenDelAgente) {
  auto agente = Arrancar(copia_, {L"--inicio-windows"});
  struct Caso {
    const char* nombre;
    bool sinElevar;
    DWORD integridad;
    bool sistema;
    bool estandar, preInicio;
  } casos[] = {
      {"elevado", false, 0, false, false, false},
      {"sin elevar, integridad alta", true, 0x3000, false, true, false},
      {"sin elevar, integridad de sistema", true, 0x4000, false, true, false},
      {"sin elevar, integridad media", true, 0x2000, false, false, false},
      {"elevado, como LocalSystem", false, 0, true, false, true},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.nombre);
    TokenDelAgente token(caso.sinElevar, caso.integridad, caso.sistema);
    const std::vector<AgentProcess> encontrados = ScanAgents(copia_);
    ASSERT_EQ(encontrados.size(), 1u);
    EXPECT_EQ(encontrados[0].standardAccount, caso.estandar);
    EXPECT_EQ(encontrados[0].preStart, caso.preInicio);
  }
}

struct Fallos {
  static inline DWORD errorApertura = 0;

  static HANDLE WINAPI SinInstantanea(DWORD, DWORD) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
  static BOOL WINAPI SinPrimera(HANDLE, LPPROCESSENTRY32W) {
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  static HANDLE WINAPI NoAbre(DWORD, BOOL, DWORD) {
    SetLastError(errorApertura);
    return nullptr;
  }
  static BOOL WINAPI SinSesion(DWORD, DWORD*) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  static BOOL WINAPI SinImagen(HANDLE, DWORD, LPWSTR, PDWORD) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  // A copy of the agent run from a network share.
  static BOOL WINAPI ImagenDeRed(HANDLE, DWORD, LPWSTR ruta, PDWORD largo) {
    const std::wstring red = L"\\\\servidor\\recurso\\TaveloraAgente.exe";
    if (*largo <= red.size()) return FALSE;
    std::copy(red.begin(), red.end(), ruta);
    ruta[red.size()] = L'\0';
    *largo = static_cast<DWORD>(red.size());
    return TRUE;
  }
};

TEST_F(Escaneo, LosFallosAlListarYAbrirLosProcesosTienenSusMensajes) {
  auto agente = Arrancar(copia_, {L"--inicio-windows"});
  enum class Fallo { instantanea, primera, denegado, terminado, sesion, imagen, red };
  struct Caso {
    Fallo fallo;
    const char* mensaje;
  } casos[] = {
      {Fallo::instantanea, "No se pudieron consultar los procesos."},
      {Fallo::primera, "No se pudieron enumerar los procesos."},
      {Fallo::denegado, "No se pudo comprobar la ruta de un agente. Se conserva."},
      // Any other failure to open it: it has ended since the list was taken.
      {Fallo::terminado, "(no exception)"},
      {Fallo::sesion, "No se pudo comprobar la sesión del agente."},
      // An image that cannot be read or is no local path is some other copy's.
      {Fallo::imagen, "(no exception)"},
      {Fallo::red, "(no exception)"},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.mensaje);
    std::optional<pruebas::Intercepta<decltype(CreateToolhelp32Snapshot)>> instantanea;
    std::optional<pruebas::Intercepta<decltype(Process32FirstW)>> primera;
    std::optional<pruebas::Intercepta<decltype(OpenProcess)>> abrir;
    std::optional<pruebas::Intercepta<decltype(ProcessIdToSessionId)>> sesion;
    std::optional<pruebas::Intercepta<decltype(QueryFullProcessImageNameW)>> imagen;
    switch (caso.fallo) {
      case Fallo::instantanea:
        instantanea.emplace("CreateToolhelp32Snapshot", &Fallos::SinInstantanea);
        break;
      case Fallo::primera:
        primera.emplace("Process32FirstW", &Fallos::SinPrimera);
        break;
      case Fallo::denegado:
      case Fallo::terminado:
        Fallos::errorApertura =
            caso.fallo == Fallo::denegado ? ERROR_ACCESS_DENIED : ERROR_INVALID_PARAMETER;
        abrir.emplace("OpenProcess", &Fallos::NoAbre);
        break;
      case Fallo::sesion:
        sesion.emplace("ProcessIdToSessionId", &Fallos::SinSesion);
        break;
      case Fallo::imagen:
        imagen.emplace("QueryFullProcessImageNameW", &Fallos::SinImagen);
        break;
      case Fallo::red:
        imagen.emplace("QueryFullProcessImageNameW", &Fallos::ImagenDeRed);
        break;
    }
    std::size_t encontrados = 99;
    EXPECT_EQ(MessageOf([&] { encontrados = ScanAgents(copia_).size(); }), caso.mensaje);
    if (std::string(caso.mensaje) == "(no exception)") {
      EXPECT_EQ(encontrados, 0u);
    }
  }
  EXPECT_EQ(ScanAgents(copia_).size(), 1u);
}

}  // namespace
}  // namespace tavelora
