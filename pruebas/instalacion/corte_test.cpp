// Runs ended without warning, as a power cut, a deployment tool's time-out or a forced end from
// the task manager ends them (no handler runs), followed by a retry: whatever the first run left
// behind, the next one finishes or undoes it and loses nothing.

#include <gtest/gtest.h>

#include <windows.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "pruebas/apoyo/carpetas.h"
#include "pruebas/apoyo/producto.h"
#include "pruebas/instalacion/apoyo_instalacion.h"
#include "pruebas/servicio/apoyo_servicio.h"

namespace tavelora::pruebas {
namespace {

// The run is ended on the n-th call of the import, counted from the first log line with `tras`.
FalloInyectado Corte(const wchar_t* funcion, unsigned n, const wchar_t* tras) {
  FalloInyectado corte;
  corte.funcion = funcion;
  corte.n = n;
  corte.tras = tras;
  corte.corte = true;
  return corte;
}

// A test install ended right after it took back the identity an uninstall had set aside, then a
// retry that fails (before anything is deployed): the removal of that failed first installation
// must keep the identity, as the same failing run without the earlier end does.
TEST(Corte, ElReintentoQueFallaConservaLaIdentidad) {
  InstalacionReal inst;
  ASSERT_EQ(inst.Ejecutar(Instalador::actual, {}).codigo, 0u);
  const std::string identidad = R"({"id": "123456789"})";
  EscribirArchivo(inst.ruta(L"datos8\\identidad.json"), identidad);
  ASSERT_EQ(inst.Ejecutar(Instalador::actual, {L"--desinstalar"}).codigo, 0u);
  const std::wstring apartada = inst.carpeta() + L"-identidad\\identidad.json";
  ASSERT_EQ(LeerArchivo(apartada), identidad);

  const Corrida cortada = inst.Ejecutar(Instalador::actual, {},
                                        {Corte(L"CreateFileW", 1, L"instalación: paso archivos.")});
  ASSERT_EQ(cortada.codigo, kCodigoCorte);
  ASSERT_EQ(LeerArchivo(inst.ruta(L"datos8\\identidad.json")), identidad);
  ASSERT_FALSE(Existe(inst.copia()));

  const Corrida fallida = inst.Ejecutar(Instalador::actual, {L"--prueba-fallo-arranque"});
  EXPECT_EQ(fallida.codigo, 1u);
  EXPECT_TRUE(Existe(apartada) || Existe(inst.ruta(L"datos8\\identidad.json")));

  ASSERT_EQ(inst.Ejecutar(Instalador::actual, {}).codigo, 0u);
  EXPECT_EQ(LeerArchivo(inst.ruta(L"datos8\\identidad.json")), identidad);
}

// An update ended while it writes the install record: the record stays whole (the old one), and
// the next update keeps the autostart task's name in it.
TEST(Corte, ElRegistroDeLaInstalacionNoQuedaAMedias) {
  InstalacionReal inst;
  ASSERT_EQ(inst.Ejecutar(Instalador::actual, {}).codigo, 0u);
  const nlohmann::json antes = nlohmann::json::parse(LeerArchivo(inst.ruta(L"instalacion10.json")));
  ASSERT_FALSE(antes.value("tarea", std::string()).empty());

  // The first write after the last line before the record is the record's.
  const Corrida cortada =
      inst.Ejecutar(Instalador::siguiente, {L"--actualizar"},
                    {Corte(L"WriteFile", 1,
                           L"instalación: licencias de terceros y código MPL junto al programa.")});
  ASSERT_EQ(cortada.codigo, kCodigoCorte);
  // The cut came while the record was being written: what it wrote lies beside the record.
  WIN32_FIND_DATAW hallado{};
  const HANDLE busqueda = FindFirstFileW(inst.ruta(L"instalacion10.json.*.tmp").c_str(), &hallado);
  EXPECT_NE(busqueda, INVALID_HANDLE_VALUE);
  if (busqueda != INVALID_HANDLE_VALUE) FindClose(busqueda);
  EXPECT_EQ(nlohmann::json::parse(LeerArchivo(inst.ruta(L"instalacion10.json")), nullptr, false),
            antes);

  ASSERT_EQ(inst.Ejecutar(Instalador::siguiente, {L"--actualizar"}).codigo, 0u);
  const nlohmann::json despues =
      nlohmann::json::parse(LeerArchivo(inst.ruta(L"instalacion10.json")), nullptr, false);
  EXPECT_EQ(despues.value("tarea", std::string()), antes.value("tarea", std::string()));
}

// An update ended once the new version was deployed, then the same update run again, failing on
// its own: its rollback must put back the version from before the first run, from the backup
// that run made, as the same failing update without the earlier end does; never the new version
// the ended run had put in place.
TEST(Corte, ElReintentoQueFallaTrasUnCorteVuelveALaVersionDeAntes) {
  InstalacionReal inst;
  ASSERT_EQ(inst.Ejecutar(Instalador::actual, {}).codigo, 0u);
  const Corrida cortada =
      inst.Ejecutar(Instalador::siguiente, {L"--actualizar"},
                    {Corte(L"CreateFileW", 1,
                           L"instalación: licencias de terceros y código MPL junto al programa.")});
  ASSERT_EQ(cortada.codigo, kCodigoCorte);
  ASSERT_EQ(VersionDe(inst.copia()), "0.19.68.0");
  EXPECT_TRUE(Existe(inst.ruta(L"cambio-en-curso10.json")));

  const Corrida fallida =
      inst.Ejecutar(Instalador::siguiente, {L"--actualizar", L"--prueba-fallo-arranque"});
  EXPECT_EQ(fallida.codigo, 1u);
  EXPECT_TRUE(Contiene(fallida.lineas,
                       "instalación: una ejecución anterior quedó a medias; se sigue con la copia "
                       "de la instalación de antes que guardó."));
  EXPECT_EQ(VersionDe(inst.copia()), "0.19.67.0");
  EXPECT_EQ(VersionDe(inst.ruta(L"TaveloraNativoServicio.exe")), "0.19.67.0");
  EXPECT_EQ(ValorRegistro(inst.claveDesinstalar(), L"DisplayVersion"), L"0.19.67");
  EXPECT_NE(LeerArchivo(inst.ruta(L"instalacion10.json")).find("\"version\": \"0.19.67.0\""),
            std::string::npos);
  EXPECT_FALSE(Existe(inst.ruta(L"cambio-en-curso10.json")));
  EXPECT_EQ(EstadoDe(inst.servicio()), static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_TRUE(LeerArchivo(inst.ruta(L"TaveloraNativoInstalar.exe")) ==
              LeerArchivo(RutaInstalador(Instalador::actual)))
      << "la copia instalada del instalador no es la de la versión de antes";

  // Done or undone, a run leaves no record of a change: the next update starts afresh.
  ASSERT_EQ(inst.Ejecutar(Instalador::siguiente, {L"--actualizar"}).codigo, 0u);
  EXPECT_EQ(VersionDe(inst.copia()), "0.19.68.0");
  EXPECT_FALSE(Existe(inst.ruta(L"cambio-en-curso10.json")));
}

}  // namespace
}  // namespace tavelora::pruebas
