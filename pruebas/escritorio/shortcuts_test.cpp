#include <gtest/gtest.h>

#include <windows.h>
#include <objidl.h>
#include <propsys.h>
#include <shlobj.h>
#include <shobjidl.h>
#include <wrl/client.h>

#include <algorithm>
#include <string>
#include <vector>

#include "comun/install_options.h"
#include "escritorio/shortcuts.h"
#include "pruebas/apoyo/carpetas.h"
#include "pruebas/apoyo/intercepcion.h"
#include "pruebas/apoyo/mensajes.h"
#include "pruebas/escritorio/apoyo_escritorio.h"

namespace tavelora {
namespace {

using Microsoft::WRL::ComPtr;
using pruebas::CarpetasDelShell;
using pruebas::CarpetaTemporal;
using pruebas::Existe;
using pruebas::MessageOf;

void CrearCarpeta(const std::wstring& ruta) {
  ASSERT_TRUE(CreateDirectoryW(ruta.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
}

// A shortcut written by the shell's own link object, as another program would leave it.
void Acceso(const std::wstring& lnk, const std::wstring& destino) {
  ComPtr<IShellLinkW> enlace;
  ComPtr<IPersistFile> archivo;
  ASSERT_EQ(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER,
                             IID_PPV_ARGS(enlace.GetAddressOf())),
            S_OK);
  // S_FALSE: the target does not exist, which the link keeps all the same.
  ASSERT_TRUE(SUCCEEDED(enlace->SetPath(destino.c_str())));
  ASSERT_EQ(enlace.As(&archivo), S_OK);
  ASSERT_EQ(archivo->Save(lnk.c_str(), TRUE), S_OK);
}

struct Leido {
  std::wstring destino;
  std::wstring carpeta;
  std::wstring descripcion;
  std::wstring icono;
  int indice = -1;
};

Leido Leer(const std::wstring& lnk) {
  Leido leido;
  ComPtr<IShellLinkW> enlace;
  ComPtr<IPersistFile> archivo;
  if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER,
                              IID_PPV_ARGS(enlace.GetAddressOf()))) ||
      FAILED(enlace.As(&archivo)) || FAILED(archivo->Load(lnk.c_str(), STGM_READ)))
    return leido;
  wchar_t texto[1040] = {};
  if (enlace->GetPath(texto, 1040, nullptr, SLGP_RAWPATH) == S_OK) leido.destino = texto;
  texto[0] = L'\0';
  if (enlace->GetWorkingDirectory(texto, 1040) == S_OK) leido.carpeta = texto;
  texto[0] = L'\0';
  if (enlace->GetDescription(texto, 1040) == S_OK) leido.descripcion = texto;
  texto[0] = L'\0';
  if (enlace->GetIconLocation(texto, 1040, &leido.indice) == S_OK) leido.icono = texto;
  return leido;
}

// An installation that is not a test one, in a throw-away folder.
ServiceLocation Normal(const CarpetaTemporal& raiz) {
  return {L"TaveloraNativoUac", L"\\\\.\\pipe\\TaveloraNativo-uac",
          raiz / L"TaveloraNativo\\servicio"};
}

class Accesos : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    for (const wchar_t* carpeta : {L"Programas", L"Publico", L"Propio", L"TaveloraNativo"})
      CrearCarpeta(raiz_ / carpeta);
    copia_ = ResolveInstallerPaths(normal_.serviceFolder).agentCopy;
    lineas_.clear();
  }
  void TearDown() override { CoUninitialize(); }

  ProgressSink Registro() {
    return [this](const std::string& linea) { lineas_.push_back(linea); };
  }

  CarpetaTemporal raiz_;
  CarpetasDelShell shell_{{{CSIDL_COMMON_PROGRAMS, raiz_ / L"Programas"},
                           {CSIDL_COMMON_DESKTOPDIRECTORY, raiz_ / L"Publico"},
                           {CSIDL_DESKTOPDIRECTORY, raiz_ / L"Propio"}}};
  pruebas::PerfilPropio perfil_{raiz_.ruta()};
  ServiceLocation normal_ = Normal(raiz_);
  std::wstring copia_;
  std::vector<std::string> lineas_;
};

