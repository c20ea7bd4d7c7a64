#include <gtest/gtest.h>

#include <windows.h>
#include <shlobj.h>

#include <string>
#include <vector>

#include "escritorio/account_data.h"
#include "pruebas/apoyo/carpetas.h"
#include "pruebas/apoyo/intercepcion.h"
#include "pruebas/escritorio/apoyo_escritorio.h"

namespace tavelora {
namespace {

using pruebas::CarpetasDelShell;
using pruebas::CarpetaTemporal;
using pruebas::EscribirArchivo;
using pruebas::Existe;

void CrearCarpetas(const std::wstring& ruta) {
  const int resultado = SHCreateDirectoryExW(nullptr, ruta.c_str(), nullptr);
  ASSERT_TRUE(resultado == ERROR_SUCCESS || resultado == ERROR_ALREADY_EXISTS);
}

// The machine's profile list, answered from a key of the test's own below HKCU.
class ListaDePerfiles {
 public:
  ListaDePerfiles() {
    raiz_ = L"Software\\TaveloraPruebas\\perfiles-" + pruebas::SufijoAleatorio(12);
    HKEY clave = nullptr;
    RegCreateKeyExW(HKEY_CURRENT_USER, raiz_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                    &clave, nullptr);
    RegCloseKey(clave);
    prueba = raiz_;
    accesoPedido = 0;
  }
  ~ListaDePerfiles() { RegDeleteTreeW(HKEY_CURRENT_USER, raiz_.c_str()); }
  ListaDePerfiles(const ListaDePerfiles&) = delete;
  ListaDePerfiles& operator=(const ListaDePerfiles&) = delete;

  void Perfil(const std::wstring& sid, DWORD tipo, const std::wstring& ruta) {
    HKEY clave = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, (raiz_ + L"\\" + sid).c_str(), 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &clave, nullptr),
              ERROR_SUCCESS);
    if (tipo == REG_DWORD) {
      const DWORD numero = 7;
      RegSetValueExW(clave, L"ProfileImagePath", 0, REG_DWORD,
                     reinterpret_cast<const BYTE*>(&numero), sizeof numero);
    } else if (tipo != REG_NONE) {
      RegSetValueExW(clave, L"ProfileImagePath", 0, tipo,
                     reinterpret_cast<const BYTE*>(ruta.c_str()),
                     static_cast<DWORD>((ruta.size() + 1) * sizeof(wchar_t)));
    }
    RegCloseKey(clave);
  }

  static LSTATUS WINAPI Abrir(HKEY raiz, LPCWSTR subclave, DWORD opciones, REGSAM acceso,
                              PHKEY salida) {
    if (raiz == HKEY_LOCAL_MACHINE && subclave != nullptr &&
        std::wstring(subclave) == L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList") {
      accesoPedido = acceso;
      if (falla) return ERROR_ACCESS_DENIED;
      return original(HKEY_CURRENT_USER, prueba.c_str(), opciones, KEY_READ, salida);
    }
    return original(raiz, subclave, opciones, acceso, salida);
  }

  static inline std::wstring prueba;
  static inline REGSAM accesoPedido = 0;
  static inline bool falla = false;
  static inline decltype(&RegOpenKeyExW) original = nullptr;

 private:
  std::wstring raiz_;
  pruebas::Intercepta<decltype(RegOpenKeyExW)> parche_{"RegOpenKeyExW", &Abrir};

 public:
  const bool listo_ = (original = parche_.original(), true);
};

TEST(AddFolderOnce, NormalizesAndKeepsEachFolderOnce) {
  std::vector<std::wstring> lista;
  AddFolderOnce(lista, L"C:\\Users\\ana\\AppData\\Local\\TaveloraNativo");
  AddFolderOnce(lista, L"c:\\users\\ANA\\AppData\\Local\\TaveloraNativo");
  AddFolderOnce(lista, L"C:\\Users\\x\\..\\luis\\AppData\\Local\\TaveloraNativo");
  AddFolderOnce(lista, L"\\\\servidor\\perfiles\\TaveloraNativo");
  AddFolderOnce(lista, L"");
  EXPECT_EQ(lista, (std::vector<std::wstring>{L"C:\\Users\\ana\\AppData\\Local\\TaveloraNativo",
                                              L"C:\\Users\\luis\\AppData\\Local\\TaveloraNativo"}));
}

