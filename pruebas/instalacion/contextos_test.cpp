// The real installer in ways Windows runs it and Wine does not, each given by the launcher's
// "--contexto": the same installation's life (first install, update with a running agent,
// uninstall) must come out as it does under Wine's own answers.

#include <gtest/gtest.h>
#include <objbase.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "arranque/autostart_task.h"
#include "pruebas/apoyo/procesos.h"
#include "pruebas/apoyo/producto.h"
#include "pruebas/instalacion/apoyo_instalacion.h"
#include "sustitutos/comun/sesiones.h"

namespace tavelora::pruebas {
namespace {

DWORD SesionPropia() {
  DWORD sesion = 0;
  ProcessIdToSessionId(GetCurrentProcessId(), &sesion);
  return sesion;
}

struct Caso {
  const wchar_t* contexto;
  // Whether the agents come back through the service's resume request.
  bool porElServicio;
  // Whether the installer runs as LocalSystem, which never logs on: its autostart task then
  // starts the agent at the logon of every member of the local Users group.
  bool comoSistema = false;
};

class Contextos : public ::testing::TestWithParam<Caso> {
 protected:
  void SetUp() override { (void)CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); }
  void TearDown() override { CoUninitialize(); }
  InstalacionReal inst;
};

TEST_P(Contextos, InstalaActualizaConElAgenteEnMarchaYQuita) {
  const Caso& caso = GetParam();
  inst.EnContexto(caso.contexto);
  {
    const Corrida r = inst.Ejecutar(Instalador::actual, {});
    ASSERT_EQ(r.codigo, 0u) << Relato(r);
  }
  const std::wstring tarea = LeerUtf16(inst.archivoTarea());
  EXPECT_EQ(
      tarea.find(L"<LogonTrigger><Enabled>true</Enabled></LogonTrigger>") != std::wstring::npos,
      caso.comoSistema);
  EXPECT_EQ(tarea.find(L"<GroupId>S-1-5-32-545</GroupId>") != std::wstring::npos, caso.comoSistema);
  EXPECT_EQ(tarea.find(L"<UserId>") == std::wstring::npos, caso.comoSistema);
  // The account's task is the signed-in person's (this test's own account, whom the session
  // names), whatever account the installer's token is.
  if (!caso.comoSistema) {
    EXPECT_NE(tarea.find(L"<UserId>" + CurrentUserSid() + L"</UserId>"), std::wstring::npos)
        << std::string(tarea.begin(), tarea.end());
  }
  // The group's one task must start an agent at every logon, not only while none runs.
  EXPECT_EQ(tarea.find(L"<MultipleInstancesPolicy>Parallel</MultipleInstancesPolicy>") !=
                std::wstring::npos,
            caso.comoSistema);
  AgenteEnPrueba agente(inst.copia(), {L"--prueba-instalador10"});
  ASSERT_TRUE(agente.EsperarListo());
  {
    const Corrida r = inst.Ejecutar(Instalador::siguiente, {L"--actualizar"});
    ASSERT_EQ(r.codigo, 0u) << Relato(r) << "\n"
                            << (Existe(inst.ruta(L"servicio.log"))
                                    ? LeerArchivo(inst.ruta(L"servicio.log"))
                                    : std::string())
                            << (Existe(inst.ruta(L"agente\\agente.log"))
                                    ? LeerArchivo(inst.ruta(L"agente\\agente.log"))
                                    : std::string());
    EXPECT_TRUE(Contiene(r.lineas, "actualización: puesta 0.19.68.0"));
    EXPECT_EQ(Contiene(r.lineas,
                       "instalación: se pide al servicio abrir las sesiones que estaban abiertas."),
              caso.porElServicio);
  }
  EXPECT_TRUE(agente.EsperarFin(0));
  if (caso.porElServicio) {
    // Windows runs the service in session 0: it reaches the user's session only with that
    // user's token, never by starting the agent beside itself as Wine's session would let it.
    const std::string servicio = LeerArchivo(inst.ruta(L"servicio.log"));
    EXPECT_TRUE(std::regex_search(
        servicio,
        std::regex("servicio: agente abierto en la sesión " + std::to_string(SesionPropia()) +
                   R"( \(PID \d+\) con el token del usuario de la sesión)")))
        << servicio;
    EXPECT_EQ(servicio.find(", la sesión del propio servicio"), std::string::npos) << servicio;
  }
  // The new agent of the installed copy runs and is ready.
  const std::vector<DWORD> nuevos = AgentesDe(inst.copia());
  ASSERT_EQ(nuevos.size(), 1u);
  EXPECT_NE(nuevos[0], agente.pid());
  EXPECT_TRUE(AgenteListo(inst.copia()));
  {
    const Corrida r = inst.Ejecutar(Instalador::siguiente, {L"--desinstalar"});
    ASSERT_EQ(r.codigo, 0u) << Relato(r);
  }
  EXPECT_FALSE(Existe(inst.carpeta()));
  EXPECT_TRUE(AgentesDe(inst.copia()).empty());
}

INSTANTIATE_TEST_SUITE_P(Windows, Contextos,
                         ::testing::Values(Caso{L"administrador-windows", false},
                                           Caso{L"administrador-sin-inicio-secundario", true},
                                           Caso{L"sistema-sesion-0", false, true},
                                           Caso{L"elevado-con-otra-cuenta", false}),
                         [](const ::testing::TestParamInfo<Caso>& parametro) {
                           std::string nombre;
                           for (const wchar_t* c = parametro.param.contexto; *c != L'\0'; ++c)
                             nombre += *c == L'-' ? '_' : static_cast<char>(*c);
                           return nombre;
                         });

// A scanner (antivirus, the search indexer, a backup agent) holds each program the installer has
// just written or renamed for a moment, without delete sharing: the parked moves and the
// deletions wait for it, bounded, and every run comes out as without the scanner.
TEST(ContextoEscaner, InstalaActualizaVuelveAtrasYQuitaConUnEscanerQueRetieneCadaPrograma) {
  (void)CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  {
    InstalacionReal inst;
    inst.EnContexto(L"escaner");
    const std::string retenido = "archivo retenido por otro programa: ";
    {
      const Corrida r = inst.Ejecutar(Instalador::actual, {});
      ASSERT_EQ(r.codigo, 0u) << Relato(r);
      // How many tries it took depends on the machine's pace; that it was waited for does not.
      EXPECT_TRUE(std::any_of(r.lineas.begin(), r.lineas.end(), [&](const std::string& linea) {
        return linea.starts_with("servicio de aviso de permisos: " + retenido +
                                 "TaveloraAgente.exe.nuevo; hecho al intento ");
      })) << "the scanner never held the fresh agent copy";
    }
    {
      const Corrida r = inst.Ejecutar(Instalador::siguiente, {L"--actualizar"});
      ASSERT_EQ(r.codigo, 0u) << Relato(r);
      EXPECT_TRUE(Contiene(r.lineas, "actualización: puesta 0.19.68.0"));
    }
    {
      // Held again by the rollback's redeploy of the previous programs.
      const Corrida r =
          inst.Ejecutar(Instalador::siguiente, {L"--actualizar", L"--prueba-fallo-arranque"});
      EXPECT_EQ(r.codigo, 1u);
      ASSERT_FALSE(r.lineas.empty());
      EXPECT_EQ(r.lineas.back(),
                "Fallo de arranque simulado exclusivamente en la instalación temporal.");
      EXPECT_TRUE(Contiene(r.lineas,
                           "actualización: vuelta atrás: Fallo de arranque simulado "
                           "exclusivamente en la instalación temporal."));
    }
    {
      const Corrida r = inst.Ejecutar(Instalador::siguiente, {L"--desinstalar"});
      ASSERT_EQ(r.codigo, 0u) << Relato(r);
    }
    EXPECT_FALSE(Existe(inst.carpeta()));
  }
  CoUninitialize();
}

// Two sessions with an agent each (fast user switching, a terminal server): after an update each
// session gets its own agent back, in that session. Wine has one session: the bench opens a
// second beside it. The installer, an administrator who can start no session itself, hands both
// to the service, which runs in session 0 and opens each with its user's token.
TEST(ContextoVariasSesiones, TrasActualizarCadaSesionRecuperaSuAgente) {
  (void)CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  {
    const DWORD propia = SesionPropia();
    const DWORD segunda = propia + 1;
    const sustitutos::SesionAbierta abierta(segunda);
    ASSERT_TRUE(abierta.abierta());
    InstalacionReal inst;
    inst.EnContextos({L"administrador-sin-inicio-secundario", L"varias-sesiones"});
    ASSERT_EQ(inst.Ejecutar(Instalador::actual, {}).codigo, 0u);
    AgenteEnPrueba primero(inst.copia(), {L"--prueba-instalador10"});
    AgenteEnPrueba otro(inst.copia(), {L"--prueba-instalador10"}, segunda);
    ASSERT_TRUE(primero.EsperarListo());
    ASSERT_TRUE(otro.EsperarListo());
    {
      const Corrida r = inst.Ejecutar(Instalador::siguiente, {L"--actualizar"});
      ASSERT_EQ(r.codigo, 0u) << Relato(r) << "\n"
                              << (Existe(inst.ruta(L"servicio.log"))
                                      ? LeerArchivo(inst.ruta(L"servicio.log"))
                                      : std::string());
      EXPECT_TRUE(Contiene(
          r.lineas, "instalación: se pide al servicio abrir las sesiones que estaban abiertas."));
    }
    EXPECT_TRUE(primero.EsperarFin(0));
    EXPECT_TRUE(otro.EsperarFin(0));
    const std::string servicio = LeerArchivo(inst.ruta(L"servicio.log"));
    for (const DWORD sesion : {propia, segunda})
      EXPECT_TRUE(std::regex_search(
          servicio, std::regex("servicio: agente abierto en la sesión " + std::to_string(sesion) +
                               R"( \(PID \d+\) con el token del usuario de la sesión)")))
          << sesion << "\n"
          << servicio;
    // Each new agent runs in the session its predecessor ran in, and is ready there.
    std::vector<DWORD> sesiones;
    for (const DWORD pid : AgentesDe(inst.copia())) {
      EXPECT_NE(pid, primero.pid());
      EXPECT_NE(pid, otro.pid());
      UniqueHandle proceso(OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid));
      ASSERT_TRUE(proceso);
      const std::optional<DWORD> sesion = sustitutos::SesionSegunElProceso(proceso.get());
      ASSERT_TRUE(sesion);
      sesiones.push_back(*sesion);
      EXPECT_EQ(LeerEstado(L"listo", pid), Estado::encendido);
    }
    std::sort(sesiones.begin(), sesiones.end());
    EXPECT_EQ(sesiones, (std::vector<DWORD>{propia, segunda}));
    ASSERT_EQ(inst.Ejecutar(Instalador::siguiente, {L"--desinstalar"}).codigo, 0u);
    EXPECT_TRUE(AgentesDe(inst.copia()).empty());
  }
  CoUninitialize();
}

