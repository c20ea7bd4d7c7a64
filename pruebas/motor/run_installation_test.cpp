// The engine's refusals before it changes anything, reached in-process: a package that lacks
// what an installation needs, and a copy of the agent opened from another folder.

#include <gtest/gtest.h>

#include <windows.h>
#include <objbase.h>

#include <string>
#include <vector>

#include "comun/install_options.h"
#include "motor/run_installation.h"
#include "paquete/package.h"
#include "pruebas/apoyo/carpetas.h"
#include "pruebas/apoyo/mensajes.h"
#include "pruebas/apoyo/producto.h"

namespace tavelora {
namespace {

using pruebas::MessageOf;

class Motor : public testing::Test {
 protected:
  void SetUp() override { (void)CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); }
  void TearDown() override { CoUninitialize(); }

  std::string Ejecutar(const InstallOptions& opciones, const PackageContents& paquete) {
    return MessageOf([&] {
      // Each case is refused before the installer's own file would be needed.
      RunInstallation(opciones, paquete, OwnExecutablePath(), nullptr,
                      [this](const std::string& linea) { lineas_.push_back(linea); });
    });
  }

  std::vector<std::string> lineas_;
};

PackageEntry Entrada(const wchar_t* nombre, std::size_t bytes) {
  return {nombre, std::vector<std::uint8_t>(bytes, 0x4d)};
}

// The three programs and the readme, then whatever extras a case adds.
PackageContents Paquete() {
  return {Entrada(L"TaveloraAgente.exe", 64), Entrada(L"TaveloraNativoServicio.exe", 64),
          Entrada(L"TaveloraNativoEscritorio.exe", 64), Entrada(L"LEEME.txt", 8)};
}

TEST_F(Motor, UnPaqueteIncompletoSeRechazaSinTocarNada) {
  struct Caso {
    const char* nombre;
    PackageContents paquete;
    const char* mensaje;
  };
  std::vector<Caso> casos;
  casos.push_back({"sin entradas", {}, "Falta el paquete del instalador."});
  PackageContents sinLeeme = Paquete();
  sinLeeme.pop_back();
  casos.push_back({"sin el léame", sinLeeme, "Falta el paquete del instalador."});
  PackageContents extraFuera = Paquete();
  extraFuera.push_back(Entrada(L"codigo-mpl\\..\\..\\fuera.txt", 4));
  casos.push_back({"un extra que sale de la carpeta", extraFuera,
                   "El paquete trae un archivo extra no admitido."});
  PackageContents servicioVacio = Paquete();
  servicioVacio[1].bytes.clear();
  casos.push_back({"el servicio vacío", servicioVacio, "Falta un ejecutable del paquete."});

  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.nombre);
    pruebas::InstalacionPrueba instalacion;
    InstallOptions opciones;
    opciones.silent = true;
    opciones.testFolder = instalacion.carpeta();
    lineas_.clear();
    EXPECT_EQ(Ejecutar(opciones, caso.paquete), caso.mensaje);
    EXPECT_TRUE(lineas_.empty());
    EXPECT_FALSE(pruebas::Existe(instalacion.carpeta() + L"\\paquete10"));
    EXPECT_FALSE(pruebas::Existe(instalacion.carpeta() + L"\\TaveloraNativoServicio.exe"));
  }
}

// A copy of the agent that a user opened from another folder (its window is there) stops an
// install of the real installation before the lock is taken; that copy keeps running.
TEST_F(Motor, UnaCopiaAbiertaDesdeOtraCarpetaDetieneLaInstalacion) {
  pruebas::CarpetaTemporal otra;
  pruebas::CopiarPrograma(L"TaveloraAgente.exe", otra.ruta());
  pruebas::AgenteEnPrueba agente(otra.ruta() + L"\\TaveloraAgente.exe", {});
  ASSERT_TRUE(agente.EsperarListo());
  ASSERT_NE(FindWindowW(L"TaveloraNativo.Agente", nullptr), nullptr);
  InstallOptions opciones;
  opciones.silent = true;
  EXPECT_EQ(Ejecutar(opciones, Paquete()),
            "Cierra con Salir la copia de Tavelora abierta desde otra carpeta y vuelve a "
            "instalar. El instalador conserva esa copia y su proceso.");
  EXPECT_TRUE(lineas_.empty());
  EXPECT_FALSE(agente.EsperarFin(0));
}

}  // namespace
}  // namespace tavelora