TEST(AccountDataFolders, ListsTheRunningAccountFirstAndEveryUsableProfileOnce) {
  CarpetaTemporal raiz;
  ListaDePerfiles perfiles;
  CarpetasDelShell shell({{CSIDL_LOCAL_APPDATA, raiz / L"yo\\AppData\\Local"}});
  pruebas::PerfilPropio perfil(raiz / L"yo");
  SetEnvironmentVariableW(L"TAVELORA_PERFILES", raiz.ruta().c_str());
  const std::wstring sinUnidad = raiz.ruta().substr(2);  // after "C:"
  perfiles.Perfil(L"S-1-5-18", REG_EXPAND_SZ, raiz / L"sistema");
  perfiles.Perfil(L"S-1-5-19", REG_SZ, raiz / L"local");
  perfiles.Perfil(L"s-1-5-20", REG_SZ, raiz / L"red");
  perfiles.Perfil(L"S-1-5-21-1-1", REG_SZ, raiz / L"YO");
  perfiles.Perfil(L"S-1-5-21-1-2", REG_EXPAND_SZ, L"%TAVELORA_PERFILES%\\dos");
  perfiles.Perfil(L"S-1-5-21-1-2.bak", REG_SZ, raiz / L"dos");
  perfiles.Perfil(L"S-1-5-21-1-3", REG_NONE, L"");
  perfiles.Perfil(L"S-1-5-21-1-4", REG_DWORD, L"");
  perfiles.Perfil(L"S-1-5-21-1-5", REG_EXPAND_SZ, L"%SystemDrive%" + sinUnidad + L"\\tres");
  perfiles.Perfil(L"S-1-5-21-1-6", REG_SZ, std::wstring(300, L'x'));

  const std::wstring datos = L"\\AppData\\Local\\TaveloraNativo";
  EXPECT_EQ(AccountDataFolders(),
            (std::vector<std::wstring>{raiz / L"yo" + datos, raiz / L"dos" + datos,
                                       raiz / L"tres" + datos}));
  EXPECT_EQ(ListaDePerfiles::accesoPedido, static_cast<REGSAM>(KEY_READ | KEY_WOW64_64KEY));

  // An unreadable profile list leaves the running account alone; so does a missing one.
  ListaDePerfiles::falla = true;
  EXPECT_EQ(AccountDataFolders(), std::vector<std::wstring>{raiz / L"yo" + datos});
  ListaDePerfiles::falla = false;
  const std::vector<std::wstring> soloLaLista = {raiz / L"YO" + datos, raiz / L"dos" + datos,
                                                 raiz / L"tres" + datos};
  CarpetasDelShell::Quitar(CSIDL_LOCAL_APPDATA);
  EXPECT_EQ(AccountDataFolders(), soloLaLista);
  // The account's own setting pointing outside its profile, or no profile recorded for it:
  // only the machine's list counts.
  CarpetasDelShell::Poner(CSIDL_LOCAL_APPDATA, raiz / L"sistema\\Tareas");
  EXPECT_EQ(AccountDataFolders(), soloLaLista);
  CarpetasDelShell::Poner(CSIDL_LOCAL_APPDATA, raiz / L"yo\\AppData\\Local");
  pruebas::PerfilPropio::Poner(std::nullopt);
  EXPECT_EQ(AccountDataFolders(), soloLaLista);
  SetEnvironmentVariableW(L"TAVELORA_PERFILES", nullptr);
}

class DatosDeCuentas : public ::testing::Test {
 protected:
  std::string Limpiar(const std::vector<std::wstring>& carpetas) {
    std::vector<std::string> lineas;
    WipeAccountData(carpetas, [&](const std::string& l) { lineas.push_back(l); });
    EXPECT_EQ(lineas.size(), 1u);
    return lineas.empty() ? "" : lineas[0];
  }

