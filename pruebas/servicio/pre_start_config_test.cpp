/*
 * Tests PreparePreStartConfig on a fresh test installation. On a new machine it writes the default
 * pre-start file and asks for admin-only protection, first of its folder and then of the file. An
 * existing file is left byte for byte. Each failing system call (token, attributes, folder
 * creation), and a folder standing where the file should be, gives its own message and leaves no
 * file.
 */
#include <gtest/gtest.h>

#include <windows.h>
#include <shlobj.h>

#include <string>
#include <vector>

#include "base/security_descriptors.h"
#include "comun/install_options.h"
#include "pruebas/apoyo/carpetas.h"
#include "pruebas/apoyo/mensajes.h"
#include "pruebas/apoyo/producto.h"
#include "pruebas/archivos/seguridad_pedida.h"
#include "servicio/pre_start_config.h"

namespace tavelora::pruebas {
namespace {

class PreInicio : public testing::Test {
 protected:
  // Only the installation folder exists before each test; the pre-start folder is left for the
  // code under test to create.
  PreInicio() { CrearCarpeta(instalacion_.carpeta()); }
  InstalacionPrueba instalacion_;
  const InstallerPaths rutas_ = ResolveInstallerPaths(instalacion_.carpeta());
};

TEST_F(PreInicio, EnUnaMaquinaNuevaCreaCarpetaYArchivoSoloParaSistemaYAdministradores) {
  RegistroSeguridad seguridad;
  PreparePreStartConfig(rutas_);
  EXPECT_EQ(LeerArchivo(rutas_.preStartFile), "{\n  \"armadoHasta\": 0,\n  \"siempre\": true\n}");
  std::vector<std::pair<std::wstring, std::wstring>> pedidas;
  // Only requests that set an owner count as placing a protection; other security requests are
  // ignored.
  for (const SeguridadPedida& pedida : RegistroSeguridad::pedidas())
    if ((pedida.informacion & OWNER_SECURITY_INFORMATION) != 0)
      pedidas.emplace_back(pedida.ruta, pedida.sddl);
  EXPECT_EQ(pedidas,
            (std::vector<std::pair<std::wstring, std::wstring>>{
                {instalacion_.carpeta() + L"\\pre-inicio", SddlCanonico(kSddlFolderAdminsOnly)},
                {rutas_.preStartFile, SddlCanonico(kSddlFileAdminsOnly)}}));
}

TEST_F(PreInicio, UnArchivoExistenteNoSeToca) {
  CrearCarpeta(instalacion_.carpeta() + L"\\pre-inicio");
  // This content differs from the default in both values and key order, so any rewrite would show
  // in the comparison.
  EscribirArchivo(rutas_.preStartFile, "{\"siempre\": false, \"armadoHasta\": 17}");
  PreparePreStartConfig(rutas_);
  EXPECT_EQ(LeerArchivo(rutas_.preStartFile), "{\"siempre\": false, \"armadoHasta\": 17}");
}

BOOL WINAPI TokenNegado(HANDLE, DWORD, PHANDLE) {
  SetLastError(ERROR_ACCESS_DENIED);
  return FALSE;
}
DWORD WINAPI AtributosNegados(LPCWSTR) {
  SetLastError(ERROR_ACCESS_DENIED);
  return INVALID_FILE_ATTRIBUTES;
}
int WINAPI CarpetaNegada(HWND, LPCWSTR, const SECURITY_ATTRIBUTES*) {
  return ERROR_ACCESS_DENIED;
}

TEST_F(PreInicio, CadaFalloDiceSuMensajeYNoEscribeNada) {
  {
    // Failing OpenProcessToken makes the process look unelevated.
    auto token = INTERCEPTA(OpenProcessToken, &TokenNegado);
    EXPECT_EQ(MessageOf([&] { PreparePreStartConfig(rutas_); }),
              "La configuración inicial requiere el instalador elevado.");
  }
  {
    auto atributos = INTERCEPTA(GetFileAttributesW, &AtributosNegados);
    EXPECT_EQ(MessageOf([&] { PreparePreStartConfig(rutas_); }),
              "No se pudo comprobar la configuración de pre-inicio.");
  }
  {
    auto carpeta = INTERCEPTA(SHCreateDirectoryExW, &CarpetaNegada);
    EXPECT_EQ(MessageOf([&] { PreparePreStartConfig(rutas_); }),
              "No se pudo crear la carpeta protegida.");
  }
  // None of the three failures left a file behind.
  EXPECT_FALSE(Existe(rutas_.preStartFile));
  // A folder at the file's path must be refused rather than taken as an existing file.
  CrearCarpeta(rutas_.preStartFile);
  EXPECT_EQ(MessageOf([&] { PreparePreStartConfig(rutas_); }),
            "La configuración de pre-inicio debe ser un archivo.");
}

}  // namespace
}  // namespace tavelora::pruebas
