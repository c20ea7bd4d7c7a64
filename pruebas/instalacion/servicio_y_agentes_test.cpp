// The real installer against a product that does not sit still: a desktop helper left running,
// agents that turn busy or will not go, a service manager that answers as Windows does while a
// service restarts or waits for its deletion. Runs follow each other on one installation, as an
// administrator's would: a failure, then the run that comes after it.

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pruebas/apoyo/carpetas.h"
#include "pruebas/apoyo/procesos.h"
#include "pruebas/apoyo/producto.h"
#include "pruebas/instalacion/apoyo_instalacion.h"
#include "pruebas/servicio/apoyo_servicio.h"

namespace tavelora::pruebas {
namespace {

constexpr char kSimulado[] =
    "Fallo de arranque simulado exclusivamente en la instalación temporal.";
constexpr wchar_t kClaveServicios[] = L"SYSTEM\\CurrentControlSet\\Services\\";

void ServicioEnMarchaConVersion(InstalacionReal& inst, const std::string& version) {
  EXPECT_EQ(EstadoDe(inst.servicio()), static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_EQ(VersionDe(inst.ruta(L"TaveloraNativoServicio.exe")), version);
  EXPECT_EQ(VersionDe(inst.ruta(L"TaveloraNativoEscritorio.exe")), version);
  EXPECT_EQ(VersionDe(inst.copia()), version);
}

// A ready agent of the copy other than the ones named runs.
bool OtroAgenteListo(const std::wstring& copia, const std::vector<DWORD>& conocidos) {
  return EsperarQue(
      [&] {
        for (DWORD pid : AgentesDe(copia))
          if (std::find(conocidos.begin(), conocidos.end(), pid) == conocidos.end() &&
              LeerEstado(L"listo", pid) == Estado::encendido)
            return true;
        return false;
      },
      10000);
}

// A desktop helper left open in a user's session no longer makes an update fail: neither the
// update whose rollback puts the old helper back, nor the one after it.
TEST(ProductoEnMarcha, UnAyudanteDeEscritorioAbiertoNoImpideActualizar) {
  InstalacionReal inst;
  ASSERT_EQ(inst.Ejecutar(Instalador::actual, {}).codigo, 0u);
  ProgramaEnMarcha ayudante(inst.ruta(L"TaveloraNativoEscritorio.exe"),
                            {L"--ventana", L"--segundos", L"300"});
  Sleep(500);
  ASSERT_TRUE(ayudante.Vivo());

  Corrida r = inst.Ejecutar(Instalador::siguiente, {L"--prueba-fallo-arranque"});
  EXPECT_EQ(r.codigo, 1u);
  ASSERT_FALSE(r.lineas.empty());
  EXPECT_EQ(r.lineas.back(), kSimulado);
  ServicioEnMarchaConVersion(inst, "0.19.67.0");
  EXPECT_TRUE(ayudante.Vivo());

  r = inst.Ejecutar(Instalador::siguiente, {L"--actualizar"});
  EXPECT_EQ(r.codigo, 0u);
  EXPECT_TRUE(Contiene(r.lineas, "actualización: puesta 0.19.68.0"));
  ServicioEnMarchaConVersion(inst, "0.19.68.0");
  EXPECT_TRUE(ayudante.Vivo());
}

// A run that stops while closing the agents leaves them as it found them: those already asked
// to close are started again, and 170 still means nothing changed.
TEST(ProductoEnMarcha, LosAgentesCerradosPorUnaCorridaQueNoSigueVuelvenAAbrirse) {
  InstalacionReal inst;
  ASSERT_EQ(inst.Ejecutar(Instalador::actual, {}).codigo, 0u);
  const std::vector<std::wstring> prueba = {L"--prueba-instalador10"};

  {
    // A forced uninstall skips the consent checks and meets the busy agent while closing.
    AgenteEnPrueba libre(inst.copia(), prueba);
    ASSERT_TRUE(libre.EsperarListo());
    AgenteEnPrueba ocupado(inst.copia(),
                           {L"--prueba-instalador10", L"--comportamiento", L"ocupado"});
    ASSERT_TRUE(ocupado.EsperarListo());
    const Corrida r = inst.Ejecutar(Instalador::actual, {L"--desinstalar", L"--forzar"});
    EXPECT_EQ(r.codigo, 170u);
    ASSERT_FALSE(r.lineas.empty());
    EXPECT_EQ(r.lineas.back(), "Hay alguien conectado o el agente no confirmó reposo.");
    EXPECT_TRUE(libre.EsperarFin(0));
    EXPECT_FALSE(ocupado.EsperarFin(0));
    EXPECT_TRUE(OtroAgenteListo(inst.copia(), {libre.pid(), ocupado.pid()}));
    ServicioEnMarchaConVersion(inst, "0.19.67.0");
    EXPECT_TRUE(ClaveExiste(inst.claveDesinstalar()));
  }
  CerrarAgentesDe(inst.copia());

  {
    // A reinstall whose termination of the agent that stayed fails: exit 1, nothing replaced,
    // the agent that left runs again.
    AgenteEnPrueba libre(inst.copia(), prueba);
    ASSERT_TRUE(libre.EsperarListo());
    AgenteEnPrueba terco(inst.copia(),
                         {L"--prueba-instalador10", L"--comportamiento", L"ignoraCerrar"});
    ASSERT_TRUE(terco.EsperarListo());
    const Corrida r = inst.Ejecutar(Instalador::siguiente, {},
                                    {{L"TerminateProcess", 1, L"5", L"", L"paso cerrar."}});
    EXPECT_EQ(r.codigo, 1u);
    ASSERT_FALSE(r.lineas.empty());
    EXPECT_EQ(r.lineas.back(), "No se pudo cerrar el PID de la copia instalada.");
    EXPECT_TRUE(libre.EsperarFin(0));
    EXPECT_FALSE(terco.EsperarFin(0));
    EXPECT_TRUE(OtroAgenteListo(inst.copia(), {libre.pid(), terco.pid()}));
    ServicioEnMarchaConVersion(inst, "0.19.67.0");
    TerminateProcess(terco.proceso(), 99);
  }

  // Once nobody holds it back, the next run goes through.
  CerrarAgentesDe(inst.copia());
  EXPECT_EQ(inst.Ejecutar(Instalador::siguiente, {}).codigo, 0u);
  ServicioEnMarchaConVersion(inst, "0.19.68.0");
}

// States Wine's service manager never shows, answered as Windows does by failing the call once:
// a service that its recovery actions are restarting refuses the stop (1061), one deleted while
// another program holds a handle cannot be changed (1072). Each is waited for, and the reinstall
// goes through. A reboot message and command someone set earlier are cleared.
TEST(ProductoEnMarcha, UnServicioQueSeReiniciaOQueEsperaSuBorradoSeEspera) {
  InstalacionReal inst;
  ASSERT_EQ(inst.Ejecutar(Instalador::actual, {}).codigo, 0u);
  const std::wstring clave = kClaveServicios + inst.servicio();
  const std::wstring mensaje = L"Se reiniciará el equipo";
  const std::wstring orden = L"C:\\otra\\orden.exe";
  ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, clave.c_str(), L"RebootMessage", REG_SZ,
                            mensaje.c_str(), static_cast<DWORD>((mensaje.size() + 1) * 2)),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, clave.c_str(), L"FailureCommand", REG_SZ,
                            orden.c_str(), static_cast<DWORD>((orden.size() + 1) * 2)),
            ERROR_SUCCESS);

