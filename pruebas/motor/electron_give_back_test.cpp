// The boot give-back's copy of the installer is dropped once the pause is over. A scanner that
// holds the freshly written copy for a moment is waited out and logged; access denied (the copy
// may be the program that runs the give-back) is not waited for, and the copy waits for a later
// run.

#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "comun/install_options.h"
#include "motor/electron_give_back.h"
#include "pruebas/apoyo/carpetas.h"
#include "pruebas/apoyo/intercepcion.h"
#include "pruebas/apoyo/reloj_virtual.h"

namespace tavelora {
namespace {

using pruebas::CarpetaTemporal;

TEST(DropBootGiveBack, WaitsOutAScannerHoldingTheCopyButNotADeniedOne) {
  static int intentos;
  static int fallos;
  static DWORD error;
  static decltype(&DeleteFileW) borrarOriginal;
  auto borrar = INTERCEPTA(DeleteFileW, [](LPCWSTR ruta) -> BOOL {
    if (std::wstring(ruta).ends_with(L"\\TaveloraNativoDevolver.exe") && ++intentos <= fallos) {
      SetLastError(error);
      return FALSE;
    }
    return borrarOriginal(ruta);
  });
  borrarOriginal = borrar.original();
  struct Case {
    int fallos;
    DWORD error;
    bool queda;
    const char* linea;  // "" for none
  } cases[] = {
      {0, ERROR_SUCCESS, false, ""},
      {2, ERROR_SHARING_VIOLATION, false,
       "electron: archivo retenido por otro programa: TaveloraNativoDevolver.exe; hecho al "
       "intento 3."},
      {1, ERROR_ACCESS_DENIED, true, ""},
  };
  for (const Case& c : cases) {
    CarpetaTemporal carpeta;
    InstallerPaths paths;
    paths.dataFolder = carpeta / L"datos";
    ASSERT_TRUE(CreateDirectoryW(paths.dataFolder.c_str(), nullptr));
    const std::wstring copia = paths.dataFolder + L"\\TaveloraNativoDevolver.exe";
    pruebas::EscribirArchivo(copia, "MZ");
    pruebas::RelojVirtual reloj;
    intentos = 0;
    fallos = c.fallos;
    error = c.error;
    std::vector<std::string> lineas;
    DropBootGiveBack(paths, [&](const std::string& l) { lineas.push_back("electron: " + l); });
    EXPECT_EQ(pruebas::Existe(copia), c.queda) << c.fallos << " " << c.error;
    EXPECT_EQ(lineas, std::string(c.linea).empty() ? std::vector<std::string>{}
                                                   : std::vector<std::string>{c.linea})
        << c.fallos << " " << c.error;
    fallos = 0;
  }
}

}  // namespace
}  // namespace tavelora
