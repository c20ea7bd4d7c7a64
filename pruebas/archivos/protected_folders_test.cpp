#include <gtest/gtest.h>

#include <windows.h>
#include <shlobj.h>

#include <cstdint>
#include <string>
#include <vector>

#include "archivos/protected_folders.h"
#include "base/manejadores.h"
#include "base/security_descriptors.h"
#include "pruebas/apoyo/carpetas.h"
#include "pruebas/apoyo/intercepcion.h"
#include "pruebas/archivos/seguridad_fingida.h"
#include "pruebas/archivos/seguridad_pedida.h"

namespace tavelora {
namespace {

using pruebas::CarpetaTemporal;
using pruebas::kPropietarioYDaclProtegida;
using pruebas::MessageOf;
using pruebas::RegistroSeguridad;
using pruebas::SddlCanonico;
using pruebas::SeguridadFingida;

TEST(CreateProtectedFolder, CreatesEveryLevelAndSecuresOnlyTheNamedFolder) {
  struct Case {
    bool usersMayRead;
    const wchar_t* sddl;
  } cases[] = {
      {true, L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;GRGX;;;BU)"},
      {false, L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"},
  };
  for (const Case& c : cases) {
    CarpetaTemporal carpeta;
    const std::wstring ruta = carpeta / L"uno\\dos\\tres";
    RegistroSeguridad registro;
    CreateProtectedFolder(ruta, c.usersMayRead);
    EXPECT_NE(GetFileAttributesW(ruta.c_str()) & FILE_ATTRIBUTE_DIRECTORY, 0u);
    ASSERT_EQ(RegistroSeguridad::pedidas().size(), 1u);
    EXPECT_EQ(RegistroSeguridad::pedidas()[0].ruta, ruta);
    EXPECT_EQ(RegistroSeguridad::pedidas()[0].informacion, kPropietarioYDaclProtegida);
    EXPECT_EQ(RegistroSeguridad::pedidas()[0].sddl, SddlCanonico(c.sddl));
    // Protected from the call that made it: never a moment with what it would inherit.
    EXPECT_TRUE(RegistroSeguridad::pedidas()[0].alCrear);

    // An existing folder is re-secured the same way, by the call whose protection reaches what
    // the folder already holds.
    CreateProtectedFolder(ruta, c.usersMayRead);
    ASSERT_EQ(RegistroSeguridad::pedidas().size(), 2u);
    EXPECT_EQ(RegistroSeguridad::pedidas()[1].sddl, SddlCanonico(c.sddl));
    EXPECT_TRUE(RegistroSeguridad::pedidas()[1].alcanzaLoDeDentro);
  }
}

TEST(CreateProtectedFolder, AcceptsOnlyTheResultsThatMeanTheFolderIsThere) {
  CarpetaTemporal carpeta;
  static int resultado;
  auto crear =
      INTERCEPTA(SHCreateDirectoryExW, [](HWND, LPCWSTR ruta, const SECURITY_ATTRIBUTES*) -> int {
        CreateDirectoryW(ruta, nullptr);
        return resultado;
      });
  for (int codigo : {ERROR_SUCCESS, ERROR_FILE_EXISTS, ERROR_ALREADY_EXISTS, ERROR_ACCESS_DENIED,
                     ERROR_BAD_PATHNAME}) {
    resultado = codigo;
    RegistroSeguridad registro;
    const bool aceptado =
        codigo == ERROR_SUCCESS || codigo == ERROR_FILE_EXISTS || codigo == ERROR_ALREADY_EXISTS;
    const std::wstring ruta = carpeta / (L"nueva" + std::to_wstring(codigo));
    EXPECT_EQ(MessageOf([&] { CreateProtectedFolder(ruta, true); }),
              aceptado ? "(no exception)" : "No se pudo crear la carpeta protegida.")
        << codigo;
    EXPECT_EQ(RegistroSeguridad::pedidas().size(), aceptado ? 1u : 0u) << codigo;
  }
}

TEST(CreateProtectedFolder, RefusesAFileStandingWhereTheFolderShouldBe) {
  CarpetaTemporal carpeta;
  pruebas::EscribirArchivo(carpeta / L"ocupado", "x");
  RegistroSeguridad registro;
  EXPECT_EQ(MessageOf([&] { CreateProtectedFolder(carpeta / L"ocupado", true); }),
            "No se pudo crear la carpeta protegida.");
  EXPECT_TRUE(RegistroSeguridad::pedidas().empty());
}

TEST(CreateProtectedFolder, CatchesALinkPlantedWhileTheFoldersAreMade) {
  CarpetaTemporal carpeta;
  CarpetaTemporal destino;
  static std::wstring enlace, apunta;
  enlace = carpeta / L"a";
  apunta = destino.ruta();
  auto crear =
      INTERCEPTA(SHCreateDirectoryExW, [](HWND, LPCWSTR, const SECURITY_ATTRIBUTES*) -> int {
        pruebas::PlantarEnlaceCarpeta(enlace, apunta);
        return ERROR_SUCCESS;
      });
  RegistroSeguridad registro;
  EXPECT_EQ(MessageOf([&] { CreateProtectedFolder(carpeta / L"a\\b", true); }),
            "La ruta tiene una redirección.");
  EXPECT_TRUE(RegistroSeguridad::pedidas().empty());
  EXPECT_FALSE(pruebas::Existe(destino / L"b"));
}

// Records the privilege adjustments around the owner change, in order with the security calls.
class RegistroPrivilegios {
 public:
  static inline DWORD fallo = ERROR_SUCCESS;  // ERROR_NOT_ALL_ASSIGNED: the privilege is not held
  static inline bool rechazar = false;        // the adjustment itself fails
  static inline std::vector<TOKEN_PRIVILEGES> pedidos;

  RegistroPrivilegios() {
    fallo = ERROR_SUCCESS;
    rechazar = false;
    pedidos.clear();
    original = parche_.original();
  }

 private:
  static inline decltype(&AdjustTokenPrivileges) original = nullptr;
  static BOOL WINAPI Ajustar(HANDLE token, BOOL todos, PTOKEN_PRIVILEGES nuevo, DWORD largo,
                             PTOKEN_PRIVILEGES antes, PDWORD devuelto) {
    pedidos.push_back(*nuevo);
    const bool habilita =
        nuevo->PrivilegeCount == 1 && nuevo->Privileges[0].Attributes == SE_PRIVILEGE_ENABLED;
    RegistroSeguridad::sucesos().push_back(habilita ? L"habilitar" : L"restaurar");
    if (rechazar) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    if (fallo != ERROR_SUCCESS) {  // not assigned: Windows enables nothing and says so
      SetLastError(fallo);
      return TRUE;
    }
    return original(token, todos, nuevo, largo, antes, devuelto);
  }
  pruebas::Intercepta<decltype(AdjustTokenPrivileges)> parche_{"AdjustTokenPrivileges", &Ajustar};
};

bool TomaDePropiedadHabilitada() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  LUID luid{};
  LookupPrivilegeValueW(nullptr, L"SeTakeOwnershipPrivilege", &luid);
  PRIVILEGE_SET consulta{};
  consulta.PrivilegeCount = 1;
  consulta.Privilege[0].Luid = luid;
  BOOL habilitado = FALSE;
  PrivilegeCheck(token, &consulta, &habilitado);
  CloseHandle(token);
  return habilitado != FALSE;
}

TEST(ApplyProtectedSddl, TakesOwnershipWhenRefusedAndThenSetsTheDescriptor) {
  CarpetaTemporal carpeta;
  const std::wstring archivo = carpeta / L"heredado.exe";
  pruebas::EscribirArchivo(archivo, "x");
  const bool antes = TomaDePropiedadHabilitada();
  RegistroSeguridad registro;
  RegistroPrivilegios privilegios;
  RegistroSeguridad::fallos() = {ERROR_ACCESS_DENIED};
  ApplyProtectedSddl(archivo, kSddlFileUsersRead);

  EXPECT_EQ(RegistroSeguridad::sucesos(),
            (std::vector<std::wstring>{L"completo", L"habilitar", L"propietario", L"restaurar",
                                       L"completo"}));
  ASSERT_EQ(RegistroSeguridad::pedidas().size(), 3u);
  const std::wstring esperado = SddlCanonico(L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;GRGX;;;BU)");
  EXPECT_EQ(RegistroSeguridad::pedidas()[1].informacion,
            static_cast<SECURITY_INFORMATION>(OWNER_SECURITY_INFORMATION));
  // The owner alone, Administrators.
  EXPECT_EQ(RegistroSeguridad::pedidas()[1].sddl, L"O:BA");
  EXPECT_EQ(RegistroSeguridad::pedidas()[2].sddl, esperado);
  EXPECT_EQ(RegistroSeguridad::pedidas()[2].informacion, kPropietarioYDaclProtegida);

  LUID tomar{};
  ASSERT_TRUE(LookupPrivilegeValueW(nullptr, L"SeTakeOwnershipPrivilege", &tomar));
  ASSERT_EQ(RegistroPrivilegios::pedidos.size(), 2u);
  EXPECT_EQ(RegistroPrivilegios::pedidos[0].Privileges[0].Luid.LowPart, tomar.LowPart);
  EXPECT_EQ(TomaDePropiedadHabilitada(), antes);
}

TEST(ApplyProtectedSddl, ReportsTheLastComponentAndTheError) {
  struct Case {
    const char* nombre;
    std::vector<DWORD> fallos;  // of the successive SetFileSecurityW calls
    DWORD falloDelAjuste;       // last error the privilege adjustment leaves
    bool ajusteRechazado;
    std::vector<std::wstring> sucesos;
    const char* mensaje;
  } cases[] = {
      {"otro error: sin toma de propiedad",
       {ERROR_SHARING_VIOLATION},
       ERROR_SUCCESS,
       false,
       {L"completo"},
       "No se pudo poner la DACL protegida en final.dat (error 32)."},
      {"el privilegio no está asignado",
       {ERROR_ACCESS_DENIED},
       ERROR_NOT_ALL_ASSIGNED,
       false,
       {L"completo", L"habilitar"},
       "No se pudo poner la DACL protegida en final.dat (error 5)."},
      {"el ajuste falla",
       {ERROR_ACCESS_DENIED},
       ERROR_SUCCESS,
       true,
       {L"completo", L"habilitar"},
       "No se pudo poner la DACL protegida en final.dat (error 5)."},
      {"el cambio de propietario falla",
       {ERROR_ACCESS_DENIED, ERROR_INVALID_OWNER},
       ERROR_SUCCESS,
       false,
       {L"completo", L"habilitar", L"propietario", L"restaurar"},
       "No se pudo poner la DACL protegida en final.dat (error 1307)."},
      {"el segundo intento falla",
       {ERROR_ACCESS_DENIED, ERROR_SUCCESS, ERROR_ACCESS_DENIED},
       ERROR_SUCCESS,
       false,
       {L"completo", L"habilitar", L"propietario", L"restaurar", L"completo"},
       "No se pudo poner la DACL protegida en final.dat (error 5)."},
  };
  CarpetaTemporal carpeta;
  const std::wstring archivo = carpeta / L"final.dat";
  pruebas::EscribirArchivo(archivo, "x");
  const bool antes = TomaDePropiedadHabilitada();
  for (const Case& c : cases) {
    RegistroSeguridad registro;
    RegistroPrivilegios privilegios;
    RegistroSeguridad::fallos() = c.fallos;
    RegistroPrivilegios::fallo = c.falloDelAjuste;
    RegistroPrivilegios::rechazar = c.ajusteRechazado;
    EXPECT_EQ(MessageOf([&] { ApplyProtectedSddl(archivo, kSddlFileAdminsOnly); }), c.mensaje)
        << c.nombre;
    EXPECT_EQ(RegistroSeguridad::sucesos(), c.sucesos) << c.nombre;
    EXPECT_EQ(TomaDePropiedadHabilitada(), antes) << c.nombre;
  }
}

TEST(ApplyProtectedSddl, GivesUpWhenTheTokenCannotBeOpened) {
  CarpetaTemporal carpeta;
  const std::wstring archivo = carpeta / L"x.dat";
  pruebas::EscribirArchivo(archivo, "x");
  auto token = INTERCEPTA(OpenProcessToken, [](HANDLE, DWORD, PHANDLE) -> BOOL {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  });
  RegistroSeguridad registro;
  RegistroSeguridad::fallos() = {ERROR_ACCESS_DENIED};
  EXPECT_EQ(MessageOf([&] { ApplyProtectedSddl(archivo, kSddlFileAdminsOnly); }),
            "No se pudo poner la DACL protegida en x.dat (error 5).");
  EXPECT_EQ(RegistroSeguridad::sucesos(), std::vector<std::wstring>{L"completo"});
}

TEST(ApplyProtectedSddl, NamesAnEmptyComponentForAPathEndingWithABackslash) {
  CarpetaTemporal carpeta;
  RegistroSeguridad registro;
  RegistroSeguridad::fallos() = {ERROR_INVALID_PARAMETER};
  EXPECT_EQ(MessageOf([&] { ApplyProtectedSddl(carpeta.ruta() + L"\\", kSddlFolderUsersRead); }),
            "No se pudo poner la DACL protegida en  (error 87).");
}

TEST(ApplyProtectedSddl, RefusesWhatItCannotConvertOrCheck) {
  CarpetaTemporal carpeta;
  RegistroSeguridad registro;
  EXPECT_EQ(MessageOf([&] { ApplyProtectedSddl(carpeta.ruta(), L"O:BAD:P(no es SDDL"); }),
            "No se pudo preparar la DACL.");
  EXPECT_EQ(MessageOf([&] { ApplyProtectedSddl(L"relativo\\x", kSddlFileUsersRead); }),
            "Se exige una ruta local absoluta.");
  EXPECT_TRUE(RegistroSeguridad::pedidas().empty());
}

// What a standard user made (owner: the user) and what only an installer could have.
constexpr wchar_t kDeUnUsuario[] = L"O:S-1-5-21-7-7-7-1001D:(A;OICI;FA;;;WD)";

// Which item a handle leads to (volume and file index): Wine keeps the name a handle was opened
// by, whatever renames follow.
std::uint64_t Identidad(HANDLE item) {
  BY_HANDLE_FILE_INFORMATION informacion{};
  if (!GetFileInformationByHandle(item, &informacion)) return 0;
  return (static_cast<std::uint64_t>(informacion.nFileIndexHigh) << 32 |
          informacion.nFileIndexLow) ^
         (static_cast<std::uint64_t>(informacion.dwVolumeSerialNumber) << 48);
}

std::uint64_t IdentidadDe(const std::wstring& ruta) {
  const UniqueHandle item(CreateFileW(ruta.c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  return item ? Identidad(item.get()) : 1;
}

// A folder a user made first and still holds open for adding and changing entries: re-secured in
// place, it would stay theirs through that handle. The places whose contents cannot matter
// refuse it and leave it as it is; a place whose contents matter (the identity) gets a fresh
// folder, made with its protection, into which only what passes the trust check comes, each
// file by the handle it was checked through. The user's handle leads to the old folder, set
// aside.
TEST(RenewProtectedFolder, AFolderAUserMadeIsNeverReSecuredInPlace) {
  CarpetaTemporal carpeta;
  CarpetaTemporal ajena;  // what a hard link leads to: it must stay where it is
  pruebas::EscribirArchivo(ajena / L"sistema.dat", "de otro programa");
  const std::wstring datos = carpeta / L"datos";
  ASSERT_TRUE(CreateDirectoryW(datos.c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW((datos + L"\\sub").c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW((datos + L"\\ajena").c_str(), nullptr));
  pruebas::EscribirArchivo(datos + L"\\identidad.json", "propia");
  pruebas::EscribirArchivo(datos + L"\\plantada.json", "del usuario");
  pruebas::EscribirArchivo(datos + L"\\abierta.json", "propia, abierta para cambiarla");
  pruebas::EscribirArchivo(datos + L"\\sub\\entradas.json", "propia abajo");
  pruebas::EscribirArchivo(datos + L"\\sub\\llamantes.json", "del usuario abajo");
  pruebas::EscribirArchivo(datos + L"\\ajena\\dentro.json", "en una carpeta del usuario");
  ASSERT_TRUE(CreateHardLinkW((datos + L"\\acceso.json").c_str(), (ajena / L"sistema.dat").c_str(),
                              nullptr));
  pruebas::PlantarEnlaceCarpeta(datos + L"\\enlace", ajena.ruta());
  SeguridadFingida seguridad;
  SeguridadFingida::Fingir(L"\\datos", kDeUnUsuario);
  SeguridadFingida::Fingir(L"\\plantada.json", kDeUnUsuario);
  SeguridadFingida::Fingir(L"\\llamantes.json", kDeUnUsuario);
  SeguridadFingida::Fingir(L"\\ajena", kDeUnUsuario);

  // The user's handles, opened before the installer comes: one on the folder, without the right
  // to move it; one on a file, for writing.
  UniqueHandle suya(CreateFileW(datos.c_str(), FILE_LIST_DIRECTORY | FILE_ADD_FILE | WRITE_DAC,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  ASSERT_TRUE(suya);
  UniqueHandle escribiendo(CreateFileW((datos + L"\\abierta.json").c_str(), GENERIC_WRITE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(escribiendo);

  {
    RegistroSeguridad registro;
    EXPECT_EQ(MessageOf([&] { CreateProtectedFolder(datos, false); }),
              "La carpeta datos ya existía y no es de fiar; no se usa.");
    EXPECT_TRUE(RegistroSeguridad::pedidas().empty());
    EXPECT_EQ(pruebas::LeerArchivo(datos + L"\\identidad.json"), "propia");
  }

  RegistroSeguridad registro;
  EXPECT_EQ(RenewProtectedFolder(datos, false), datos + L".no-fiable");
  // Nothing was re-secured: the fresh folder got its protection from the call that made it.
  ASSERT_FALSE(RegistroSeguridad::pedidas().empty());
  EXPECT_EQ(RegistroSeguridad::pedidas()[0].ruta, datos);
  EXPECT_TRUE(RegistroSeguridad::pedidas()[0].alCrear);
  EXPECT_EQ(RegistroSeguridad::pedidas()[0].sddl,
            SddlCanonico(L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"));
  for (const pruebas::SeguridadPedida& pedida : RegistroSeguridad::pedidas())
    EXPECT_FALSE(pedida.alcanzaLoDeDentro) << pedida.ruta;

  const std::wstring vieja = datos + L".no-fiable";
  EXPECT_EQ(Identidad(suya.get()), IdentidadDe(vieja));
  EXPECT_NE(Identidad(suya.get()), IdentidadDe(datos));
  EXPECT_EQ(pruebas::LeerArchivo(datos + L"\\identidad.json"), "propia");
  EXPECT_EQ(pruebas::LeerArchivo(datos + L"\\sub\\entradas.json"), "propia abajo");
  for (const wchar_t* quedan : {L"plantada.json", L"abierta.json", L"acceso.json", L"enlace",
                                L"ajena", L"sub\\llamantes.json"}) {
    EXPECT_FALSE(pruebas::Existe(datos + L"\\" + quedan)) << quedan;
    EXPECT_TRUE(pruebas::Existe(vieja + L"\\" + quedan)) << quedan;
  }
  EXPECT_EQ(pruebas::LeerArchivo(vieja + L"\\ajena\\dentro.json"), "en una carpeta del usuario");
  EXPECT_EQ(pruebas::LeerArchivo(ajena / L"sistema.dat"), "de otro programa");
  EXPECT_TRUE(pruebas::Existe(ajena / L"sistema.dat"));
  escribiendo.reset();
  suya.reset();
  pruebas::BorrarArbol(vieja);
}

// Folders an older version made in ProgramData without protecting them: owned by the
// Administrators, they inherit ProgramData's "Users may create files and folders", so a user may
// have added entries but changed none of those there. Such a folder comes over made fresh, with
// what in it passes the check; one others could change (Modify, as a folder of C:\ gives
// Authenticated Users) or a user owns stays whole where it was.
TEST(RenewProtectedFolder, BringsOverTheFoldersOthersCouldOnlyAddTo) {
  // Each subfolder's descriptor as Windows reads it back, and whether its file comes over.
  struct Caso {
    const wchar_t* carpeta;
    const wchar_t* sddl;
    bool viene;
  };
  const Caso casos[] = {
      {L"historial",
       L"O:BAD:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;OICIIOID;GA;;;CO)"
       L"(A;OICIID;0x1200a9;;;BU)(A;CIID;0x116;;;BU)",
       true},
      {L"modificable", L"O:BAD:AI(A;OICIID;FA;;;BA)(A;OICIID;0x1301bf;;;AU)", false},
      {L"del-usuario", L"O:S-1-5-21-7-7-7-1001D:AI(A;OICIID;FA;;;BA)(A;CIID;0x116;;;BU)", false},
  };
  CarpetaTemporal carpeta;
  const std::wstring datos = carpeta / L"datos";
  ASSERT_TRUE(CreateDirectoryW(datos.c_str(), nullptr));
  SeguridadFingida seguridad;
  SeguridadFingida::Fingir(L"\\datos", casos[0].sddl);
  for (const Caso& caso : casos) {
    const std::wstring dentro = datos + L"\\" + caso.carpeta;
    ASSERT_TRUE(CreateDirectoryW(dentro.c_str(), nullptr));
    pruebas::EscribirArchivo(dentro + L"\\propio.json", "del producto");
    pruebas::EscribirArchivo(dentro + L"\\plantado.json", "del usuario");
    SeguridadFingida::Fingir(std::wstring(L"\\") + caso.carpeta, caso.sddl);
  }
  SeguridadFingida::Fingir(L"\\plantado.json", kDeUnUsuario);

  const std::wstring vieja = RenewProtectedFolder(datos, false);
  EXPECT_EQ(vieja, datos + L".no-fiable");
  for (const Caso& caso : casos) {
    const std::wstring nueva = datos + L"\\" + caso.carpeta;
    const std::wstring antigua = vieja + L"\\" + caso.carpeta;
    EXPECT_EQ(pruebas::Existe(nueva + L"\\propio.json"), caso.viene) << caso.carpeta;
    EXPECT_EQ(pruebas::Existe(antigua + L"\\propio.json"), !caso.viene) << caso.carpeta;
    EXPECT_FALSE(pruebas::Existe(nueva + L"\\plantado.json")) << caso.carpeta;
    EXPECT_TRUE(pruebas::Existe(antigua + L"\\plantado.json")) << caso.carpeta;
  }
  EXPECT_EQ(pruebas::LeerArchivo(datos + L"\\historial\\propio.json"), "del producto");
  pruebas::BorrarArbol(vieja);
}

// A handle opened before with the right to move the folder would let its holder take the old
// folder away while what is in it is brought over: nothing is done, the folder stays as it was.
TEST(RenewProtectedFolder, RefusesAFolderSomeoneHoldsWithTheRightToMoveIt) {
  CarpetaTemporal carpeta;
  const std::wstring datos = carpeta / L"datos";
  ASSERT_TRUE(CreateDirectoryW(datos.c_str(), nullptr));
  pruebas::EscribirArchivo(datos + L"\\identidad.json", "propia");
  SeguridadFingida seguridad;
  SeguridadFingida::Fingir(L"\\datos", kDeUnUsuario);
  UniqueHandle suya(CreateFileW(datos.c_str(), FILE_LIST_DIRECTORY | DELETE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  ASSERT_TRUE(suya);
  RegistroSeguridad registro;
  EXPECT_EQ(MessageOf([&] { (void)RenewProtectedFolder(datos, false); }),
            "La carpeta datos ya existía y no es de fiar; no se usa.");
  EXPECT_TRUE(RegistroSeguridad::pedidas().empty());
  EXPECT_EQ(Identidad(suya.get()), IdentidadDe(datos));
  EXPECT_EQ(pruebas::LeerArchivo(datos + L"\\identidad.json"), "propia");
  EXPECT_FALSE(pruebas::Existe(datos + L".no-fiable"));
}

}  // namespace
}  // namespace tavelora