  struct Caso {
    const char* nombre;
    FalloInyectado fallo;
  } casos[] = {
      {"parada rechazada mientras arranca", {L"ControlService", 1, L"1061", L"", L""}},
      {"marcado para borrarse", {L"ChangeServiceConfigW", 1, L"1072", L"", L""}},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.nombre);
    const Corrida r = inst.Ejecutar(Instalador::actual, {}, {caso.fallo});
    EXPECT_EQ(r.codigo, 0u);
    EXPECT_TRUE(Contiene(r.lineas, "actualización: puesta 0.19.67.0"));
    ServicioEnMarchaConVersion(inst, "0.19.67.0");
    EXPECT_FALSE(ValorRegistro(clave, L"RebootMessage").has_value());
    EXPECT_FALSE(ValorRegistro(clave, L"FailureCommand").has_value());
  }
}

// A service still marked for deletion that never goes (another program keeps its handle open):
// after the bounded wait the first install fails with a reason that says what blocks, and
// nothing of it stays.
TEST(ProductoEnMarcha, UnServicioQueNuncaTerminaDeBorrarseLoDiceYNoDejaNada) {
  InstalacionReal inst;
  const Corrida r =
      inst.Ejecutar(Instalador::actual, {}, {{L"CreateServiceW", 0, L"1072", L"", L""}});
  EXPECT_EQ(r.codigo, 1u);
  ASSERT_FALSE(r.lineas.empty());
  EXPECT_EQ(r.lineas.back(),
            "El servicio nativo anterior sigue marcado para borrarse: otro programa lo tiene "
            "abierto. Ciérralo y vuelve a instalar.");
  EXPECT_FALSE(Existe(inst.carpeta()));
  EXPECT_FALSE(LeerConfiguracion(inst.servicio()).has_value());
}

