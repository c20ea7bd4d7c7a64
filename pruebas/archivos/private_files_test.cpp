#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <string>
#include <vector>

#include "archivos/private_files.h"
#include "base/manejadores.h"
#include "base/text.h"
#include "pruebas/apoyo/carpetas.h"
#include "pruebas/apoyo/intercepcion.h"
#include "pruebas/apoyo/reloj_virtual.h"
#include "pruebas/archivos/seguridad_fingida.h"
#include "pruebas/archivos/seguridad_pedida.h"

namespace tavelora {
namespace {

using pruebas::CarpetaTemporal;
using pruebas::EscribirArchivo;
using pruebas::Existe;
using pruebas::LeerArchivo;
using pruebas::MessageOf;
using pruebas::SddlCanonico;

// Files of a folder whose names end with ".tmp".
std::vector<std::wstring> Temporales(const std::wstring& carpeta) {
  std::vector<std::wstring> nombres;
  WIN32_FIND_DATAW entrada{};
  HANDLE busqueda = FindFirstFileW((carpeta + L"\\*.tmp").c_str(), &entrada);
  if (busqueda == INVALID_HANDLE_VALUE) return nombres;
  do nombres.push_back(entrada.cFileName);
  while (FindNextFileW(busqueda, &entrada));
  FindClose(busqueda);
  return nombres;
}

// What the writer asked for when it created its temporary file.
struct CreacionPedida {
  std::wstring ruta;
  DWORD acceso = 0;
  DWORD compartir = 0;
  DWORD disposicion = 0;
  std::wstring sddl;
};

// Which step of a private write fails; each fails only the writer's own calls.
enum class Paso {
  ninguno,
  crear,
  escribir,
  escribirCorto,
  vaciar,
  mover,
  atributos,
  leerDacl,
  sinDacl,
  proteger,
  convertir
};

class Escritura {
 public:
  static inline Paso falla = Paso::ninguno;
  static inline std::vector<CreacionPedida> creaciones;

  Escritura() {
    falla = Paso::ninguno;
    creaciones.clear();
    crearOriginal = crear_.original();
    escribirOriginal = escribir_.original();
    moverOriginal = mover_.original();
    atributosOriginal = atributos_.original();
    seguridadOriginal = seguridad_.original();
    controlOriginal = control_.original();
  }

 private:
  static inline decltype(&CreateFileW) crearOriginal = nullptr;
  static inline decltype(&WriteFile) escribirOriginal = nullptr;
  static inline decltype(&MoveFileExW) moverOriginal = nullptr;
  static inline decltype(&GetFileAttributesW) atributosOriginal = nullptr;
  static inline decltype(&GetNamedSecurityInfoW) seguridadOriginal = nullptr;
  static inline decltype(&SetSecurityDescriptorControl) controlOriginal = nullptr;

