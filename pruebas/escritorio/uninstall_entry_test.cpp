/*
 * Tests the Programs and Features entry: how its key path is named, which values are written with
 * which exact types and bytes, how a second write behaves, how removal and a repeated removal
 * behave, and which access rights and error messages key creation and value writes produce. Each
 * check reads HKEY_LOCAL_MACHINE directly through the 64-bit view and compares the raw type and
 * bytes against values built by Sz and Dword. The fixture deletes the entry after every test. Two
 * tests intercept RegCreateKeyExW and RegSetValueExW to see the requested rights and to force
 * failures.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "comun/install_options.h"
#include "escritorio/uninstall_entry.h"
#include "pruebas/apoyo/carpetas.h"
#include "pruebas/apoyo/intercepcion.h"
#include "pruebas/apoyo/mensajes.h"

namespace tavelora {
namespace {

using pruebas::InstalacionPrueba;
using pruebas::MessageOf;

// Ends with a backslash, so the entry's own name can be appended straight after it.
constexpr wchar_t kDesinstalar[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";

// Type and bytes are compared together, so a value with the right text but the wrong type still
// fails.
struct Valor {
  DWORD tipo = REG_NONE;
  std::vector<BYTE> bytes;
  bool operator==(const Valor&) const = default;
};

// One value of the key as the registry holds it, or type REG_NONE when it is not there.
Valor Leer(const std::wstring& clave, const wchar_t* nombre) {
  // Stays at REG_NONE when the key cannot be opened, so an absent key reads the same as an absent
  // value.
  Valor valor;
  HKEY abierta = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, clave.c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY,
                    &abierta) != ERROR_SUCCESS)
    return valor;
  // The first query passes no buffer and only learns the size; the second query fills a buffer of
  // exactly that size.
  DWORD tam = 0;
  if (RegQueryValueExW(abierta, nombre, nullptr, &valor.tipo, nullptr, &tam) == ERROR_SUCCESS) {
    valor.bytes.resize(tam);
    RegQueryValueExW(abierta, nombre, nullptr, &valor.tipo, valor.bytes.data(), &tam);
  } else {
    // Forced back to REG_NONE so a failed query reads as absent, whatever the query left in the
    // type.
    valor.tipo = REG_NONE;
  }
  RegCloseKey(abierta);
  return valor;
}

// A REG_SZ as Windows stores it: UTF-16 with its terminating NUL.
Valor Sz(const std::wstring& texto) {
  const BYTE* inicio = reinterpret_cast<const BYTE*>(texto.c_str());
  return {REG_SZ, std::vector<BYTE>(inicio, inicio + (texto.size() + 1) * sizeof(wchar_t))};
}

// Four bytes in machine order, which is how a REG_DWORD is stored and read back.
Valor Dword(DWORD numero) {
  const BYTE* inicio = reinterpret_cast<const BYTE*>(&numero);
  return {REG_DWORD, std::vector<BYTE>(inicio, inicio + sizeof numero)};
}

class EntradaDesinstalacion : public ::testing::Test {
 protected:
  // The result is ignored because some tests already removed the entry, and a second removal
  // reports not found.
  void TearDown() override { (void)RemoveUninstallEntry(ubicacion_); }

  InstalacionPrueba prueba_;
  // Built from prueba_'s folder, which works only because prueba_ is declared, and so constructed,
  // before this member.
  ServiceLocation ubicacion_ = ResolveServiceLocation(prueba_.carpeta());
  // Built here by hand rather than through UninstallKeyPath, so the tests check the path that code
  // produces.
  std::wstring clave_ = std::wstring(kDesinstalar) + L"TaveloraNativoPrueba-" + prueba_.sufijo();
};

// An empty folder gives the default entry name. A folder under the test root named with the suffix
// 0a1b2c3d gives TaveloraNativoPrueba-0a1b2c3d.
TEST(UninstallKeyPath, NamesTheDefaultAndTheTestEntries) {
  const ServiceLocation normal = ResolveServiceLocation(L"");
  EXPECT_EQ(UninstallKeyPath(normal),
            L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\TaveloraNativo");
  const ServiceLocation prueba = ResolveServiceLocation(std::wstring(pruebas::kRaizPruebas) +
                                                        L"\\TaveloraNativoUacPrueba-0a1b2c3d");
  EXPECT_EQ(UninstallKeyPath(prueba),
            L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"
            L"TaveloraNativoPrueba-0a1b2c3d");
}

TEST_F(EntradaDesinstalacion, WritesEveryValueWithItsTypeAndExactBytes) {
  WriteUninstallEntry(ubicacion_, L"2.0.0", 1);
  const std::wstring carpeta = prueba_.carpeta();
  // The installer path and the folder are both quoted, so the command survives spaces in the
  // folder.
  const std::wstring desinstalar = L"\"" + carpeta +
                                   L"\\TaveloraNativoInstalar.exe\" --desinstalar"
                                   L" --carpeta \"" +
                                   carpeta + L"\"";
  const struct {
    const wchar_t* nombre;
    Valor valor;
  } esperados[] = {
      {L"DisplayName", Sz(L"Tavelora")},
      {L"DisplayVersion", Sz(L"2.0.0")},
      {L"Publisher", Sz(L"Tavelora")},
      {L"DisplayIcon", Sz(carpeta + L"\\agente\\TaveloraAgente.exe,0")},
      {L"InstallLocation", Sz(carpeta)},
      {L"UninstallString", Sz(desinstalar)},
      {L"QuietUninstallString", Sz(desinstalar + L" --silencioso")},
      {L"EstimatedSize", Dword(1)},
      {L"NoModify", Dword(1)},
      {L"NoRepair", Dword(1)},
  };
  // Every expected value must exist with exactly this type and these bytes, including the
  // terminating NUL of each string.
  for (const auto& e : esperados)
    EXPECT_EQ(Leer(clave_, e.nombre), e.valor) << std::wstring(e.nombre).size();

  // Written again: one key, the second run's values, and a value of someone else untouched.
  HKEY abierta = nullptr;
  // Adds a value the writer does not own, to show that a rewrite updates its own values without
  // clearing the key.
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, clave_.c_str(), 0, KEY_SET_VALUE | KEY_WOW64_64KEY,
                          &abierta),
            ERROR_SUCCESS);
  const std::wstring ajeno = L"de otro";
  RegSetValueExW(abierta, L"Comments", 0, REG_SZ, reinterpret_cast<const BYTE*>(ajeno.c_str()),
                 static_cast<DWORD>((ajeno.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(abierta);
  // A new version and size 0 must replace the first run's values in place.
  WriteUninstallEntry(ubicacion_, L"2.0.0.1", 0);
  EXPECT_EQ(Leer(clave_, L"DisplayVersion"), Sz(L"2.0.0.1"));
  EXPECT_EQ(Leer(clave_, L"EstimatedSize"), Dword(0));
  EXPECT_EQ(Leer(clave_, L"Comments"), Sz(ajeno));
}

TEST_F(EntradaDesinstalacion, IsRemovedAndRemovingItAgainReportsItGone) {
  WriteUninstallEntry(ubicacion_, L"1.4.2", 7);
  EXPECT_EQ(RemoveUninstallEntry(ubicacion_), ERROR_SUCCESS);
  EXPECT_EQ(Leer(clave_, L"DisplayName").tipo, static_cast<DWORD>(REG_NONE));
  // The key is already gone, so the second removal must report ERROR_FILE_NOT_FOUND rather than
  // success.
  EXPECT_EQ(RemoveUninstallEntry(ubicacion_), ERROR_FILE_NOT_FOUND);
}

TEST_F(EntradaDesinstalacion, OpensTheSixtyFourBitViewAndReportsEachFailure) {
  // Static so the capture-free lambdas passed to INTERCEPTA can reach them.
  static REGSAM pedido;
  static decltype(&RegCreateKeyExW) crearOriginal;
  {
    auto crear = INTERCEPTA(
        RegCreateKeyExW,
        [](HKEY raiz, LPCWSTR clave, DWORD r, LPWSTR clase, DWORD opciones, REGSAM acceso,
           const LPSECURITY_ATTRIBUTES seguridad, PHKEY salida, LPDWORD disposicion) -> LSTATUS {
          pedido = acceso;
          return crearOriginal(raiz, clave, r, clase, opciones, acceso, seguridad, salida,
                               disposicion);
        });
    // Must be set before WriteUninstallEntry runs, since the replacement forwards every call
    // through it.
    crearOriginal = crear.original();
    WriteUninstallEntry(ubicacion_, L"1.0", 0);
    // The key must be created in the 64-bit view with only the right to set values.
    EXPECT_EQ(pedido, static_cast<REGSAM>(KEY_WOW64_64KEY | KEY_SET_VALUE));
  }
  // Removing the entry here means anything read at the end can only come from the failing write
  // below.
  ASSERT_EQ(RemoveUninstallEntry(ubicacion_), ERROR_SUCCESS);
  {
    // Every key creation fails, so the write must report its creation message.
    auto crear =
        INTERCEPTA(RegCreateKeyExW,
                   [](HKEY, LPCWSTR, DWORD, LPWSTR, DWORD, REGSAM, const LPSECURITY_ATTRIBUTES,
                      PHKEY, LPDWORD) -> LSTATUS { return ERROR_ACCESS_DENIED; });
    EXPECT_EQ(MessageOf([&] { WriteUninstallEntry(ubicacion_, L"1.0", 0); }),
              "No se pudo crear la entrada en Programas y características.");
  }
  {
    // The fourth value fails: the three before it stay, nothing after it is written.
    static int escritos;
    static decltype(&RegSetValueExW) escribirOriginal;
    // Reset because the static keeps its value across runs of the test.
    escritos = 0;
    auto escribir = INTERCEPTA(RegSetValueExW,
                               [](HKEY clave, LPCWSTR nombre, DWORD r, DWORD tipo,
                                  const BYTE* datos, DWORD tam) -> LSTATUS {
                                 if (++escritos == 4) return ERROR_ACCESS_DENIED;
                                 return escribirOriginal(clave, nombre, r, tipo, datos, tam);
                               });
    escribirOriginal = escribir.original();
    EXPECT_EQ(MessageOf([&] { WriteUninstallEntry(ubicacion_, L"1.0", 0); }),
              "No se pudo escribir la entrada de desinstalación.");
  }
  // The values show the write order: Publisher, written third, is present, while DisplayIcon, the
  // fourth, and NoRepair, the last, are absent.
  EXPECT_EQ(Leer(clave_, L"Publisher"), Sz(L"Tavelora"));
  EXPECT_EQ(Leer(clave_, L"DisplayIcon").tipo, static_cast<DWORD>(REG_NONE));
  EXPECT_EQ(Leer(clave_, L"NoRepair").tipo, static_cast<DWORD>(REG_NONE));
}

}  // namespace
}  // namespace tavelora