// Runs the installer while the new service stays starting: the service program is told so until
// it has said it once; the service the rollback puts back then starts normally.
Corrida ConElServicioNuevoArrancandoSinFin(InstalacionReal& inst, Instalador instalador) {
  const std::wstring comportamiento = inst.ruta(L"comportamiento.json");
  const std::wstring registroServicio = inst.ruta(L"servicio.log");
  const auto atascos = [&] {
    const std::vector<std::string> lineas = LineasDe(registroServicio);
    return std::count_if(lineas.begin(), lineas.end(), [](const std::string& linea) {
      return linea.find("se queda iniciando") != std::string::npos;
    });
  };
  const auto antes = atascos();
  CrearCarpeta(inst.carpeta());
  EscribirArchivo(comportamiento, R"({"quedaIniciando": true})");
  HANDLE proceso = inst.Lanzar(instalador, {});
  EXPECT_TRUE(EsperarQue([&] { return atascos() > antes; }, 120000));
  DeleteFileW(comportamiento.c_str());
  return inst.Esperar(proceso);
}

// A new service that never stops starting: the start fails after its bounded wait, and the
// rollback ends the hung process (the service's own program) and puts back what was there: the
// previous version running on an update, nothing on a first install. The run after it goes
// through.
TEST(ProductoEnMarcha, UnServicioNuevoQueNoTerminaDeArrancarSeTerminaYSeVuelveAtras) {
  {
    SCOPED_TRACE("primera instalación");
    InstalacionReal inst;
    const Corrida r = ConElServicioNuevoArrancandoSinFin(inst, Instalador::actual);
    EXPECT_EQ(r.codigo, 1u);
    ASSERT_FALSE(r.lineas.empty());
    EXPECT_EQ(r.lineas.back(), "El servicio nativo no quedó en marcha.");
    EXPECT_FALSE(Contiene(r.lineas, "actualización: vuelta atrás: no se pudo deshacer un paso"));
    EXPECT_FALSE(LeerConfiguracion(inst.servicio()).has_value());
    EXPECT_FALSE(ClaveExiste(inst.claveDesinstalar()));
    EXPECT_EQ(inst.Ejecutar(Instalador::actual, {}).codigo, 0u);
    ServicioEnMarchaConVersion(inst, "0.19.67.0");
  }
  {
    SCOPED_TRACE("actualización");
    InstalacionReal inst;
    ASSERT_EQ(inst.Ejecutar(Instalador::actual, {}).codigo, 0u);
    const Corrida r = ConElServicioNuevoArrancandoSinFin(inst, Instalador::siguiente);
    EXPECT_EQ(r.codigo, 1u);
    ASSERT_FALSE(r.lineas.empty());
    EXPECT_EQ(r.lineas.back(), "El servicio nativo no quedó en marcha.");
    ServicioEnMarchaConVersion(inst, "0.19.67.0");
    EXPECT_EQ(inst.Ejecutar(Instalador::siguiente, {}).codigo, 0u);
    ServicioEnMarchaConVersion(inst, "0.19.68.0");
  }
}