TEST_F(Accesos, ShellFoldersAndTheShortcutPlaces) {
  pruebas::InstalacionPrueba prueba;
  const ServiceLocation enPrueba = ResolveServiceLocation(prueba.carpeta());
  EXPECT_EQ(ShellFolderPath(CSIDL_COMMON_PROGRAMS), raiz_ / L"Programas");
  EXPECT_EQ(StartMenuShortcutPath(normal_), raiz_ / L"Programas\\Tavelora.lnk");
  EXPECT_EQ(DesktopShortcutPath(normal_), raiz_ / L"Publico\\Tavelora.lnk");
  EXPECT_EQ(StartMenuShortcutPath(enPrueba), prueba.carpeta() + L"\\Tavelora.lnk");
  EXPECT_EQ(DesktopShortcutPath(enPrueba), prueba.carpeta() + L"-escritorio\\Tavelora.lnk");

  // Folders Windows cannot name.
  CarpetasDelShell::Quitar(CSIDL_COMMON_PROGRAMS);
  CarpetasDelShell::Quitar(CSIDL_COMMON_DESKTOPDIRECTORY);
  EXPECT_EQ(ShellFolderPath(CSIDL_COMMON_PROGRAMS), L"");
  EXPECT_EQ(MessageOf([&] { (void)StartMenuShortcutPath(normal_); }),
            "No se pudo localizar el menú Inicio.");
  EXPECT_EQ(DesktopShortcutPath(normal_), L"");
  EXPECT_EQ(StartMenuShortcutPath(enPrueba), prueba.carpeta() + L"\\Tavelora.lnk");
}

TEST_F(Accesos, CreateAgentShortcutWritesARealLinkAndOverwritesAnother) {
  const std::wstring lnk = raiz_ / L"Programas\\Tavelora.lnk";
  Acceso(lnk, L"C:\\windows\\notepad.exe");
  CreateAgentShortcut(normal_, lnk, "del menú Inicio");
  const Leido leido = Leer(lnk);
  EXPECT_EQ(leido.destino, copia_);
  EXPECT_EQ(leido.carpeta, raiz_ / L"TaveloraNativo\\agente");
  EXPECT_EQ(leido.descripcion, L"Tavelora \u2014 Soporte remoto");
  EXPECT_EQ(leido.icono, copia_);
  EXPECT_EQ(leido.indice, 0);
  EXPECT_TRUE(ShortcutPointsTo(lnk, copia_));
}

TEST_F(Accesos, CreateAgentShortcutNamesThePlaceInItsMessages) {
  EXPECT_EQ(MessageOf([&] {
              CreateAgentShortcut(normal_, raiz_ / L"no-existe\\Tavelora.lnk", "del escritorio");
            }),
            "No se pudo guardar el acceso del escritorio.");
  CarpetaTemporal fuera;
  pruebas::PlantarEnlaceCarpeta(raiz_ / L"enlace", fuera.ruta());
  EXPECT_EQ(MessageOf([&] {
              CreateAgentShortcut(normal_, raiz_ / L"enlace\\Tavelora.lnk", "del menú Inicio");
            }),
            "La ruta tiene una redirección.");
  EXPECT_FALSE(Existe(fuera / L"Tavelora.lnk"));
  auto crear = INTERCEPTA(CoCreateInstance,
                          [](REFCLSID, LPUNKNOWN, DWORD, REFIID, LPVOID* salida) -> HRESULT {
                            *salida = nullptr;
                            return REGDB_E_CLASSNOTREG;
                          });
  EXPECT_EQ(MessageOf([&] {
              CreateAgentShortcut(normal_, raiz_ / L"Programas\\Tavelora.lnk", "del menú Inicio");
            }),
            "No se pudo preparar el acceso del menú Inicio.");
}

