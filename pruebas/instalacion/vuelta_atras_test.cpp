// A failure at each step that changes the installed product, reached through an import of the
// real installer that fails (or a product program that misbehaves): the run ends with the
// failure's message, the log shows the rollback, and afterwards the previous version is installed
// and running again, or, after a failed first installation, nothing of it remains.

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/text.h"
#include "pruebas/apoyo/procesos.h"
#include "pruebas/apoyo/producto.h"
#include "pruebas/cortafuegos/apoyo_cortafuegos.h"
#include "pruebas/instalacion/apoyo_instalacion.h"
#include "pruebas/servicio/apoyo_servicio.h"

namespace tavelora::pruebas {
namespace {

constexpr char kPuesto[] = "servicio de aviso de permisos puesto";
constexpr char kLicencias[] = "instalación: licencias de terceros y código MPL junto al programa.";

struct Caso {
  const char* paso;
  std::vector<FalloInyectado> fallos;
  std::string mensaje;
  bool simulado = false;       // "--prueba-fallo-arranque" instead of an injected failure
  bool agenteNoListo = false;  // the new agent never reports itself ready
};

const std::vector<Caso>& Casos() {
  static const std::vector<Caso> casos = {
      {"21",
       {{L"CreateToolhelp32Snapshot", 1, L"5", L"-1", L"instalación: paso cerrar."}},
       "No se pudieron consultar los procesos."},
      {"23",
       {{L"StartServiceW", 1, L"5", L"", L"instalación: paso servicio."}},
       "No se pudo arrancar el servicio nativo."},
      {"24",
       {{L"CreateFileW", 1, L"5", L"-1", Utf8ToUtf16(kPuesto)}},
       "No se puede leer el ejecutable para SHA-256."},
      {"25",
       {{L"SetFilePointerEx", 1, L"5", L"", Utf8ToUtf16(kPuesto)}},
       "No se pudo copiar un archivo de instalación."},
      {"26",
       {{L"CreateFileW", 1, L"5", L"-1", L"instalación: paso accesos."}},
       "No se pudo guardar el archivo."},
      {"27",
       {{L"SHCreateDirectoryExW", 1, L"5", L"5", L"instalación: paso accesos."}},
       "No se pudo crear la carpeta protegida."},
      {"28",
       {{L"CoCreateInstance", 1, L"5", L"0x80070005", Utf8ToUtf16(kLicencias)}},
       "Windows no ha permitido cambiar la tarea. Abre Tavelora como administrador."},
      {"29",
       {{L"RegCreateKeyExW", 1, L"5", L"5", Utf8ToUtf16(kLicencias)}},
       "No se pudo crear la entrada en Programas y características."},
      {"30",
       {{L"CreateFileW", 1, L"5", L"-1", L" en el escritorio."}},
       "No se pudo guardar el archivo."},
      {"31", {}, "Fallo de arranque simulado exclusivamente en la instalación temporal.", true},
      {"32", {}, "El servicio o el agente nuevo no se registró en 60 s.", false, true},
      {"34",
       // With the version: the installed copy's own bytes, written at step 25, hold the bare text.
       {{L"GetFileAttributesW", 1, L"0", L"0x410", L"actualización: puesta 0.19.68.0"}},
       "La ruta tiene una redirección."},
  };
  return casos;
}

void PrintTo(const Caso& caso, std::ostream* salida) {
  *salida << "paso " << caso.paso;
}

std::string NombreDelCaso(const ::testing::TestParamInfo<Caso>& info) {
  return std::string("paso") + info.param.paso;
}

Corrida EjecutarCaso(InstalacionReal& inst, const Caso& caso) {
  std::vector<std::wstring> opciones;
  if (caso.simulado) opciones.push_back(L"--prueba-fallo-arranque");
  if (caso.agenteNoListo)
    EscribirArchivo(inst.ruta(L"agente\\comportamiento.json"), "{\"nuncaListo\": true}");
  Corrida r = inst.Ejecutar(Instalador::siguiente, opciones, caso.fallos);
  if (caso.agenteNoListo) DeleteFileW(inst.ruta(L"agente\\comportamiento.json").c_str());
  return r;
}

void FallaConSuMensaje(const Corrida& r, const Caso& caso) {
  EXPECT_EQ(r.codigo, 1u);
  ASSERT_FALSE(r.lineas.empty());
  EXPECT_EQ(r.lineas.back(), caso.mensaje);
  EXPECT_TRUE(Contiene(r.lineas, "actualización: vuelta atrás: " + caso.mensaje));
}

// Over an installation of this version with its agent running: each case starts from the
// installation the rollback of the case before left, which is itself what is checked.
class VueltaAtrasSobreInstalacion : public ::testing::TestWithParam<Caso> {
 protected:
  static void SetUpTestSuite() {
    inst_ = std::make_unique<InstalacionReal>();
    ASSERT_EQ(inst_->Ejecutar(Instalador::actual, {}).codigo, 0u);
    agente_ = std::make_unique<AgenteEnPrueba>(inst_->copia(),
                                               std::vector<std::wstring>{L"--prueba-instalador10"});
    ASSERT_TRUE(agente_->EsperarListo());
  }
  static void TearDownTestSuite() {
    agente_.reset();
    inst_.reset();
  }
  static inline std::unique_ptr<InstalacionReal> inst_;
  static inline std::unique_ptr<AgenteEnPrueba> agente_;
};

TEST_P(VueltaAtrasSobreInstalacion, VuelveLaVersionAnterior) {
  ASSERT_TRUE(inst_);
  InstalacionReal& inst = *inst_;
  const Caso& caso = GetParam();
  const std::wstring fallida = inst.ruta(L"actualizacion-fallida10.json");
  DeleteFileW(fallida.c_str());
  const std::vector<DWORD> agentes = AgentesDe(inst.copia());

  const Corrida r = EjecutarCaso(inst, caso);
  FallaConSuMensaje(r, caso);

  EXPECT_EQ(EstadoDe(inst.servicio()), static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_EQ(VersionDe(inst.ruta(L"TaveloraNativoServicio.exe")), "0.19.67.0");
  EXPECT_EQ(VersionDe(inst.copia()), "0.19.67.0");
  EXPECT_NE(LeerArchivo(inst.ruta(L"instalacion10.json")).find("\"version\": \"0.19.67.0\""),
            std::string::npos);
  EXPECT_EQ(ValorRegistro(inst.claveDesinstalar(), L"DisplayVersion"), L"0.19.67");
  EXPECT_EQ(LeerArchivo(inst.ruta(L"TaveloraNativoInstalar.exe")),
            LeerArchivo(RutaInstalador(Instalador::actual)));
  EXPECT_TRUE(EsperarQue([&] { return AgenteListo(inst.copia()); }, 10000));
  EXPECT_FALSE(Existe(inst.ruta(L"paquete10")));
  if (std::string(caso.paso) == "21") {
    // Nothing of the old version had been closed: it was left as it ran.
    EXPECT_EQ(AgentesDe(inst.copia()), agentes);
    EXPECT_FALSE(Existe(fallida));
    return;
  }
  EXPECT_EQ(LeerArchivo(fallida),
            "{\n  \"motivo\": \"" + caso.mensaje + "\",\n  \"version\": \"0.19.68.0\"\n}");
  EXPECT_TRUE(Contiene(LineasDe(inst.ruta(L"servicio.log")),
                       "actualización: vuelta atrás: " + caso.mensaje));
}

INSTANTIATE_TEST_SUITE_P(Pasos, VueltaAtrasSobreInstalacion, ::testing::ValuesIn(Casos()),
                         NombreDelCaso);

// A failed first installation leaves nothing of itself behind, its data folder included.
class VueltaAtrasPrimeraInstalacion : public ::testing::TestWithParam<Caso> {};

TEST_P(VueltaAtrasPrimeraInstalacion, NoQuedaNada) {
  InstalacionReal inst;
  const Corrida r = EjecutarCaso(inst, GetParam());
  FallaConSuMensaje(r, GetParam());
  if (std::string(GetParam().paso) == "21")
    // It failed before anything was installed: only the empty folders the run protected, the
    // test folder and its data folder, are there.
    EXPECT_EQ(HuellaArbol(inst.carpeta(), {}), std::vector<std::wstring>{L"datos8\\"});
  else
    EXPECT_FALSE(Existe(inst.carpeta()));
  EXPECT_EQ(EstadoDe(inst.servicio()), 0u);
  EXPECT_TRUE(Almacenadas(inst.servicio() + L" (UDP)").empty());
  EXPECT_TRUE(Almacenadas(inst.servicio() + L" (TCP)").empty());
  EXPECT_FALSE(Existe(inst.archivoTarea()));
  EXPECT_FALSE(ClaveExiste(inst.claveDesinstalar()));
  EXPECT_FALSE(ClaveExiste(inst.claveEventos()));
  EXPECT_FALSE(Existe(inst.carpeta() + L"-escritorio\\Tavelora.lnk"));
}

// Step 32 needs a remembered session, which a first installation of a test installation never
// has; the others fail the same way as over an installation.
std::vector<Caso> CasosDePrimeraInstalacion() {
  std::vector<Caso> casos;
  for (const Caso& caso : Casos())
    if (!caso.agenteNoListo) casos.push_back(caso);
  return casos;
}

INSTANTIATE_TEST_SUITE_P(Pasos, VueltaAtrasPrimeraInstalacion,
                         ::testing::ValuesIn(CasosDePrimeraInstalacion()), NombreDelCaso);

// When the previous version cannot be put back either (its service is tried twice), that is the
// run's message; the first failure stays in the log and in the failed-update record.
TEST(VueltaAtrasFallida, ElRedespliegueTambienFalla) {
  InstalacionReal inst;
  ASSERT_EQ(inst.Ejecutar(Instalador::actual, {}).codigo, 0u);
  const Corrida r =
      inst.Ejecutar(Instalador::siguiente, {L"--prueba-fallo-arranque"},
                    {{L"StartServiceW", 0, L"5", L"", L"actualización: vuelta atrás"}});
  EXPECT_EQ(r.codigo, 1u);
  const std::string simulado =
      "Fallo de arranque simulado exclusivamente en la instalación temporal.";
  EXPECT_TRUE(Contiene(r.lineas, "actualización: vuelta atrás: " + simulado));
  ASSERT_FALSE(r.lineas.empty());
  EXPECT_EQ(r.lineas.back(),
            "Falló también la vuelta atrás: No se pudo arrancar el servicio nativo.");
  EXPECT_EQ(LeerArchivo(inst.ruta(L"actualizacion-fallida10.json")),
            "{\n  \"motivo\": \"" + simulado + "\",\n  \"version\": \"0.19.68.0\"\n}");
  // The steps after the failed one still ran.
  EXPECT_TRUE(Contiene(r.lineas,
                       "actualización: vuelta atrás: no se pudo deshacer un paso: No se "
                       "pudo arrancar el servicio nativo."));
  EXPECT_NE(LeerArchivo(inst.ruta(L"instalacion10.json")).find("\"version\": \"0.19.67.0\""),
            std::string::npos);
  EXPECT_FALSE(Existe(inst.ruta(L"paquete10")));
}

// A redeploy that fails once half-way (here at its service's start) is tried again: the previous
// version runs, and the run's message is the update's own failure.
TEST(VueltaAtrasFallida, UnRedespliegueQueFallaUnaVezSeRepite) {
  InstalacionReal inst;
  ASSERT_EQ(inst.Ejecutar(Instalador::actual, {}).codigo, 0u);
  const Corrida r =
      inst.Ejecutar(Instalador::siguiente, {L"--prueba-fallo-arranque"},
                    {{L"StartServiceW", 1, L"5", L"", L"actualización: vuelta atrás"}});
  EXPECT_EQ(r.codigo, 1u);
  ASSERT_FALSE(r.lineas.empty());
  EXPECT_EQ(r.lineas.back(),
            "Fallo de arranque simulado exclusivamente en la instalación temporal.");
  EXPECT_TRUE(
      Contiene(r.lineas, "servicio de aviso de permisos: No se pudo arrancar el servicio nativo."));
  EXPECT_FALSE(Contiene(r.lineas,
                        "actualización: vuelta atrás: no se pudo deshacer un paso: No se pudo "
                        "arrancar el servicio nativo."));
  EXPECT_EQ(EstadoDe(inst.servicio()), static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_EQ(VersionDe(inst.ruta(L"TaveloraNativoServicio.exe")), "0.19.67.0");
  EXPECT_EQ(VersionDe(inst.copia()), "0.19.67.0");
}

// A step of the rollback that fails is logged and the others still run: the previous version is
// back and running, and the run's message names the rollback's first failure.
TEST(VueltaAtrasFallida, UnPasoQueFallaNoDetieneLosDemas) {
  InstalacionReal inst;
  ASSERT_EQ(inst.Ejecutar(Instalador::actual, {}).codigo, 0u);
  AgenteEnPrueba agente(inst.copia(), {L"--prueba-instalador10"});
  ASSERT_TRUE(agente.EsperarListo());
  // The first file the rollback writes is the failed-update record: the disk is full.
  const Corrida r =
      inst.Ejecutar(Instalador::siguiente, {L"--prueba-fallo-arranque"},
                    {{L"CreateFileW", 1, L"112", L"-1", L"actualización: vuelta atrás"}});
  EXPECT_EQ(r.codigo, 1u);
  ASSERT_FALSE(r.lineas.empty());
  EXPECT_EQ(r.lineas.back(), "Falló también la vuelta atrás: No se pudo guardar el archivo.");
  EXPECT_TRUE(
      Contiene(r.lineas,
               "actualización: vuelta atrás: no se pudo deshacer un paso: No se pudo guardar el "
               "archivo."));
  EXPECT_EQ(EstadoDe(inst.servicio()), static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_EQ(VersionDe(inst.ruta(L"TaveloraNativoServicio.exe")), "0.19.67.0");
  EXPECT_EQ(VersionDe(inst.copia()), "0.19.67.0");
  EXPECT_NE(LeerArchivo(inst.ruta(L"instalacion10.json")).find("\"version\": \"0.19.67.0\""),
            std::string::npos);
  EXPECT_EQ(ValorRegistro(inst.claveDesinstalar(), L"DisplayVersion"), L"0.19.67");
  EXPECT_TRUE(EsperarQue([&] { return AgenteListo(inst.copia()); }, 10000));
  EXPECT_FALSE(Existe(inst.ruta(L"paquete10")));
  // Written again at the end, when the disk had room.
  EXPECT_EQ(LeerArchivo(inst.ruta(L"actualizacion-fallida10.json")),
            "{\n  \"motivo\": \"Fallo de arranque simulado exclusivamente en la instalación "
            "temporal.\",\n  \"version\": \"0.19.68.0\"\n}");
}

// A reinstall started from the installed copy: the running program was never replaced, so the
// rollback leaves it where it is and carries on to the agent's record and the agents.
TEST(VueltaAtrasDesdeLaCopiaInstalada, NoSeCopiaSobreElProgramaQueCorre) {
  InstalacionReal inst;
  ASSERT_EQ(inst.Ejecutar(Instalador::actual, {}).codigo, 0u);
  AgenteEnPrueba agente(inst.copia(), {L"--prueba-instalador10"});
  ASSERT_TRUE(agente.EsperarListo());
  const std::wstring instalada = inst.ruta(L"TaveloraNativoInstalar.exe");
  const Corrida r = inst.EjecutarPrograma(instalada, {L"--prueba-fallo-arranque"});
  EXPECT_EQ(r.codigo, 1u);
  ASSERT_FALSE(r.lineas.empty());
  EXPECT_EQ(r.lineas.back(),
            "Fallo de arranque simulado exclusivamente en la instalación temporal.");
  std::string copia;
  for (char c : Utf16ToUtf8(inst.copia()))
    copia += c == '\\' ? std::string("\\\\") : std::string(1, c);
  EXPECT_NE(LeerArchivo(inst.ruta(L"agente.json")).find("\"ruta\": \"" + copia + "\""),
            std::string::npos)
      << LeerArchivo(inst.ruta(L"agente.json"));
  EXPECT_TRUE(EsperarQue([&] { return AgenteListo(inst.copia()); }, 10000));
  EXPECT_FALSE(Existe(inst.ruta(L"paquete10")));
  EXPECT_EQ(LeerArchivo(instalada), LeerArchivo(RutaInstalador(Instalador::actual)));
}

// The autostart task comes back as the previous installation had it, whichever way the failed
// reinstall had changed it.
TEST(VueltaAtrasTarea, LaTareaVuelveComoEstaba) {
  struct CasoTarea {
    std::vector<std::wstring> antes;
    std::vector<std::wstring> fallida;
    bool tarea;
  };
  const CasoTarea casos[] = {
      {{}, {L"--sin-inicio", L"--prueba-fallo-arranque"}, true},
      {{L"--sin-inicio"}, {L"--prueba-fallo-arranque"}, false},
  };
  for (const CasoTarea& caso : casos) {
    InstalacionReal inst;
    ASSERT_EQ(inst.Ejecutar(Instalador::actual, caso.antes).codigo, 0u);
    ASSERT_EQ(Existe(inst.archivoTarea()), caso.tarea);
    const std::string registro = LeerArchivo(inst.ruta(L"instalacion10.json"));
    EXPECT_EQ(inst.Ejecutar(Instalador::siguiente, caso.fallida).codigo, 1u);
    EXPECT_EQ(Existe(inst.archivoTarea()), caso.tarea) << "antes con tarea: " << caso.tarea;
    EXPECT_EQ(LeerArchivo(inst.ruta(L"instalacion10.json")), registro);
  }
}

}  // namespace
}  // namespace tavelora::pruebas