// Messages of the install and uninstall sequences, each reached the way an administrator would
// meet it, on one installation whose runs follow each other.
TEST(MensajesAlcanzados, LaIdentidadApartadaYLasPiezasQueNoSeDejanCambiar) {
  InstalacionReal inst;
  ASSERT_EQ(inst.Ejecutar(Instalador::actual, {}).codigo, 0u);
  const std::wstring apartada = inst.carpeta() + L"-identidad";
  CrearCarpeta(inst.ruta(L"datos8"));
  EscribirArchivo(inst.ruta(L"datos8\\identidad.json"), "{\"id\": \"111 222 333\"}");

  struct Paso {
    const char* nombre;
    std::vector<std::wstring> opciones;
    std::vector<FalloInyectado> fallos;
    DWORD codigo;
    std::string mensaje;  // the run's last line; empty for a run that succeeds
  } pasos[] = {
      // The second move after that line (the first replaces the agent's record whole) is the
      // installed installer's, refused for good: a refusal a held file would explain (5, 32)
      // is waited out instead.
      {"el desinstalador no se deja apartar",
       {},
       {{L"MoveFileExW", 2, L"19", L"", L"servicio de aviso de permisos puesto"}},
       1,
       "No se pudo renovar el desinstalador."},
      {"la entrada del registro no se deja quitar",
       {L"--desinstalar"},
       {{L"RegDeleteKeyExW", 1, L"5", L"5", L"desinstalación: paso servicio."}},
       1,
       "No se pudo quitar la entrada del registro."},
      {"la identidad no se deja apartar",
       {L"--desinstalar"},
       {{L"MoveFileExW", 1, L"5", L"", L"desinstalación: se conservan"}},
       1,
       "No se pudo conservar la identidad temporal."},
      {"se quita conservando la identidad", {L"--desinstalar"}, {}, 0, ""},
      {"la identidad apartada no se deja recuperar",
       {},
       {{L"MoveFileExW", 1, L"5", L"", L""}},
       1,
       "No se pudo recuperar la identidad temporal."},
  };
  for (const Paso& paso : pasos) {
    SCOPED_TRACE(paso.nombre);
    const Corrida r = inst.Ejecutar(Instalador::actual, paso.opciones, paso.fallos);
    EXPECT_EQ(r.codigo, paso.codigo);
    ASSERT_FALSE(r.lineas.empty());
    if (!paso.mensaje.empty()) {
      EXPECT_EQ(r.lineas.back(), paso.mensaje);
    }
  }
  // Nothing was lost on the way: the identity waits beside the folder.
  EXPECT_EQ(LeerArchivo(apartada + L"\\identidad.json"), "{\"id\": \"111 222 333\"}");

  // A data folder already in its place is never replaced by the one set aside.
  CrearCarpeta(inst.ruta(L"datos8"));
  Corrida r = inst.Ejecutar(Instalador::actual, {});
  EXPECT_EQ(r.codigo, 1u);
  ASSERT_FALSE(r.lineas.empty());
  EXPECT_EQ(r.lineas.back(), "Ya existe una identidad temporal; no se sustituye.");
  EXPECT_EQ(LeerArchivo(apartada + L"\\identidad.json"), "{\"id\": \"111 222 333\"}");

  // Once that folder is gone the identity comes back.
  BorrarArbol(inst.ruta(L"datos8"));
  r = inst.Ejecutar(Instalador::actual, {});
  EXPECT_EQ(r.codigo, 0u);
  EXPECT_EQ(LeerArchivo(inst.ruta(L"datos8\\identidad.json")), "{\"id\": \"111 222 333\"}");
}

TEST(MensajesAlcanzados, SinElevacionNoSeHaceNada) {
  InstalacionReal inst;
  const Corrida r =
      inst.Ejecutar(Instalador::actual, {}, {{L"GetTokenInformation", 1, L"5", L"", L""}});
  EXPECT_EQ(r.codigo, 1u);
  ASSERT_FALSE(r.lineas.empty());
  EXPECT_EQ(r.lineas.back(), "La instalación necesita permisos de administrador.");
  EXPECT_EQ(EstadoDe(inst.servicio()), 0u);
  EXPECT_FALSE(ClaveExiste(inst.claveDesinstalar()));
}

}  // namespace
}  // namespace tavelora::pruebas