  static HANDLE WINAPI Crear(LPCWSTR ruta, DWORD acceso, DWORD compartir,
                             LPSECURITY_ATTRIBUTES seguridad, DWORD disposicion, DWORD banderas,
                             HANDLE plantilla) {
    if (std::wstring(ruta).ends_with(L".tmp")) {
      creaciones.push_back({ruta, acceso, compartir, disposicion,
                            seguridad ? pruebas::SddlDe(seguridad->lpSecurityDescriptor) : L""});
      if (falla == Paso::crear) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
      }
    }
    return crearOriginal(ruta, acceso, compartir, seguridad, disposicion, banderas, plantilla);
  }
  static BOOL WINAPI Escribir(HANDLE archivo, LPCVOID datos, DWORD largo, LPDWORD escritos,
                              LPOVERLAPPED solapado) {
    if (falla == Paso::escribir) {
      SetLastError(ERROR_DISK_FULL);
      return FALSE;
    }
    if (falla == Paso::escribirCorto && largo > 1) largo /= 2;
    return escribirOriginal(archivo, datos, largo, escritos, solapado);
  }
  static BOOL WINAPI Mover(LPCWSTR origen, LPCWSTR destino, DWORD banderas) {
    if (falla != Paso::mover) return moverOriginal(origen, destino, banderas);
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  static DWORD WINAPI Atributos(LPCWSTR ruta) {
    if (falla != Paso::atributos || !std::wstring(ruta).ends_with(L".json"))
      return atributosOriginal(ruta);
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_FILE_ATTRIBUTES;
  }
  // Wine makes the DACL up from Unix modes: answer with the one a test wants the file to have.
  static inline const wchar_t* daclDelArchivo = L"D:(A;;FA;;;SY)(A;;FA;;;BA)";
  static DWORD WINAPI Seguridad(LPCWSTR, SE_OBJECT_TYPE, SECURITY_INFORMATION, PSID*, PSID*,
                                PACL* dacl, PACL*, PSECURITY_DESCRIPTOR* descriptor) {
    if (falla == Paso::leerDacl) return ERROR_ACCESS_DENIED;
    ConvertStringSecurityDescriptorToSecurityDescriptorW(daclDelArchivo, SDDL_REVISION_1,
                                                         descriptor, nullptr);
    BOOL presente = FALSE, porDefecto = FALSE;
    GetSecurityDescriptorDacl(*descriptor, &presente, dacl, &porDefecto);
    if (falla == Paso::sinDacl) *dacl = nullptr;
    return ERROR_SUCCESS;
  }
  static BOOL WINAPI Control(PSECURITY_DESCRIPTOR descriptor, SECURITY_DESCRIPTOR_CONTROL mascara,
                             SECURITY_DESCRIPTOR_CONTROL bits) {
    if (falla != Paso::proteger) return controlOriginal(descriptor, mascara, bits);
    SetLastError(ERROR_INVALID_SECURITY_DESCR);
    return FALSE;
  }

 public:
  static void DaclDelArchivo(const wchar_t* sddl) { daclDelArchivo = sddl; }

 private:
  pruebas::Intercepta<decltype(CreateFileW)> crear_{"CreateFileW", &Crear};
  pruebas::Intercepta<decltype(WriteFile)> escribir_{"WriteFile", &Escribir};
  pruebas::Intercepta<decltype(FlushFileBuffers)> vaciar_{"FlushFileBuffers", [](HANDLE) -> BOOL {
                                                            if (falla != Paso::vaciar) return TRUE;
                                                            SetLastError(ERROR_DISK_FULL);
                                                            return FALSE;
                                                          }};
  pruebas::Intercepta<decltype(MoveFileExW)> mover_{"MoveFileExW", &Mover};
  pruebas::Intercepta<decltype(GetFileAttributesW)> atributos_{"GetFileAttributesW", &Atributos};
  pruebas::Intercepta<decltype(GetNamedSecurityInfoW)> seguridad_{"GetNamedSecurityInfoW",
                                                                  &Seguridad};
  pruebas::Intercepta<decltype(SetSecurityDescriptorControl)> control_{
      "SetSecurityDescriptorControl", &Control};
};

TEST(WritePrivateFile, CreatesTheFolderAndATemporaryAlreadyProtected) {
  CarpetaTemporal carpeta;
  const std::wstring archivo = carpeta / L"nueva\\datos\\identidad.json";
  pruebas::RelojVirtual reloj(123456789012ull);
  Escritura escritura;
  WritePrivateFile(archivo, "{\"id\":1}");
  EXPECT_EQ(LeerArchivo(archivo), "{\"id\":1}");
  ASSERT_EQ(Escritura::creaciones.size(), 1u);
  const CreacionPedida& pedida = Escritura::creaciones[0];
  EXPECT_EQ(pedida.ruta,
            archivo + L"." + std::to_wstring(GetCurrentProcessId()) + L".123456789012.tmp");
  EXPECT_EQ(pedida.acceso, static_cast<DWORD>(GENERIC_WRITE));
  EXPECT_EQ(pedida.compartir, 0u);
  EXPECT_EQ(pedida.disposicion, static_cast<DWORD>(CREATE_NEW));
  EXPECT_EQ(pedida.sddl, SddlCanonico(L"D:P(A;;FA;;;SY)(A;;FA;;;BA)"));
  EXPECT_TRUE(Temporales(carpeta / L"nueva\\datos").empty());

  // Empty contents give an empty file, protected the same way.
  const std::wstring vacio = carpeta / L"vacio.json";
  WritePrivateFile(vacio, "");
  EXPECT_TRUE(Existe(vacio));
  EXPECT_EQ(LeerArchivo(vacio), "");
  EXPECT_EQ(Escritura::creaciones.back().sddl, SddlCanonico(L"D:P(A;;FA;;;SY)(A;;FA;;;BA)"));
}

TEST(WritePrivateFile, KeepsTheExplicitRightsOfTheFileItReplaces) {
  CarpetaTemporal carpeta;
  const std::wstring archivo = carpeta / L"llamantes.json";
  EscribirArchivo(archivo, "[]");
  Escritura escritura;
  Escritura::DaclDelArchivo(L"D:AI(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;S-1-5-21-0-0-0-1000)");
  WritePrivateFile(archivo, "[1]");
  EXPECT_EQ(LeerArchivo(archivo), "[1]");
  ASSERT_EQ(Escritura::creaciones.size(), 1u);
  EXPECT_EQ(Escritura::creaciones[0].sddl,
            SddlCanonico(L"D:PAI(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;S-1-5-21-0-0-0-1000)"));
}

// A file a user planted or may change, or a second name of another file, must not lend its
// rights to the secret written over it: the secret gets the private-file DACL.
TEST(WritePrivateFile, NeverKeepsTheRightsOfAFileItCannotTrust) {
  CarpetaTemporal carpeta;
  CarpetaTemporal fuera;
  const std::wstring plantado = carpeta / L"identidad.json";
  const std::wstring escribible = carpeta / L"acceso.json";
  const std::wstring segundoNombre = carpeta / L"llamantes.json";
  EscribirArchivo(plantado, "");
  EscribirArchivo(escribible, "");
  EscribirArchivo(fuera / L"otro.dat", "otro");
  ASSERT_TRUE(CreateHardLinkW(segundoNombre.c_str(), (fuera / L"otro.dat").c_str(), nullptr));
  Escritura escritura;
  // What Wine would answer for a file anyone may read and write: it must never be kept.
  Escritura::DaclDelArchivo(L"D:(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;WD)");
  pruebas::SeguridadFingida seguridad;
  pruebas::SeguridadFingida::Fingir(L"\\identidad.json",
                                    L"O:S-1-5-21-7-7-7-1001D:(A;;FA;;;S-1-5-21-7-7-7-1001)");
  pruebas::SeguridadFingida::Fingir(L"\\acceso.json", L"O:BAD:(A;;FA;;;BA)(A;;FA;;;WD)");
  for (const std::wstring& archivo : {plantado, escribible, segundoNombre}) {
    Escritura::creaciones.clear();
    WritePrivateFile(archivo, "{\"secreto\":1}");
    EXPECT_EQ(LeerArchivo(archivo), "{\"secreto\":1}");
    ASSERT_EQ(Escritura::creaciones.size(), 1u);
    EXPECT_EQ(Escritura::creaciones[0].sddl, SddlCanonico(L"D:P(A;;FA;;;SY)(A;;FA;;;BA)"))
        << Utf16ToUtf8(archivo);
  }
  EXPECT_EQ(LeerArchivo(fuera / L"otro.dat"), "otro");
}

TEST(WritePrivateFile, LeavesTheOldContentsAndNoTemporaryWhenAStepFails) {
  struct Case {
    Paso paso;
    const char* mensaje;
  } cases[] = {
      {Paso::crear, "No se pudo crear el temporal privado."},
      {Paso::escribir, "No se pudo guardar el archivo privado."},
      {Paso::escribirCorto, "No se pudo guardar el archivo privado."},
      {Paso::vaciar, "No se pudo guardar el archivo privado."},
      {Paso::mover, "No se pudo guardar el archivo privado."},
      {Paso::atributos, "No se pudo consultar el destino privado."},
      {Paso::leerDacl, "No se pudo conservar la protección del archivo privado."},
      {Paso::sinDacl, "No se pudo conservar la protección del archivo privado."},
      {Paso::proteger, "No se pudo conservar la DACL protegida."},
  };
  CarpetaTemporal carpeta;
  const std::wstring archivo = carpeta / L"acceso.json";
  EscribirArchivo(archivo, "contenido anterior");
  Escritura escritura;
  for (const Case& c : cases) {
    Escritura::falla = c.paso;
    EXPECT_EQ(MessageOf([&] { WritePrivateFile(archivo, "contenido nuevo y más largo"); }),
              c.mensaje)
        << static_cast<int>(c.paso);
    Escritura::falla = Paso::ninguno;
    EXPECT_EQ(LeerArchivo(archivo), "contenido anterior") << static_cast<int>(c.paso);
    EXPECT_TRUE(Temporales(carpeta.ruta()).empty()) << static_cast<int>(c.paso);
  }
}

TEST(WritePrivateFile, RefusesATemporaryThatAlreadyExists) {
  CarpetaTemporal carpeta;
  const std::wstring archivo = carpeta / L"entradas.json";
  pruebas::RelojVirtual reloj(42);
  const std::wstring temporal =
      archivo + L"." + std::to_wstring(GetCurrentProcessId()) + L".42.tmp";
  EscribirArchivo(temporal, "de otro");
  EXPECT_EQ(MessageOf([&] { WritePrivateFile(archivo, "x"); }),
            "No se pudo crear el temporal privado.");
  EXPECT_EQ(LeerArchivo(temporal), "de otro");
  EXPECT_FALSE(Existe(archivo));
}

TEST(WritePrivateFile, RefusesPathsAndTargetsItMustNotWrite) {
  CarpetaTemporal carpeta;
  CarpetaTemporal destino;
  pruebas::PlantarEnlaceCarpeta(carpeta / L"enlace.json", destino.ruta());
  ::CreateDirectoryW((carpeta / L"carpeta.json").c_str(), nullptr);
  struct Case {
    std::wstring ruta;
    const char* mensaje;
  } cases[] = {
      {L"identidad.json", "Ruta o tamaño privado no valido."},
      {L"C:", "Ruta o tamaño privado no valido."},
      {L"1:\\datos\\x.json", "Ruta o tamaño privado no valido."},
      {L"C:datos\\x.json", "Ruta o tamaño privado no valido."},
      {std::wstring(L"C:\\a\0b\\x.json", 13), "Ruta o tamaño privado no valido."},
      {carpeta / L"carpeta.json", "El destino privado no es un archivo normal."},
      {carpeta / L"enlace.json", "El destino privado no es un archivo normal."},
      // Accepted by the form check, but never a place for elevated secrets.
      {L"\\\\servidor\\recurso\\x.json", "Se exige una ruta local absoluta."},
  };
  for (const Case& c : cases)
    EXPECT_EQ(MessageOf([&] { WritePrivateFile(c.ruta, "{}"); }), c.mensaje);
  EXPECT_TRUE(pruebas::Existe(carpeta / L"enlace.json"));
  EXPECT_TRUE(Temporales(destino.ruta()).empty());
}

TEST(WritePrivateFile, ReportsADescriptorThatDoesNotConvert) {
  CarpetaTemporal carpeta;
  auto convertir = INTERCEPTA(ConvertStringSecurityDescriptorToSecurityDescriptorW,
                              [](LPCWSTR, DWORD, PSECURITY_DESCRIPTOR*, PULONG) -> BOOL {
                                SetLastError(ERROR_NOT_ENOUGH_MEMORY);
                                return FALSE;
                              });
  EXPECT_EQ(MessageOf([&] { WritePrivateFile(carpeta / L"nuevo.json", "{}"); }),
            "No se pudo proteger el archivo privado.");
  EXPECT_FALSE(Existe(carpeta / L"nuevo.json"));
}

// --- ReadPrivateFile
// ------------------------------------------------------------------------------

TEST(ReadPrivateFile, ReadsUpToTheLimitAndMissingFilesAsEmpty) {
  CarpetaTemporal carpeta;
  EscribirArchivo(carpeta / L"cinco.json", "12345");
  EXPECT_EQ(ReadPrivateFile(carpeta / L"cinco.json", 5), "12345");
  EXPECT_EQ(MessageOf([&] { (void)ReadPrivateFile(carpeta / L"cinco.json", 4); }),
            "Archivo privado no valido.");
  EXPECT_EQ(ReadPrivateFile(carpeta / L"falta.json", 65536), "");
  EXPECT_EQ(ReadPrivateFile(carpeta / L"falta\\tambien.json", 65536), "");
  EXPECT_EQ(MessageOf([&] { (void)ReadPrivateFile(carpeta.ruta(), 65536); }),
            "Archivo privado no valido.");
}

TEST(ReadPrivateFile, FailsWithItsMessages) {
  CarpetaTemporal carpeta;
  const std::wstring archivo = carpeta / L"identidad.json";
  EscribirArchivo(archivo, "{\"id\":\"abc\"}");
  enum PasoLectura { ninguno, abrir, informacion, enlace, tamano, leer, leerCorto };
  static PasoLectura paso;
  static decltype(&CreateFileW) crearOriginal;
  static decltype(&GetFileInformationByHandle) informacionOriginal;
  static decltype(&GetFileSizeEx) tamanoOriginal;
  static decltype(&ReadFile) leerOriginal;
  auto crear =
      INTERCEPTA(CreateFileW,
                 [](LPCWSTR ruta, DWORD acceso, DWORD compartir, LPSECURITY_ATTRIBUTES seguridad,
                    DWORD disposicion, DWORD banderas, HANDLE plantilla) -> HANDLE {
                   if (paso != abrir)
                     return crearOriginal(ruta, acceso, compartir, seguridad, disposicion, banderas,
                                          plantilla);
                   SetLastError(ERROR_SHARING_VIOLATION);
                   return INVALID_HANDLE_VALUE;
                 });
  crearOriginal = crear.original();
  auto info = INTERCEPTA(GetFileInformationByHandle,
                         [](HANDLE h, LPBY_HANDLE_FILE_INFORMATION datos) -> BOOL {
                           if (paso == informacion) return FALSE;
                           const BOOL hecho = informacionOriginal(h, datos);
                           if (paso == enlace)
                             datos->dwFileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
                           return hecho;
                         });
  informacionOriginal = info.original();
  auto tam = INTERCEPTA(GetFileSizeEx, [](HANDLE h, PLARGE_INTEGER valor) -> BOOL {
    return paso != tamano && tamanoOriginal(h, valor);
  });
  tamanoOriginal = tam.original();
  auto lectura = INTERCEPTA(
      ReadFile,
      [](HANDLE h, LPVOID datos, DWORD largo, LPDWORD leidos, LPOVERLAPPED solapado) -> BOOL {
        if (paso == leer) return FALSE;
        return leerOriginal(h, datos, paso == leerCorto ? largo - 1 : largo, leidos, solapado);
      });
  leerOriginal = lectura.original();
  struct Case {
    PasoLectura paso;
    const char* mensaje;
  } cases[] = {
      {abrir, "No se puede leer el archivo privado."},
      {informacion, "Archivo privado no valido."},
      {enlace, "Archivo privado no valido."},
      {tamano, "Archivo privado no valido."},
      {leer, "Lectura privada incompleta."},
      {leerCorto, "Lectura privada incompleta."},
      {ninguno, "(no exception)"},
  };
  for (const Case& c : cases) {
    paso = c.paso;
    EXPECT_EQ(MessageOf([&] { (void)ReadPrivateFile(archivo, 65536); }), c.mensaje) << c.paso;
  }
}

}  // namespace
}  // namespace tavelora