// A tool that runs the Uninstall entry's command as LocalSystem, without "--silencioso": in
// session 0 nobody sees the question, so the run goes on as a silent one and says so.
TEST(ContextoSesion0, SinSilenciosoSigueComoSilenciosoYLoDice) {
  (void)CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  {
    InstalacionReal inst;
    inst.EnContexto(L"sistema-sesion-0");
    {
      const Corrida r = inst.Ejecutar(Instalador::actual, {});
      ASSERT_EQ(r.codigo, 0u) << Relato(r);
    }
    const Corrida r =
        inst.Esperar(inst.Lanzar(Instalador::actual, {L"--desinstalar"}, /*silenciosa=*/false));
    ASSERT_TRUE(r.terminada);
    EXPECT_EQ(r.codigo, 0u) << Relato(r);
    EXPECT_TRUE(Contiene(
        r.lineas,
        "desinstalación: en la sesión 0 nadie puede responder; sigue como con --silencioso."));
    EXPECT_FALSE(Existe(inst.carpeta()));
  }
  CoUninitialize();
}

// A deployment before anyone signed in: there is no installation account, the run says so and
// skips what needs one, and the agent still starts at every user's logon.
TEST(ContextoSesion0, SinNadieEnLaConsolaNoHayCuentaDeLaInstalacion) {
  (void)CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  {
    InstalacionReal inst;
    inst.EnContextos({L"sistema-sesion-0", L"nadie-en-la-consola"});
    const Corrida r = inst.Ejecutar(Instalador::actual, {});
    ASSERT_EQ(r.codigo, 0u) << Relato(r);
    EXPECT_TRUE(Contiene(r.lineas,
                         "instalación: sin cuenta de la instalación (nadie ha entrado en la "
                         "sesión); los pasos de una cuenta se saltan."));
    const std::wstring tarea = LeerUtf16(inst.archivoTarea());
    EXPECT_NE(tarea.find(L"<GroupId>S-1-5-32-545</GroupId>"), std::wstring::npos);
    EXPECT_NE(tarea.find(L"<MultipleInstancesPolicy>Parallel</MultipleInstancesPolicy>"),
              std::wstring::npos);
    ASSERT_EQ(inst.Ejecutar(Instalador::actual, {L"--desinstalar"}).codigo, 0u);
  }
  CoUninitialize();
}

}  // namespace
}  // namespace tavelora::pruebas