TEST_F(Accesos, FindShortcutsToRecognisesShortcutsByTarget) {
  const std::wstring carpeta = raiz_ / L"Publico";
  Acceso(carpeta + L"\\a.lnk", copia_);
  Acceso(carpeta + L"\\b.lnk", L"C:\\windows\\notepad.exe");
  Acceso(carpeta + L"\\c.lnk", L"\\\\servidor\\recurso\\TaveloraAgente.exe");
  std::wstring mayusculas = copia_;
  std::transform(mayusculas.begin(), mayusculas.end(), mayusculas.begin(), towupper);
  Acceso(carpeta + L"\\d.lnk", mayusculas);
  pruebas::EscribirArchivo(carpeta + L"\\roto.lnk", "no es un acceso");
  pruebas::EscribirArchivo(carpeta + L"\\e.txt", "texto");
  CrearCarpeta(carpeta + L"\\carpeta.lnk");

  std::vector<std::wstring> hallados = FindShortcutsTo(carpeta, copia_);
  std::sort(hallados.begin(), hallados.end());
  EXPECT_EQ(hallados, (std::vector<std::wstring>{carpeta + L"\\a.lnk", carpeta + L"\\d.lnk"}));
  EXPECT_TRUE(FindShortcutsTo(L"", copia_).empty());
  EXPECT_TRUE(FindShortcutsTo(raiz_ / L"no-existe", copia_).empty());
  EXPECT_FALSE(ShortcutPointsTo(carpeta + L"\\c.lnk", copia_));
  EXPECT_FALSE(ShortcutPointsTo(carpeta + L"\\roto.lnk", copia_));
  EXPECT_FALSE(ShortcutPointsTo(carpeta + L"\\no-existe.lnk", copia_));
}

TEST_F(Accesos, TheDesktopRule) {
  const std::wstring publico = raiz_ / L"Publico";
  const std::wstring propio = raiz_ / L"Propio";
  const std::wstring tavelora = publico + L"\\Tavelora.lnk";
  const std::string hecho = "instalación: acceso directo en el escritorio.";
  const std::string yaHay = "instalación: ya hay un acceso a Tavelora en el escritorio.";
  struct Caso {
    const char* nombre;
    void (*preparar)(const std::wstring& publico, const std::wstring& propio,
                     const std::wstring& copia);
    bool electron;
    std::string linea;
    std::wstring destinoFinal;  // of the public "Tavelora.lnk"; empty: there is none
  } casos[] = {
      {"escritorio vacío", [](auto&, auto&, auto&) {}, false, hecho, copia_},
      {"otro nombre ya apunta a la copia",
       [](auto& pub, auto&, auto& copia) { Acceso(pub + L"\\Mi Tavelora.lnk", copia); }, false,
       yaHay, L""},
      {"solo en el escritorio propio",
       [](auto&, auto& pro, auto& copia) { Acceso(pro + L"\\Tavelora.lnk", copia); }, false, yaHay,
       L""},
      {"Tavelora.lnk de otro programa",
       [](auto& pub, auto&, auto&) {
         Acceso(pub + L"\\Tavelora.lnk", L"C:\\windows\\notepad.exe");
       },
       false, hecho, copia_},
      {"destino en la red",
       [](auto& pub, auto&, auto&) {
         Acceso(pub + L"\\Red.lnk", L"\\\\servidor\\recurso\\TaveloraAgente.exe");
       },
       false, hecho, copia_},
      {"Electron en pausa", [](auto&, auto&, auto&) {}, true,
       "instalación: el acceso del escritorio de la Electron pasa a abrir el nativo en cada "
       "cuenta.",
       L""},
  };
  for (const Caso& c : casos) {
    for (const std::wstring& carpeta : {publico, propio}) {
      pruebas::BorrarArbol(carpeta);
      CrearCarpeta(carpeta);
    }
    c.preparar(publico, propio, copia_);
    lineas_.clear();
    PlaceDesktopShortcut(normal_, c.electron, Registro());
    EXPECT_EQ(lineas_, std::vector<std::string>{c.linea}) << c.nombre;
    EXPECT_EQ(Leer(tavelora).destino, c.destinoFinal) << c.nombre;
  }

  // A public desktop that Windows cannot name: nothing, silently.
  lineas_.clear();
  CarpetasDelShell::Quitar(CSIDL_COMMON_DESKTOPDIRECTORY);
  PlaceDesktopShortcut(normal_, false, Registro());
  EXPECT_TRUE(lineas_.empty());
  // One that does not exist: the failure is a log line, never an exception.
  CarpetasDelShell::Poner(CSIDL_COMMON_DESKTOPDIRECTORY, raiz_ / L"no-existe");
  PlaceDesktopShortcut(normal_, false, Registro());
  EXPECT_EQ(lineas_, std::vector<std::string>{"instalación: sin acceso en el escritorio: No se "
                                              "pudo guardar el acceso del escritorio."});
  PlaceDesktopShortcut(normal_, false, nullptr);
}

