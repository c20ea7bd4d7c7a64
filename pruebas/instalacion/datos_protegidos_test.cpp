// What a standard user can leave where the elevated installer will look: files planted in the
// data folder before it was protected, a set-aside identity replaced or redirected, a folder
// planted in the data folder to catch a deletion postponed to the restart. The real installer
// meets each as it would on a machine, and whatever lies outside its own folders survives.
//
// Wine keeps no owners (every file belongs to the user running it) but turns a DACL into Unix
// modes and back: a folder or file opened to everyone here reads back as writable by everyone,
// which is how a test shows the installer an item a user could change.

#include <gtest/gtest.h>
#include <objbase.h>
#include <sddl.h>

#include <string>
#include <vector>

#include "archivos/trusted_items.h"
#include "base/manejadores.h"
#include "base/text.h"
#include "pruebas/apoyo/carpetas.h"
#include "pruebas/apoyo/producto.h"
#include "pruebas/instalacion/apoyo_instalacion.h"

namespace tavelora::pruebas {
namespace {

void ProtegerComoElInstalador(const std::wstring& ruta) {
  UniqueSecurityDescriptor descriptor;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
      L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", SDDL_REVISION_1, descriptor.put(), nullptr));
  ASSERT_TRUE(SetFileSecurityW(ruta.c_str(), DACL_SECURITY_INFORMATION, descriptor.get()));
}

std::wstring RenombresPendientes() {
  constexpr wchar_t kClave[] = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager";
  DWORD bytes = 0;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kClave, L"PendingFileRenameOperations", RRF_RT_REG_MULTI_SZ,
                   nullptr, nullptr, &bytes) != ERROR_SUCCESS)
    return {};
  std::wstring valor(bytes / sizeof(wchar_t), L'\0');
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kClave, L"PendingFileRenameOperations", RRF_RT_REG_MULTI_SZ,
                   nullptr, valor.data(), &bytes) != ERROR_SUCCESS)
    return {};
  for (wchar_t& c : valor)
    if (c == L'\0') c = L'|';
  return valor;
}

class DatosProtegidos : public ::testing::Test {
 protected:
  void SetUp() override { (void)CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); }
  void TearDown() override { CoUninitialize(); }

  [[nodiscard]] std::wstring datos(const std::wstring& nombre = {}) const {
    return nombre.empty() ? inst.ruta(L"datos8") : inst.ruta(L"datos8\\" + nombre);
  }

  InstalacionReal inst;
};

// A password and a marker planted before the first install in a data folder users could write
// (the identity beside them is what the installer itself would have written): the folder is not
// re-secured in place, since whoever made it may hold a handle opened before. The install makes
// it anew, brings over what passes the trust check and leaves the rest, unread, in the old one.
TEST_F(DatosProtegidos, ApartaLoQuePlantoUnUsuarioYProtegeLasCarpetas) {
  CrearCarpeta(datos());
  EscribirArchivo(datos(L"acceso.json"), "{\"alg\":\"plantada\"}");
  EscribirArchivo(datos(L"migracion21.json"), "{\"id\":\"000000000\"}");
  EscribirArchivo(datos(L"identidad.json"), "{\"id\": \"123 456 789\"}");
  AbrirATodos(datos(L"acceso.json"));
  AbrirATodos(datos(L"migracion21.json"));
  AbrirATodos(datos());

  const Corrida r = inst.Ejecutar(Instalador::actual, {});
  ASSERT_EQ(r.codigo, 0u) << Relato(r);
  const std::wstring vieja = datos() + L".no-fiable";
  EXPECT_TRUE(EnOrden(
      r.lineas, {"instalación: la carpeta " + Utf16ToUtf8(datos()) +
                     " no la protegió el instalador: se hace de nuevo con lo que es de fiar y la "
                     "anterior queda como " +
                     Utf16ToUtf8(vieja) + ".",
                 "instalación: paso archivos."}));
  EXPECT_FALSE(Existe(datos(L"acceso.json")));
  EXPECT_FALSE(Existe(datos(L"migracion21.json")));
  EXPECT_EQ(LeerArchivo(vieja + L"\\acceso.json"), "{\"alg\":\"plantada\"}");
  EXPECT_EQ(LeerArchivo(vieja + L"\\migracion21.json"), "{\"id\":\"000000000\"}");
  EXPECT_EQ(LeerArchivo(datos(L"identidad.json")), "{\"id\": \"123 456 789\"}");
  EXPECT_FALSE(IsTrustedPath(vieja));
  for (const std::wstring& carpeta :
       {std::wstring(kRaizPruebas), std::wstring(L"C:\\TaveloraNativo"), datos(), inst.carpeta()})
    EXPECT_TRUE(IsTrustedPath(carpeta)) << RutaUnix(carpeta);

  // The fresh folder is the installer's: kept the next time, nothing more to set aside; what
  // was set aside stays as it is.
  const Corrida otra = inst.Ejecutar(Instalador::actual, {});
  ASSERT_EQ(otra.codigo, 0u) << Relato(otra);
  for (const std::string& linea : otra.lineas) {
    EXPECT_EQ(linea.find("se aparta"), std::string::npos) << linea;
    EXPECT_EQ(linea.find("se hace de nuevo"), std::string::npos) << linea;
  }
  EXPECT_EQ(LeerArchivo(vieja + L"\\acceso.json"), "{\"alg\":\"plantada\"}");
  EXPECT_EQ(LeerArchivo(datos(L"identidad.json")), "{\"id\": \"123 456 789\"}");
  BorrarArbol(vieja);
}

