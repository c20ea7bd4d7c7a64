// Runs, failures and restarts following each other on one test installation: whatever had to
// wait for a restart never takes a file a later run put in place, and nothing written after an
// uninstall keeps its folder alive. The restart is this installation's own (its agents and
// service end, its pending operations are carried out, its service starts again).

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "base/text.h"
#include "pruebas/apoyo/producto.h"
#include "pruebas/instalacion/apoyo_instalacion.h"
#include "pruebas/servicio/apoyo_servicio.h"

namespace tavelora::pruebas {
namespace {

// The program the Uninstall entry starts, read from its command.
std::wstring ProgramaDeLaEntrada(const InstalacionReal& inst) {
  const std::optional<std::wstring> orden =
      ValorRegistro(inst.claveDesinstalar(), L"UninstallString");
  if (!orden || orden->size() < 2 || orden->front() != L'"') return {};
  return orden->substr(1, orden->find(L'"', 1) - 1);
}

// What an administrator checks after the restart: one complete installation of this version,
// its service running from its folder and its Uninstall entry naming an existing program.
void InstalacionEntera(const InstalacionReal& inst) {
  EXPECT_EQ(EstadoDe(inst.servicio()), static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_EQ(VersionDe(inst.copia()), "0.19.67.0");
  EXPECT_EQ(VersionDe(inst.ruta(L"TaveloraNativoServicio.exe")), "0.19.67.0");
  EXPECT_NE(LeerArchivo(inst.ruta(L"agente.json"))
                .find("\"sha256\": \"" + Sha256ExecutableHex(inst.copia()) + "\""),
            std::string::npos);
  EXPECT_EQ(LeerArchivo(inst.ruta(L"TaveloraNativoInstalar.exe")),
            LeerArchivo(RutaInstalador(Instalador::actual)));
  const std::wstring programa = ProgramaDeLaEntrada(inst);
  EXPECT_EQ(programa, inst.ruta(L"TaveloraNativoInstalar.exe"));
  EXPECT_TRUE(Existe(programa));
}

// An uninstall started from the installed copy cannot delete that copy, which runs: it waits
// for the restart. A reinstall before the restart puts a new copy under the same name, and the
// restart must leave that one alone.
TEST(Reinicio, LaCopiaInstaladaQueEsperaNoSeLlevaLaNueva) {
  InstalacionReal inst;
  ASSERT_EQ(inst.Ejecutar(Instalador::actual, {}).codigo, 0u);
  const std::wstring instalada = inst.ruta(L"TaveloraNativoInstalar.exe");
  const Corrida quitar = inst.EjecutarPrograma(instalada, {L"--desinstalar"});
  ASSERT_EQ(quitar.codigo, 0u);
  const std::vector<std::wstring> pendientes = inst.Pendientes();
  EXPECT_FALSE(pendientes.empty());
  for (const std::wstring& ruta : pendientes) EXPECT_NE(ruta, instalada);
  // The log says what waits, how much and where; the exit code stays 0.
  ASSERT_FALSE(quitar.lineas.empty());
  EXPECT_EQ(quitar.lineas.back(),
            "desinstalación: " + std::to_string(pendientes.size()) + " elementos de " +
                Utf16ToUtf8(inst.carpeta()) +
                " esperan al próximo reinicio para quitarse; no hace falta reiniciar para "
                "seguir.");

  ASSERT_EQ(inst.Ejecutar(Instalador::actual, {}).codigo, 0u);
  inst.ReiniciarSimulado();
  InstalacionEntera(inst);
  EXPECT_TRUE(inst.Pendientes().empty());
}

// A wiping uninstall from the installed copy: the lines sent after the folder's deletion must
// not create the default log in it again, or the restart could not remove the folder.
TEST(Reinicio, TrasQuitarLaCarpetaNoSeEscribeEnElla) {
  InstalacionReal inst;
  ASSERT_EQ(inst.EjecutarPrograma(RutaInstalador(Instalador::actual), {}, {}, false).codigo, 0u);
  ASSERT_TRUE(Existe(inst.ruta(L"instalacion10.log")));
  const Corrida quitar =
      inst.EjecutarPrograma(inst.ruta(L"TaveloraNativoInstalar.exe"),
                            {L"--desinstalar", L"--borrar-identidad"}, {}, false);
  ASSERT_EQ(quitar.codigo, 0u);
  EXPECT_FALSE(Existe(inst.ruta(L"instalacion10.log")));
  inst.ReiniciarSimulado();
  EXPECT_FALSE(Existe(inst.carpeta()));
}

// A first installation that fails once its new agent runs: the rollback closes that agent
// before it removes anything, so nothing of it waits for the restart, and a retry before the
// restart survives the restart. A test installation never asks for the installer's own session,
// so the new agent comes from a remembered one: an agent of the copy runs while the copy itself
// has been moved away, which leaves the run a first installation that remembers that session.
TEST(Reinicio, LaPrimeraInstalacionFallidaNoDejaSuAgente) {
  InstalacionReal inst;
  CopiarPrograma(L"TaveloraAgente.exe", inst.ruta(L"agente"));
  {
    AgenteEnPrueba previo(inst.copia(), {L"--prueba-instalador10"});
    ASSERT_TRUE(previo.EsperarListo());
    ASSERT_TRUE(MoveFileExW(inst.copia().c_str(), (inst.copia() + L".fuera").c_str(), 0));
    // Still an agent of the copy: its session is remembered, and the run reaches its last step
    // only once a new agent of the new copy is ready there.
    ASSERT_FALSE(AgentesDe(inst.copia()).empty());
    const Corrida fallida =
        inst.Ejecutar(Instalador::actual, {},
                      {{L"GetFileAttributesW", 1, L"0", L"0x410", L"actualización: puesta"}});
    ASSERT_EQ(fallida.codigo, 1u);
    ASSERT_FALSE(fallida.lineas.empty());
    EXPECT_EQ(fallida.lineas.back(), "La ruta tiene una redirección.");
    EXPECT_TRUE(Contiene(fallida.lineas, "instalación: paso abrir."));
  }
  EXPECT_TRUE(AgentesDe(inst.copia()).empty());
  EXPECT_TRUE(inst.Pendientes().empty());
  EXPECT_FALSE(Existe(inst.carpeta()));

  ASSERT_EQ(inst.Ejecutar(Instalador::actual, {}).codigo, 0u);
  inst.ReiniciarSimulado();
  InstalacionEntera(inst);
}

// A staging folder that cannot be deleted at the end (a file locked for longer than a scanner's
// moment, which is waited out) does not turn a complete installation into a failure: it waits
// for the restart under names of its own, and the next run and the restart both go through.
TEST(Reinicio, LaCarpetaDePaqueteQueNoSeBorraEsperaAlReinicio) {
  InstalacionReal inst;
  // The first deletion after that line is the record of the change under way; the second is the
  // staging folder's first file.
  const Corrida r = inst.Ejecutar(Instalador::actual, {},
                                  {{L"DeleteFileW", 2, L"33", L"", L"actualización: puesta"}});
  EXPECT_EQ(r.codigo, 0u);
  ASSERT_FALSE(r.lineas.empty());
  const std::wstring paquete = inst.ruta(L"paquete10");
  EXPECT_EQ(r.lineas.back(), "instalación: 2 elementos de " + Utf16ToUtf8(paquete) +
                                 " esperan al próximo reinicio para quitarse; no hace falta "
                                 "reiniciar para seguir.");
  const std::vector<std::wstring> pendientes = inst.Pendientes();
  ASSERT_EQ(pendientes.size(), 2u);
  EXPECT_TRUE(pendientes[0].starts_with(paquete + L"\\")) << Utf16ToUtf8(pendientes[0]);
  EXPECT_NE(pendientes[0].find(L".quitar-"), std::wstring::npos) << Utf16ToUtf8(pendientes[0]);
  EXPECT_EQ(pendientes[1], paquete);
  InstalacionEntera(inst);

  // The next run finds the leftover and replaces it; the restart then has nothing of it to do.
  ASSERT_EQ(inst.Ejecutar(Instalador::actual, {}).codigo, 0u);
  EXPECT_FALSE(Existe(paquete));
  inst.ReiniciarSimulado();
  InstalacionEntera(inst);
  EXPECT_TRUE(inst.Pendientes().empty());
}

}  // namespace
}  // namespace tavelora::pruebas
