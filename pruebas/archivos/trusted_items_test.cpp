#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "archivos/trusted_items.h"
#include "base/text.h"
#include "pruebas/apoyo/carpetas.h"
#include "pruebas/apoyo/intercepcion.h"
#include "pruebas/apoyo/mensajes.h"
#include "pruebas/archivos/seguridad_fingida.h"

namespace tavelora {
namespace {

using pruebas::CarpetaTemporal;
using pruebas::EscribirArchivo;
using pruebas::Existe;
using pruebas::LeerArchivo;
using pruebas::MessageOf;
using pruebas::SeguridadFingida;

// Who owns an item and who may change it decide whether it may be believed.
TEST(IsTrustedPath, OwnerAndWhoMayChangeIt) {
  struct Case {
    const wchar_t* sddl;  // nullptr: as Wine reports a file this process made
    bool fiable;
  } cases[] = {
      {nullptr, true},
      {L"O:BAD:(A;;FA;;;SY)(A;;FA;;;BA)", true},
      {L"O:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;BU)", true},
      {L"O:BAD:(A;;FA;;;SY)(A;;GRGX;;;WD)", true},
      // A denial takes rights away; an entry only passed down applies to nothing here.
      {L"O:BAD:(A;;FA;;;BA)(D;;FA;;;BU)", true},
      {L"O:BAD:(A;;FA;;;BA)(A;OICIIO;FA;;;CO)(A;OICIIO;FA;;;BU)", true},
      // TrustedInstaller is as trusted as SYSTEM: every folder under Program Files carries its
      // inherited full control (learn.microsoft.com, "Well-known SIDs" names the service SIDs
      // S-1-5-80-...; the entries are those "icacls" shows for a folder under Program Files).
      {L"O:S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"
       L"D:AI(A;ID;FA;;;S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464)"
       L"(A;ID;FA;;;SY)(A;ID;FA;;;BA)(A;ID;0x1200a9;;;BU)",
       true},
      {L"O:BAD:AI(A;OICIID;FA;;;S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464)"
       L"(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;OICIID;0x1200a9;;;BU)",
       true},
      // Another service's SID is no TrustedInstaller.
      {L"O:BAD:(A;;FA;;;S-1-5-80-1-2-3-4-5)", false},
      // Planted by a user, or changeable by others: each right that changes the item counts.
      {L"O:S-1-5-21-7-7-7-1001D:(A;;FA;;;SY)(A;;FA;;;BA)", false},
      {L"O:BUD:(A;;FA;;;SY)(A;;FA;;;BA)", false},
      {L"O:BAD:(A;;FA;;;SY)(A;;FA;;;WD)", false},
      {L"O:BAD:(A;;0x2;;;BU)", false},
      {L"O:BAD:(A;;0x4;;;AU)", false},
      {L"O:BAD:(A;;0x40;;;BU)", false},
      {L"O:BAD:(A;;SD;;;BU)", false},
      {L"O:BAD:(A;;WD;;;S-1-5-21-7-7-7-1001)", false},
      {L"O:BAD:(A;;WO;;;BU)", false},
      {L"O:BAD:(A;;GW;;;BU)", false},
      {L"O:BAD:(A;;GA;;;BU)", false},
      {L"O:BAD:(A;OICI;0x100;;;BU)", false},
      // No DACL at all lets everyone do everything; an allow entry of a form not read is refused.
      {L"O:BAD:NO_ACCESS_CONTROL", false},
      {L"O:BAD:(OA;;FA;bf967aba-0de6-11d0-a285-00aa003049e2;;BU)", false},
  };
  CarpetaTemporal carpeta;
  const std::wstring archivo = carpeta / L"acceso.json";
  EscribirArchivo(archivo, "{}");
  for (const Case& c : cases) {
    SeguridadFingida seguridad;
    if (c.sddl != nullptr) SeguridadFingida::Fingir(L"\\acceso.json", c.sddl);
    EXPECT_EQ(IsTrustedPath(archivo), c.fiable) << Utf16ToUtf8(c.sddl ? c.sddl : L"(propio)");
  }
}

// The form of the item counts before its security: a link, a file with a second name, an item
// that is not there.
TEST(IsTrustedPath, NeverALinkASecondNameOrNothing) {
  CarpetaTemporal carpeta;
  CarpetaTemporal fuera;
  EscribirArchivo(fuera / L"sistema.dat", "s");
  pruebas::PlantarEnlaceCarpeta(carpeta / L"enlace", fuera.ruta());
  EscribirArchivo(carpeta / L"uno.json", "1");
  ASSERT_TRUE(
      CreateHardLinkW((carpeta / L"dos.json").c_str(), (fuera / L"sistema.dat").c_str(), nullptr));
  EXPECT_TRUE(IsTrustedPath(carpeta / L"uno.json"));
  EXPECT_TRUE(IsTrustedPath(carpeta.ruta()));
  EXPECT_FALSE(IsTrustedPath(carpeta / L"enlace"));
  EXPECT_FALSE(IsTrustedPath(carpeta / L"dos.json"));
  EXPECT_FALSE(IsTrustedPath(carpeta / L"falta.json"));
  // A descriptor that cannot be read is no proof either.
  auto leer = INTERCEPTA(GetSecurityInfo,
                         [](HANDLE, SE_OBJECT_TYPE, SECURITY_INFORMATION, PSID*, PSID*, PACL*,
                            PACL*, PSECURITY_DESCRIPTOR*) -> DWORD { return ERROR_ACCESS_DENIED; });
  EXPECT_FALSE(IsTrustedPath(carpeta / L"uno.json"));
}

// What a user planted or could change in the data folder is renamed aside, unread and undeleted;
// an untrusted folder goes whole, a trusted one is looked into.
TEST(SetAsideUntrustedEntries, RenamesWhatCannotBeBelievedAndKeepsTheRest) {
  CarpetaTemporal carpeta;
  const std::wstring datos = carpeta / L"datos";
  CreateDirectoryW(datos.c_str(), nullptr);
  CreateDirectoryW((datos + L"\\sub").c_str(), nullptr);
  CreateDirectoryW((datos + L"\\ajena").c_str(), nullptr);
  EscribirArchivo(datos + L"\\identidad.json", "propia");
  EscribirArchivo(datos + L"\\acceso.json", "plantada");
  EscribirArchivo(datos + L"\\acceso.json.no-fiable", "apartada antes");
  EscribirArchivo(datos + L"\\migracion21.json", "escribible");
  EscribirArchivo(datos + L"\\sub\\llamantes.json", "plantada abajo");
  EscribirArchivo(datos + L"\\sub\\entradas.json", "propia abajo");
  EscribirArchivo(datos + L"\\ajena\\dentro.json", "dentro de una carpeta ajena");
  SeguridadFingida seguridad;
  const wchar_t kDeUnUsuario[] = L"O:S-1-5-21-7-7-7-1001D:(A;;FA;;;SY)(A;;FA;;;BA)";
  SeguridadFingida::Fingir(L"\\datos\\acceso.json", kDeUnUsuario);
  SeguridadFingida::Fingir(L"\\datos\\migracion21.json", L"O:BAD:(A;;FA;;;BA)(A;;FA;;;BU)");
  SeguridadFingida::Fingir(L"\\datos\\sub\\llamantes.json", kDeUnUsuario);
  SeguridadFingida::Fingir(L"\\datos\\ajena", kDeUnUsuario);

  std::vector<std::wstring> apartados;
  for (const SetAsideItem& item : SetAsideUntrustedEntries(datos))
    apartados.push_back(item.name + L" -> " + item.newName);
  std::sort(apartados.begin(), apartados.end());
  EXPECT_EQ(apartados, (std::vector<std::wstring>{
                           L"acceso.json -> acceso.json.no-fiable-2",
                           L"ajena -> ajena.no-fiable",
                           L"migracion21.json -> migracion21.json.no-fiable",
                           L"sub\\llamantes.json -> sub\\llamantes.json.no-fiable",
                       }));
  EXPECT_FALSE(Existe(datos + L"\\acceso.json"));
  EXPECT_FALSE(Existe(datos + L"\\migracion21.json"));
  EXPECT_FALSE(Existe(datos + L"\\sub\\llamantes.json"));
  EXPECT_FALSE(Existe(datos + L"\\ajena"));
  EXPECT_EQ(LeerArchivo(datos + L"\\acceso.json.no-fiable-2"), "plantada");
  EXPECT_EQ(LeerArchivo(datos + L"\\acceso.json.no-fiable"), "apartada antes");
  EXPECT_EQ(LeerArchivo(datos + L"\\ajena.no-fiable\\dentro.json"), "dentro de una carpeta ajena");
  EXPECT_EQ(LeerArchivo(datos + L"\\identidad.json"), "propia");
  EXPECT_EQ(LeerArchivo(datos + L"\\sub\\entradas.json"), "propia abajo");

  // A second look finds nothing more to set aside.
  EXPECT_TRUE(SetAsideUntrustedEntries(datos).empty());
}

// Before the data folder is re-secured with its protection passed down, links and files with a
// second name are moved out of it, so that nothing re-secured through them lies elsewhere.
TEST(SetAsideLinksAndSharedFiles, MovesLinksAndSecondNamesOutOfTheTreeUnfollowed) {
  CarpetaTemporal carpeta;
  CarpetaTemporal ajena;  // what the links lead to: it must come through untouched
  EscribirArchivo(ajena / L"sistema.dat", "de otro programa");
  const std::wstring datos = carpeta / L"datos";
  CreateDirectoryW(datos.c_str(), nullptr);
  CreateDirectoryW((datos + L"\\sub").c_str(), nullptr);
  EscribirArchivo(datos + L"\\identidad.json", "propia");
  EscribirArchivo(datos + L"\\sub\\entradas.json", "propia abajo");
  ASSERT_TRUE(CreateHardLinkW((datos + L"\\sub\\acceso.json").c_str(),
                              (ajena / L"sistema.dat").c_str(), nullptr));
  pruebas::PlantarEnlaceCarpeta(datos + L"\\enlace", ajena.ruta());
  pruebas::EnlacesComoWindows enlaces;

  std::vector<std::wstring> apartados;
  for (const SetAsideItem& item : SetAsideLinksAndSharedFiles(datos))
    apartados.push_back(item.name + L" -> " + item.newName);
  std::sort(apartados.begin(), apartados.end());
  EXPECT_EQ(apartados, (std::vector<std::wstring>{
                           L"enlace -> ..\\datos.no-fiable\\enlace",
                           L"sub\\acceso.json -> ..\\datos.no-fiable\\sub_acceso.json",
                       }));
  EXPECT_FALSE(Existe(datos + L"\\enlace"));
  EXPECT_FALSE(Existe(datos + L"\\sub\\acceso.json"));
  EXPECT_EQ(LeerArchivo(datos + L"\\identidad.json"), "propia");
  EXPECT_EQ(LeerArchivo(datos + L"\\sub\\entradas.json"), "propia abajo");
  EXPECT_EQ(LeerArchivo(ajena / L"sistema.dat"), "de otro programa");
  EXPECT_EQ(LeerArchivo(carpeta / L"datos.no-fiable\\sub_acceso.json"), "de otro programa");
  EXPECT_TRUE(SetAsideLinksAndSharedFiles(datos).empty());
  pruebas::BorrarArbol(carpeta / L"datos.no-fiable");
}

TEST(SetAsideUntrustedEntries, StopsWhenAnEntryCannotBeSetAside) {
  CarpetaTemporal carpeta;
  EscribirArchivo(carpeta / L"acceso.json", "plantada");
  SeguridadFingida seguridad;
  SeguridadFingida::Fingir(L"\\acceso.json", L"O:BUD:(A;;FA;;;BU)");
  auto mover = INTERCEPTA(MoveFileExW, [](LPCWSTR, LPCWSTR, DWORD) -> BOOL {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  });
  EXPECT_EQ(MessageOf([&] { (void)SetAsideUntrustedEntries(carpeta.ruta()); }),
            "No se pudo apartar un archivo no fiable de la carpeta de datos.");
  EXPECT_EQ(LeerArchivo(carpeta / L"acceso.json"), "plantada");
}

}  // namespace
}  // namespace tavelora
