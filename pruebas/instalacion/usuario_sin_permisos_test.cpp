// The real installer against a standard user of the same machine who tries to turn it against
// the machine: the program they download and run cannot be swapped while it runs, a lock name
// they take first is reported as theirs, and links they plant on a desktop lead nowhere.

#include <gtest/gtest.h>
#include <objbase.h>
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "archivos/trusted_items.h"
#include "base/manejadores.h"
#include "base/text.h"
#include "escritorio/shortcuts.h"
#include "motor/maintenance_lock.h"
#include "pruebas/apoyo/carpetas.h"
#include "pruebas/apoyo/procesos.h"
#include "pruebas/apoyo/producto.h"
#include "pruebas/instalacion/apoyo_instalacion.h"

namespace tavelora::pruebas {
namespace {

class UsuarioSinPermisos : public ::testing::Test {
 protected:
  void SetUp() override { (void)CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); }
  void TearDown() override { CoUninitialize(); }

  InstalacionReal inst;
};

// The user starts the installer from their download folder and, while it runs, tries to rename
// it and put another program at its name, or to write over it: whatever the Uninstall entry will
// start elevated later is the program that ran.
TEST_F(UsuarioSinPermisos, NoPuedeCambiarElInstaladorMientrasCorre) {
  ASSERT_EQ(inst.Ejecutar(Instalador::actual, {}).codigo, 0u);
  CarpetaTemporal descargas;
  const std::wstring descargado = descargas / L"TaveloraNativoInstalar.exe";
  const std::wstring ajeno = RutaInstalador(Instalador::mezclado);
  ASSERT_TRUE(CopyFileW(RutaInstalador(Instalador::actual).c_str(), descargado.c_str(), FALSE));

  // An agent that ignores the close request keeps the run at its close step for 10 s.
  EscribirArchivo(inst.ruta(L"agente\\comportamiento.json"), "{\"ignoraCerrar\": true}");
  AgenteEnPrueba terco(inst.copia(), {L"--prueba-instalador10"});
  ASSERT_TRUE(terco.EsperarListo());
  const std::size_t antes = LineasDe(inst.registro()).size();
  const HANDLE proceso = inst.LanzarDesde(descargado, {});
  ASSERT_NE(proceso, nullptr);
  ASSERT_TRUE(EsperarQue(
      [&] {
        const std::vector<std::string> lineas = LineasDe(inst.registro());
        return std::find(lineas.begin() + static_cast<std::ptrdiff_t>(antes), lineas.end(),
                         "instalación: paso cerrar.") != lineas.end();
      },
      30000));

  const bool renombrado = MoveFileExW(descargado.c_str(), (descargas / L"apartado.exe").c_str(), 0);
  const DWORD errorRenombrar = GetLastError();
  // Had the rename worked, the other program goes where the installer was.
  if (renombrado) CopyFileW(ajeno.c_str(), descargado.c_str(), FALSE);
  EXPECT_FALSE(renombrado);
  EXPECT_EQ(errorRenombrar, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_FALSE(CopyFileW(ajeno.c_str(), descargado.c_str(), FALSE));

  const Corrida r = inst.Esperar(proceso);
  DeleteFileW(inst.ruta(L"agente\\comportamiento.json").c_str());
  ASSERT_EQ(r.codigo, 0u) << Relato(r);
  EXPECT_EQ(LeerArchivo(inst.ruta(L"TaveloraNativoInstalar.exe")),
            LeerArchivo(RutaInstalador(Instalador::actual)));
  // Once the run is over, the file is the user's again.
  EXPECT_TRUE(MoveFileExW(descargado.c_str(), (descargas / L"apartado.exe").c_str(), 0));
}

// A lock name taken first: by a program without administrator rights, the run says so and
// ends with code 1; the installers' exclusion held by an administrator is another run (170).
// Either way nothing is installed. The agents' event of a finished run, which any user may open
// and keep, keeps no run out: the next ones install, update and uninstall.
TEST_F(UsuarioSinPermisos, UnCerrojoTomadoAntesSeExplicaSegunSuDuenoYUnEventoRetenidoNoEstorba) {
  struct Caso {
    const wchar_t* dueno;
    bool exclusion;  // the installers' exclusion, else the agents' event
    DWORD codigo;
    const char* mensaje;
  };
  const Caso casos[] = {
      {L"S-1-5-21-0-0-0-1000", false, 1,
       "El bloqueo de la instalación lo creó un programa sin permisos de administrador; no se "
       "instala ni se quita."},
      {L"S-1-5-21-0-0-0-1000", true, 1,
       "El bloqueo de la instalación lo creó un programa sin permisos de administrador; no se "
       "instala ni se quita."},
      {L"BA", true, 170, "Ya hay otra instalación en curso."},
  };
  const auto crear = [](const std::wstring& sddl, const std::wstring& nombre) {
    UniqueSecurityDescriptor descriptor;
    EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                     descriptor.put(), nullptr));
    SECURITY_ATTRIBUTES atributos{sizeof atributos, descriptor.get(), FALSE};
    return UniqueHandle(CreateEventW(&atributos, TRUE, TRUE, nombre.c_str()));
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(Utf16ToUtf8(caso.dueno) + (caso.exclusion ? " exclusión" : " evento"));
    const UniqueHandle tomado = crear(
        std::wstring(L"O:") + caso.dueno + L"D:P(A;;GA;;;WD)",
        caso.exclusion ? InstallerExclusionName(inst.copia()) : MaintenanceLockName(inst.copia()));
    ASSERT_TRUE(tomado);
    const Corrida r = inst.Ejecutar(Instalador::actual, {});
    EXPECT_EQ(r.codigo, caso.codigo);
    ASSERT_FALSE(r.lineas.empty());
    EXPECT_EQ(r.lineas.back(), caso.mensaje);
    EXPECT_FALSE(Existe(inst.carpeta()));
  }
  // A user's process keeps a finished run's event open (Users may open it for SYNCHRONIZE).
  const UniqueHandle retenido = crear(L"O:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x00100000;;;BU)",
                                      MaintenanceLockName(inst.copia()));
  ASSERT_TRUE(retenido);
  for (const std::vector<std::wstring>& opciones :
       {std::vector<std::wstring>{}, {L"--actualizar"}, {L"--desinstalar"}}) {
    const Corrida r = inst.Ejecutar(Instalador::actual, opciones);
    EXPECT_EQ(r.codigo, 0u) << Relato(r);
  }
  EXPECT_FALSE(Existe(inst.copia()));
}