// The folder that holds every test installation, made writable by users: nothing of value can be
// in it, so the run refuses it as it is and installs nothing.
TEST_F(DatosProtegidos, NoUsaUnaRaizDePruebasQuePudoCambiarUnUsuario) {
  struct Restaurar {
    ~Restaurar() { ProtegerComoElInstalador(kRaizPruebas); }
  } restaurar;
  AbrirATodos(kRaizPruebas);
  const Corrida r = inst.Ejecutar(Instalador::actual, {});
  EXPECT_EQ(r.codigo, 1u);
  ASSERT_FALSE(r.lineas.empty());
  EXPECT_EQ(r.lineas.back(), "La carpeta pruebas-etapa8 ya existía y no es de fiar; no se usa.");
  EXPECT_FALSE(Existe(inst.carpeta()));
}

// The identity a test uninstall sets aside beside the test folder is taken back only while it is
// what the uninstall left: not through a link, not once someone else could change it.
TEST_F(DatosProtegidos, NoRecuperaUnaIdentidadApartadaRedirigidaNiAjena) {
  const std::wstring apartada = inst.carpeta() + L"-identidad";
  CarpetaTemporal fuera;
  EscribirArchivo(fuera / L"identidad.json", "{\"id\": \"fuera\"}");
  PlantarEnlaceCarpeta(apartada, fuera.ruta());
  {
    const Corrida r = inst.Ejecutar(Instalador::actual, {});
    EXPECT_EQ(r.codigo, 1u);
    ASSERT_FALSE(r.lineas.empty());
    EXPECT_EQ(r.lineas.back(), "La ruta tiene una redirección.");
    EXPECT_EQ(LeerArchivo(fuera / L"identidad.json"), "{\"id\": \"fuera\"}");
    EXPECT_FALSE(Existe(datos()));
  }
  BorrarArbol(apartada);
  ASSERT_EQ(LeerArchivo(fuera / L"identidad.json"), "{\"id\": \"fuera\"}");

  CrearCarpeta(apartada);
  EscribirArchivo(apartada + L"\\identidad.json", "{\"id\": \"apartada\"}");
  AbrirATodos(apartada);
  {
    const Corrida r = inst.Ejecutar(Instalador::actual, {});
    EXPECT_EQ(r.codigo, 1u);
    ASSERT_FALSE(r.lineas.empty());
    EXPECT_EQ(r.lineas.back(), "La identidad temporal apartada no es de fiar; no se recupera.");
    EXPECT_EQ(LeerArchivo(apartada + L"\\identidad.json"), "{\"id\": \"apartada\"}");
    EXPECT_FALSE(Existe(datos()));
  }

  // Protected again as the uninstall leaves it, the next run takes it back.
  ProtegerComoElInstalador(apartada);
  const Corrida r = inst.Ejecutar(Instalador::actual, {});
  ASSERT_EQ(r.codigo, 0u) << Relato(r);
  EXPECT_EQ(LeerArchivo(datos(L"identidad.json")), "{\"id\": \"apartada\"}");
  EXPECT_FALSE(Existe(apartada));
}

// A user who could put a folder in the data folder holds a file of it open, so that a wiping
// uninstall would leave it for the restart, where a link put in that folder's place would take the
// deletion elsewhere. The uninstall postpones nothing there and says so; once the file is let go,
// the next uninstall finishes.
TEST_F(DatosProtegidos, NoAplazaUnBorradoEnUnaCarpetaQuePudoCambiarUnUsuario) {
  ASSERT_EQ(inst.Ejecutar(Instalador::actual, {}).codigo, 0u);
  const std::wstring plantada = datos(L"plantada");
  CrearCarpeta(plantada);
  EscribirArchivo(plantada + L"\\retenido.dat", "r");
  AbrirATodos(plantada);
  {
    UniqueHandle retenido(CreateFileW((plantada + L"\\retenido.dat").c_str(), GENERIC_READ,
                                      FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(retenido);
    const Corrida r = inst.Ejecutar(Instalador::actual, {L"--desinstalar", L"--borrar-identidad"});
    EXPECT_EQ(r.codigo, 1u);
    ASSERT_FALSE(r.lineas.empty());
    EXPECT_EQ(r.lineas.back(), "No se pudo quitar el archivo ni aplazarlo.");
    EXPECT_EQ(RenombresPendientes().find(L"plantada"), std::wstring::npos);
    EXPECT_EQ(LeerArchivo(plantada + L"\\retenido.dat"), "r");
  }
  const Corrida r = inst.Ejecutar(Instalador::actual, {L"--desinstalar", L"--borrar-identidad"});
  ASSERT_EQ(r.codigo, 0u) << Relato(r);
  EXPECT_FALSE(Existe(inst.carpeta()));
  EXPECT_EQ(RenombresPendientes().find(inst.sufijo()), std::wstring::npos);
}

}  // namespace
}  // namespace tavelora::pruebas