TEST_F(Accesos, TheDesktopRuleOfATestInstallation) {
  pruebas::InstalacionPrueba prueba;
  const ServiceLocation enPrueba = ResolveServiceLocation(prueba.carpeta());
  const std::wstring copia = ResolveInstallerPaths(enPrueba.serviceFolder).agentCopy;
  // The own desktop is not searched in test mode.
  Acceso(raiz_ / L"Propio\\Tavelora.lnk", copia);
  PlaceDesktopShortcut(enPrueba, false, Registro());
  EXPECT_EQ(lineas_, std::vector<std::string>{"instalación: acceso directo en el escritorio."});
  EXPECT_EQ(Leer(prueba.carpeta() + L"-escritorio\\Tavelora.lnk").destino, copia);
  EXPECT_FALSE(Existe(raiz_ / L"Publico\\Tavelora.lnk"));

  RemoveDesktopShortcuts(enPrueba);
  EXPECT_FALSE(Existe(prueba.carpeta() + L"-escritorio\\Tavelora.lnk"));
  EXPECT_TRUE(Existe(raiz_ / L"Propio\\Tavelora.lnk"));
}

TEST_F(Accesos, RemoveDesktopShortcutsTakesEveryShortcutOfTheCopyAndNothingElse) {
  Acceso(raiz_ / L"Publico\\Tavelora.lnk", copia_);
  Acceso(raiz_ / L"Publico\\Otro nombre.lnk", copia_);
  Acceso(raiz_ / L"Publico\\Bloc.lnk", L"C:\\windows\\notepad.exe");
  Acceso(raiz_ / L"Propio\\Mio.lnk", copia_);
  Acceso(raiz_ / L"Propio\\Tavelora.lnk", L"C:\\windows\\notepad.exe");
  RemoveDesktopShortcuts(normal_);
  EXPECT_FALSE(Existe(raiz_ / L"Publico\\Tavelora.lnk"));
  EXPECT_FALSE(Existe(raiz_ / L"Publico\\Otro nombre.lnk"));
  EXPECT_FALSE(Existe(raiz_ / L"Propio\\Mio.lnk"));
  EXPECT_TRUE(Existe(raiz_ / L"Publico\\Bloc.lnk"));
  EXPECT_TRUE(Existe(raiz_ / L"Propio\\Tavelora.lnk"));
  // Nothing to name, nothing to do, no exception.
  CarpetasDelShell::Quitar(CSIDL_COMMON_DESKTOPDIRECTORY);
  CarpetasDelShell::Quitar(CSIDL_DESKTOPDIRECTORY);
  RemoveDesktopShortcuts(normal_);
}

// A user who can write the desktop plants a hard link at the shortcut's name: the file it shares
// its data with keeps its bytes, and the name now holds the shortcut itself.
TEST_F(Accesos, CreateAgentShortcutNeverWritesThroughAHardLinkAtItsName) {
  CarpetaTemporal ajena;
  pruebas::EscribirArchivo(ajena / L"sistema.dat", "datos de otro programa");
  const std::wstring lnk = raiz_ / L"Publico\\Tavelora.lnk";
  ASSERT_TRUE(CreateHardLinkW(lnk.c_str(), (ajena / L"sistema.dat").c_str(), nullptr));
  CreateAgentShortcut(normal_, lnk, "del escritorio");
  EXPECT_EQ(pruebas::LeerArchivo(ajena / L"sistema.dat"), "datos de otro programa");
  EXPECT_TRUE(ShortcutPointsTo(lnk, copia_));
  // Only the shortcut is left beside it, no temporary file.
  EXPECT_EQ(pruebas::ContenidoArbol(raiz_ / L"Publico").size(), 1u);
}

TEST_F(Accesos, CreateAgentShortcutLeavesNoTemporaryFileWhenTheMoveFails) {
  auto mover = INTERCEPTA(MoveFileExW, [](LPCWSTR, LPCWSTR, DWORD) -> BOOL {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  });
  EXPECT_EQ(MessageOf([&] {
              CreateAgentShortcut(normal_, raiz_ / L"Publico\\Tavelora.lnk", "del escritorio");
            }),
            "No se pudo guardar el acceso del escritorio.");
  EXPECT_TRUE(pruebas::ContenidoArbol(raiz_ / L"Publico").empty());
}