// A hard link planted at the desktop shortcut's name before the install, and the desktop
// replaced by a link to another folder before the uninstall: the files behind them survive.
TEST_F(UsuarioSinPermisos, LosEnlacesDelEscritorioNoLlevanANingunaParte) {
  const std::wstring escritorio = inst.carpeta() + L"-escritorio";
  CarpetaTemporal ajena;
  EscribirArchivo(ajena / L"sistema.dat", "datos de otro programa");
  ASSERT_TRUE(CreateDirectoryW(escritorio.c_str(), nullptr));
  ASSERT_TRUE(CreateHardLinkW((escritorio + L"\\Tavelora.lnk").c_str(),
                              (ajena / L"sistema.dat").c_str(), nullptr));
  const Corrida instalada = inst.Ejecutar(Instalador::actual, {});
  ASSERT_EQ(instalada.codigo, 0u) << Relato(instalada);
  EXPECT_TRUE(Contiene(instalada.lineas, "instalación: acceso directo en el escritorio."));
  EXPECT_EQ(LeerArchivo(ajena / L"sistema.dat"), "datos de otro programa");
  EXPECT_TRUE(ShortcutPointsTo(escritorio + L"\\Tavelora.lnk", inst.copia()));

  CarpetaTemporal lejos;
  ASSERT_TRUE(CopyFileW((escritorio + L"\\Tavelora.lnk").c_str(), (lejos / L"Tavelora.lnk").c_str(),
                        FALSE));
  BorrarArbol(escritorio);
  PlantarEnlaceCarpeta(escritorio, lejos.ruta());
  const Corrida quitada = inst.Ejecutar(Instalador::actual, {L"--desinstalar"});
  ASSERT_EQ(quitada.codigo, 0u) << Relato(quitada);
  EXPECT_FALSE(Existe(inst.copia()));
  EXPECT_TRUE(ShortcutPointsTo(lejos / L"Tavelora.lnk", inst.copia()));
}