  // An account folder with "visor" holding two files, "cuenta17.dat" and a file of its own.
  std::wstring Cuenta(const std::wstring& nombre) {
    const std::wstring carpeta = raiz_ / nombre + L"\\TaveloraNativo";
    CrearCarpetas(carpeta + L"\\visor");
    EscribirArchivo(carpeta + L"\\visor\\a.dat", "a");
    EscribirArchivo(carpeta + L"\\visor\\b.dat", "b");
    EscribirArchivo(carpeta + L"\\cuenta17.dat", "c");
    EscribirArchivo(carpeta + L"\\ajustes.json", "{}");
    return carpeta;
  }

  CarpetaTemporal raiz_;
};

TEST_F(DatosDeCuentas, ErasesTheTwoItemsOfEachAccountAndNothingElse) {
  const std::wstring ana = Cuenta(L"ana");
  const std::wstring vacia = raiz_ / L"vacia\\TaveloraNativo";
  CrearCarpetas(vacia);
  EXPECT_EQ(Limpiar({ana, raiz_ / L"no-existe\\TaveloraNativo", vacia}),
            "desinstalación: datos de 2 cuenta(s) de Windows: 4 borrado(s).");
  EXPECT_FALSE(Existe(ana + L"\\visor"));
  EXPECT_FALSE(Existe(ana + L"\\cuenta17.dat"));
  EXPECT_EQ(pruebas::LeerArchivo(ana + L"\\ajustes.json"), "{}");
  EXPECT_TRUE(Existe(vacia));

  EXPECT_EQ(Limpiar({}), "desinstalación: datos de 0 cuenta(s) de Windows: 0 borrado(s).");
  WipeAccountData({ana}, nullptr);
}

TEST_F(DatosDeCuentas, CountsWhatItCannotEraseAndGoesOn) {
  const std::wstring ana = Cuenta(L"ana");
  const std::wstring luis = Cuenta(L"luis");
  // Another program holds a file of ana's viewer open.
  const HANDLE abierto = CreateFileW((ana + L"\\visor\\a.dat").c_str(), GENERIC_READ, 0, nullptr,
                                     OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(abierto, INVALID_HANDLE_VALUE);
  const std::string linea = Limpiar({ana, luis});
  CloseHandle(abierto);
  EXPECT_EQ(linea,
            "desinstalación: datos de 2 cuenta(s) de Windows: 6 borrado(s), 2 no se "
            "pudieron borrar.");
  EXPECT_TRUE(Existe(ana + L"\\visor\\a.dat"));
  EXPECT_FALSE(Existe(ana + L"\\cuenta17.dat"));
  EXPECT_FALSE(Existe(luis + L"\\visor"));
}

TEST_F(DatosDeCuentas, NeverFollowsALinkPlantedInAnAccountsFolder) {
  // What the links point at: it must come out untouched.
  CarpetaTemporal fuera;
  CrearCarpetas(fuera / L"visor");
  EscribirArchivo(fuera / L"visor\\secreto.txt", "s");
  EscribirArchivo(fuera / L"cuenta17.dat", "c");
  const std::vector<std::wstring> antes = pruebas::ContenidoArbol(fuera.ruta());

  // One account's data folder is itself a link; another's "visor" is one.
  const std::wstring enlazada = raiz_ / L"mala\\TaveloraNativo";
  CrearCarpetas(raiz_ / L"mala");
  pruebas::PlantarEnlaceCarpeta(enlazada, fuera.ruta());
  const std::wstring ana = Cuenta(L"ana");
  pruebas::BorrarArbol(ana + L"\\visor");
  pruebas::PlantarEnlaceCarpeta(ana + L"\\visor", (fuera / L"visor"));

  const std::string linea = Limpiar({enlazada, ana});
  EXPECT_EQ(pruebas::ContenidoArbol(fuera.ruta()), antes);
  EXPECT_FALSE(Existe(ana + L"\\cuenta17.dat"));
  EXPECT_EQ(linea.rfind("desinstalación: datos de 2 cuenta(s) de Windows: ", 0), 0u) << linea;
  EXPECT_NE(linea.find(" no se pudieron borrar."), std::string::npos) << linea;
}

}  // namespace
}  // namespace tavelora