// The account's own desktop, as its settings name it, outside the profile the machine records
// for it: its shortcuts are not the installer's to delete. Nor are they when no profile is known.
TEST_F(Accesos, RemoveDesktopShortcutsLeavesAnOwnDesktopOutsideTheProfile) {
  CarpetaTemporal fuera;
  Acceso(fuera / L"Tavelora.lnk", copia_);
  CarpetasDelShell::Poner(CSIDL_DESKTOPDIRECTORY, fuera.ruta());
  RemoveDesktopShortcuts(normal_);
  EXPECT_TRUE(Existe(fuera / L"Tavelora.lnk"));

  Acceso(raiz_ / L"Propio\\Tavelora.lnk", copia_);
  CarpetasDelShell::Poner(CSIDL_DESKTOPDIRECTORY, raiz_ / L"Propio");
  pruebas::PerfilPropio::Poner(std::nullopt);
  RemoveDesktopShortcuts(normal_);
  EXPECT_TRUE(Existe(raiz_ / L"Propio\\Tavelora.lnk"));
}

// Desktops replaced by links to folders elsewhere: the shortcuts behind them stay, those of a
// plain desktop still go.
TEST_F(Accesos, RemoveDesktopShortcutsLeavesADesktopThatIsALink) {
  CarpetaTemporal lejos;
  Acceso(lejos / L"Tavelora.lnk", copia_);
  Acceso(raiz_ / L"Publico\\Tavelora.lnk", copia_);
  pruebas::BorrarArbol(raiz_ / L"Propio");
  pruebas::PlantarEnlaceCarpeta(raiz_ / L"Propio", lejos.ruta());
  RemoveDesktopShortcuts(normal_);
  EXPECT_TRUE(Existe(lejos / L"Tavelora.lnk"));
  EXPECT_FALSE(Existe(raiz_ / L"Publico\\Tavelora.lnk"));

  // A link above the desktop counts as well.
  CarpetaTemporal otroLejos;
  CrearCarpeta(otroLejos / L"Escritorio");
  Acceso(otroLejos / L"Escritorio\\Tavelora.lnk", copia_);
  pruebas::PlantarEnlaceCarpeta(raiz_ / L"Arriba", otroLejos.ruta());
  CarpetasDelShell::Poner(CSIDL_COMMON_DESKTOPDIRECTORY, raiz_ / L"Arriba\\Escritorio");
  RemoveDesktopShortcuts(normal_);
  EXPECT_TRUE(Existe(otroLejos / L"Escritorio\\Tavelora.lnk"));
}

TEST_F(Accesos, RemoveLegacyStartMenuFolderLeavesAFolderThatHoldsMore) {
  const std::wstring antigua = raiz_ / L"Programas\\Tavelora nativo";
  CrearCarpeta(antigua);
  Acceso(antigua + L"\\Tavelora nativo.lnk", copia_);
  Acceso(antigua + L"\\Tavelora.lnk", copia_);

  pruebas::InstalacionPrueba prueba;
  RemoveLegacyStartMenuFolder(ResolveServiceLocation(prueba.carpeta()));
  EXPECT_TRUE(Existe(antigua + L"\\Tavelora.lnk")) << "test mode never touches it";

  RemoveLegacyStartMenuFolder(normal_);
  EXPECT_FALSE(Existe(antigua));

  CrearCarpeta(antigua);
  Acceso(antigua + L"\\Tavelora.lnk", copia_);
  pruebas::EscribirArchivo(antigua + L"\\LEEME.txt", "del usuario");
  RemoveLegacyStartMenuFolder(normal_);
  EXPECT_FALSE(Existe(antigua + L"\\Tavelora.lnk"));
  EXPECT_TRUE(Existe(antigua + L"\\LEEME.txt"));
}

