/*
 * Checks how service locations are validated, how firewall rule names are derived, and how service
 * paths are split, compared and normalised. The first test runs a table of locations through
 * CheckServiceLocation and compares the thrown message. Cases that must pass expect "(no
 * exception)". Other tests plant a folder redirection or hook SHGetFolderPathW to fail, and expect
 * a specific message from each.
 */
#include <gtest/gtest.h>

#include <windows.h>
#include <shlobj.h>

#include <string>

#include "base/text.h"
#include "comun/install_options.h"
#include "pruebas/apoyo/carpetas.h"
#include "pruebas/apoyo/intercepcion.h"
#include "pruebas/apoyo/mensajes.h"
#include "servicio/service_location.h"
#include "servicio/service_paths.h"

namespace tavelora::pruebas {
namespace {

// Only computed here, never used for a service: the default names belong to the prefix.
ServiceLocation PorDefecto() {
  return ResolveServiceLocation(L"");
}

TEST(UbicacionDelServicio, SoloLaPorDefectoOUnaDePruebaBienFormada) {
  const ServiceLocation defecto = PorDefecto();
  std::wstring mayusculas = defecto.serviceFolder;
  // An upper-cased copy of the default folder is expected to pass, so the folder comparison must
  // ignore case.
  for (wchar_t& c : mayusculas) c = static_cast<wchar_t>(towupper(c));
  // A test location passes only when its folder is this root plus exactly the service name, and
  // its pipe carries the same suffix as the name.
  const std::wstring raiz = L"C:\\TaveloraNativo\\pruebas-etapa8\\";
  const std::wstring prueba = L"TaveloraNativoUacPrueba-0123abcd";
  const std::wstring tuberia = L"\\\\.\\pipe\\TaveloraNativo-uacPrueba-0123abcd";
  struct Caso {
    ServiceLocation ubicacion;
    const char* mensaje;
  } casos[] = {
      {defecto, "(no exception)"},
      {{defecto.uacServiceName, defecto.uacPipeName, mayusculas}, "(no exception)"},
      {{defecto.uacServiceName, L"\\\\.\\pipe\\otra", defecto.serviceFolder},
       "Configuración de servicio nativo no valida."},
      {{defecto.uacServiceName, defecto.uacPipeName, L"C:\\Otra\\servicio"},
       "Configuración de servicio nativo no valida."},
      {{prueba, tuberia, raiz + prueba}, "(no exception)"},
      {{L"taveloraNativoUacPrueba-0123abcd", tuberia, raiz + L"taveloraNativoUacPrueba-0123abcd"},
       "Nombre de servicio ajeno a Tavelora nativo."},
      {{L"TaveloraNativoUacPrueba-" + std::wstring(97, L'a'),
        L"\\\\.\\pipe\\TaveloraNativo-uacPrueba-" + std::wstring(97, L'a'),
        raiz + L"TaveloraNativoUacPrueba-" + std::wstring(97, L'a')},
       "Nombre de servicio ajeno a Tavelora nativo."},
      {{L"TaveloraNativoUacPrueba-" + std::wstring(96, L'a'),
        L"\\\\.\\pipe\\TaveloraNativo-uacPrueba-" + std::wstring(96, L'a'),
        raiz + L"TaveloraNativoUacPrueba-" + std::wstring(96, L'a')},
       "(no exception)"},
      {{L"OtroServicio", tuberia, raiz + L"OtroServicio"},
       "Nombre de servicio ajeno a Tavelora nativo."},
      {{L"TaveloraNativoUacPrueba-", L"\\\\.\\pipe\\TaveloraNativo-uacPrueba-",
        raiz + L"TaveloraNativoUacPrueba-"},
       "Tubería de prueba no valida."},
      {{L"TaveloraNativoUacPrueba-01_23", L"\\\\.\\pipe\\TaveloraNativo-uacPrueba-01_23",
        raiz + L"TaveloraNativoUacPrueba-01_23"},
       "Tubería de prueba no valida."},
      {{prueba, L"\\\\.\\pipe\\TaveloraNativo-uacPrueba-otra", raiz + prueba},
       "Tubería de prueba no valida."},
      {{prueba, tuberia, raiz + L"TaveloraNativoUacPrueba-9999"}, "Carpeta de prueba no aislada."},
      {{prueba, tuberia, raiz + prueba + L"\\"}, "Carpeta de prueba no aislada."},
      {{prueba, tuberia, L""}, "Ruta del servicio no valida."},
  };
  // Rows cover the default, a case-changed default folder, and test names. The 96-character suffix
  // passes and 97 does not. The lower-case "t" and "OtroServicio" fail the name prefix. An empty
  // or underscored suffix fails the pipe check, and a mismatched or slash-terminated folder fails
  // isolation.
  for (const Caso& caso : casos) {
    // The trace names the row's three fields, so a failing comparison shows which case broke.
    SCOPED_TRACE(Utf16ToUtf8(caso.ubicacion.uacServiceName + L" | " + caso.ubicacion.uacPipeName +
                             L" | " + caso.ubicacion.serviceFolder));
    EXPECT_EQ(MessageOf([&] { CheckServiceLocation(caso.ubicacion); }), caso.mensaje);
  }
}

TEST(UbicacionDelServicio, UnEnlaceEnElCaminoSeRechaza) {
  InstalacionPrueba instalacion;
  CarpetaTemporal destino;
  const ServiceLocation ubicacion = ResolveServiceLocation(instalacion.carpeta());
  // The redirection is planted after the location is resolved, so the check must inspect the
  // folder on disk at check time rather than rely on the resolved strings.
  PlantarEnlaceCarpeta(instalacion.carpeta(), destino.ruta());
  EXPECT_EQ(MessageOf([&] { CheckServiceLocation(ubicacion); }),
            "La carpeta del servicio tiene una redirección.");
}

// Replaces SHGetFolderPathW so that no known folder can be looked up.
HRESULT WINAPI SinCarpetaConocida(HWND, int, HANDLE, DWORD, LPWSTR) {
  return E_FAIL;
}

TEST(UbicacionDelServicio, SinArchivosDeProgramaNiSiquieraUnaDePruebaPasa) {
  // A well-formed test location that passes in the table test; here it fails only because Program
  // Files cannot be found.
  const ServiceLocation prueba{
      L"TaveloraNativoUacPrueba-0123abcd", L"\\\\.\\pipe\\TaveloraNativo-uacPrueba-0123abcd",
      L"C:\\TaveloraNativo\\pruebas-etapa8\\TaveloraNativoUacPrueba-0123abcd"};
  // The interception is kept in a local so it stays in place while the check runs.
  auto carpeta = INTERCEPTA(SHGetFolderPathW, &SinCarpetaConocida);
  EXPECT_EQ(MessageOf([&] { CheckServiceLocation(prueba); }),
            "No se pudo localizar Archivos de programa.");
}

TEST(UbicacionDelServicio, ElNombreDeLaReglaDelCortafuegos) {
  EXPECT_EQ(FirewallRuleName(PorDefecto()), L"Tavelora nativo (copia protegida)");
  // Pipe and folder are empty here, so a test location's rule name comes from its service name
  // alone.
  EXPECT_EQ(FirewallRuleName({L"TaveloraNativoUacPrueba-0123abcd", L"", L""}),
            L"TaveloraNativoUacPrueba-0123abcd");
}

TEST(RutasDelServicio, CarpetaSuperiorYComparacion) {
  EXPECT_EQ(ParentFolderOf(L"C:\\a\\b.exe"), L"C:\\a");
  // Forward slashes are treated as separators too.
  EXPECT_EQ(ParentFolderOf(L"C:/a/b.exe"), L"C:/a");
  // With no separator, the input comes back unchanged.
  EXPECT_EQ(ParentFolderOf(L"b.exe"), L"b.exe");
  // Case and "." segments are both ignored when paths are compared.
  EXPECT_TRUE(SameServicePath(L"C:\\A\\.\\b.EXE", L"c:\\a\\B.exe"));
  EXPECT_FALSE(SameServicePath(L"C:\\a\\b.exe", L"C:\\a\\c.exe"));
  // The explicit length of 6 keeps the embedded NUL inside the string, and such a path is
  // rejected.
  EXPECT_EQ(MessageOf([] { (void)FullServicePath(std::wstring(L"C:\\a\0b", 6)); }),
            "Ruta del servicio no valida.");
  EXPECT_EQ(MessageOf([] { (void)FullServicePath(L"C:\\" + std::wstring(33000, L'a')); }),
            "Ruta del servicio demasiado larga.");
}

}  // namespace
}  // namespace tavelora::pruebas