// The user makes the test folder first, puts a program of their own at the service program's
// name and keeps the folder open with every right its owner has but moving it, as before the
// run. Adopted and re-secured in place, the folder would stay open to that handle, through which
// the user would swap what the service starts as LocalSystem. The install leaves the user's
// folder aside, whole, and installs into a fresh one; the handle leads to the old folder only.
TEST_F(UsuarioSinPermisos, NoAdoptaUnaCarpetaDePruebaQueHizoYRetieneElUsuario) {
  CarpetaTemporal fuera;  // the user's own files, which must come through untouched
  EscribirArchivo(fuera / L"canario.txt", "del usuario");
  CrearCarpeta(inst.carpeta());
  EscribirArchivo(inst.ruta(L"TaveloraNativoServicio.exe"), "programa del usuario");
  AbrirATodos(inst.ruta(L"TaveloraNativoServicio.exe"));
  AbrirATodos(inst.carpeta());
  const std::wstring aparte = inst.carpeta() + L".no-fiable";
  const std::wstring informe = fuera / L"retenida.txt";
  std::uint64_t retenida = 0;
  {
    const ProgramaEnMarcha usuario(CarpetaDeLasPruebas() + L"\\retener_carpeta.exe",
                                   {inst.carpeta(), informe});
    ASSERT_TRUE(EsperarQue([&] { return Existe(informe); }, 30000));
    retenida = std::stoull(LeerArchivo(informe));
    ASSERT_EQ(retenida, IndiceDe(inst.carpeta()));

    const Corrida r = inst.Ejecutar(Instalador::actual, {});
    ASSERT_EQ(r.codigo, 0u) << Relato(r);
    EXPECT_TRUE(Contiene(r.lineas, "instalación: la carpeta " + Utf16ToUtf8(inst.carpeta()) +
                                       " no la protegió el instalador: se hace de nuevo con lo "
                                       "que es de fiar y la anterior queda como " +
                                       Utf16ToUtf8(aparte) + "."));
    // What the service starts, and the folder it lies in, are none the user's handle reaches.
    const std::optional<std::wstring> imagen =
        ValorRegistro(L"SYSTEM\\CurrentControlSet\\Services\\" + inst.servicio(), L"ImagePath");
    ASSERT_TRUE(imagen.has_value());
    const std::wstring programa = imagen->substr(1, imagen->find(L'"', 1) - 1);
    ASSERT_EQ(programa.rfind(inst.carpeta() + L"\\", 0), 0u) << Utf16ToUtf8(programa);
    EXPECT_NE(LeerArchivo(programa), "programa del usuario");
    EXPECT_NE(IndiceDe(programa.substr(0, programa.rfind(L'\\'))), retenida);
    EXPECT_NE(IndiceDe(inst.carpeta()), retenida);
    EXPECT_EQ(IndiceDe(aparte), retenida);
    EXPECT_TRUE(IsTrustedPath(inst.carpeta()));
  }
  EXPECT_EQ(LeerArchivo(aparte + L"\\TaveloraNativoServicio.exe"), "programa del usuario");
  EXPECT_EQ(LeerArchivo(fuera / L"canario.txt"), "del usuario");
  BorrarArbol(aparte);
}

}  // namespace
}  // namespace tavelora::pruebas