// A link object whose property store behaves as Windows' does (Wine's drops the value).
class EnlaceConPropiedades final : public IPropertyStore {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** salida) override {
    *salida = nullptr;
    if (IsEqualIID(riid, IID_IUnknown) || (conAlmacen && IsEqualIID(riid, IID_IPropertyStore))) {
      *salida = static_cast<IPropertyStore*>(this);
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE GetCount(DWORD* cuenta) override {
    *cuenta = valor.vt == VT_EMPTY ? 0 : 1;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetAt(DWORD, PROPERTYKEY*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetValue(REFPROPERTYKEY clave, PROPVARIANT* salida) override {
    PropVariantInit(salida);
    return EsModelo(clave) ? PropVariantCopy(salida, &valor) : S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetValue(REFPROPERTYKEY clave, REFPROPVARIANT nuevo) override {
    ++escrituras;
    if (FAILED(falloEscritura)) return falloEscritura;
    if (!EsModelo(clave)) return E_INVALIDARG;
    PropVariantClear(&valor);
    return PropVariantCopy(&valor, &nuevo);
  }
  HRESULT STDMETHODCALLTYPE Commit() override {
    ++confirmaciones;
    return falloConfirmar;
  }
  ~EnlaceConPropiedades() { PropVariantClear(&valor); }

  std::wstring Texto() const {
    return valor.vt == VT_LPWSTR ? std::wstring(valor.pwszVal)
                                 : L"(tipo " + std::to_wstring(valor.vt) + L")";
  }

  PROPVARIANT valor{};
  bool conAlmacen = true;
  int escrituras = 0;
  int confirmaciones = 0;
  HRESULT falloEscritura = S_OK;
  HRESULT falloConfirmar = S_OK;

 private:
  static bool EsModelo(REFPROPERTYKEY clave) {
    static const GUID kFormato = {
        0x9f4c2855, 0x9f79, 0x4b39, {0xa8, 0xd0, 0xe1, 0xd4, 0x2d, 0xe1, 0xd5, 0xf3}};
    return IsEqualGUID(clave.fmtid, kFormato) && clave.pid == 5;
  }
};

TEST(AppUserModelId, IsSetOnceAndReadBackFromTheLinksPropertyStore) {
  EnlaceConPropiedades enlace;
  EXPECT_EQ(ReadAppUserModelId(&enlace), L"");
  EXPECT_TRUE(ApplyAppUserModelId(&enlace));
  EXPECT_EQ(enlace.Texto(), L"Tavelora.App");
  EXPECT_EQ(enlace.confirmaciones, 1);
  EXPECT_EQ(ReadAppUserModelId(&enlace), L"Tavelora.App");
  // Already carried: left untouched.
  EXPECT_FALSE(ApplyAppUserModelId(&enlace));
  EXPECT_EQ(enlace.escrituras, 1);

  // Another ID, a different case, or a value of another type is replaced.
  for (const wchar_t* otro : {L"Otra.App", L"tavelora.app", L"Tavelora.App2"}) {
    PropVariantClear(&enlace.valor);
    const std::size_t bytes = (wcslen(otro) + 1) * sizeof(wchar_t);
    enlace.valor.pwszVal = static_cast<wchar_t*>(CoTaskMemAlloc(bytes));
    ASSERT_NE(enlace.valor.pwszVal, nullptr);
    CopyMemory(enlace.valor.pwszVal, otro, bytes);
    enlace.valor.vt = VT_LPWSTR;
    EXPECT_EQ(ReadAppUserModelId(&enlace), otro);
    EXPECT_TRUE(ApplyAppUserModelId(&enlace));
    EXPECT_EQ(enlace.Texto(), L"Tavelora.App");
  }
  PropVariantClear(&enlace.valor);
  enlace.valor.vt = VT_UI4;
  EXPECT_EQ(ReadAppUserModelId(&enlace), L"");
  EXPECT_TRUE(ApplyAppUserModelId(&enlace));
  EXPECT_EQ(enlace.Texto(), L"Tavelora.App");
}

TEST(AppUserModelId, AnswersNoWhenThePropertyCannotBeSet) {
  EnlaceConPropiedades sinAlmacen;
  sinAlmacen.conAlmacen = false;
  EXPECT_EQ(ReadAppUserModelId(&sinAlmacen), L"");
  EXPECT_FALSE(ApplyAppUserModelId(&sinAlmacen));
  EXPECT_FALSE(ApplyAppUserModelId(nullptr));

  EnlaceConPropiedades escritura;
  escritura.falloEscritura = E_ACCESSDENIED;
  EXPECT_FALSE(ApplyAppUserModelId(&escritura));

  EnlaceConPropiedades confirmar;
  confirmar.falloConfirmar = E_FAIL;
  EXPECT_FALSE(ApplyAppUserModelId(&confirmar));
  EXPECT_EQ(confirmar.escrituras, 1);
}

}  // namespace
}  // namespace tavelora
