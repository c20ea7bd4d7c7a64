#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "archivos/file_operations.h"
#include "base/manejadores.h"
#include "base/path_rules.h"
#include "base/text.h"
#include "pruebas/apoyo/carpetas.h"
#include "pruebas/apoyo/intercepcion.h"
#include "pruebas/apoyo/reloj_virtual.h"
#include "pruebas/archivos/seguridad_fingida.h"
#include "pruebas/archivos/seguridad_pedida.h"

namespace tavelora {

// For the assertions on the counts; found by argument-dependent lookup.
inline bool operator==(const DeletionCounts& a, const DeletionCounts& b) {
  return a.deleted == b.deleted && a.failed == b.failed;
}
inline void PrintTo(const DeletionCounts& c, std::ostream* os) {
  *os << "{deleted " << c.deleted << ", failed " << c.failed << "}";
}

namespace {

using pruebas::CarpetaTemporal;
using pruebas::EscribirArchivo;
using pruebas::Existe;
using pruebas::Intercepta;
using pruebas::LeerArchivo;
using pruebas::MessageOf;
using pruebas::PlantarEnlaceCarpeta;
using pruebas::RegistroSeguridad;

std::vector<std::uint8_t> Bytes(const std::string& texto) {
  return std::vector<std::uint8_t>(texto.begin(), texto.end());
}

void CrearCarpeta(const std::wstring& ruta) {
  ASSERT_TRUE(CreateDirectoryW(ruta.c_str(), nullptr));
}

// Names a user can give entries of a folder of their own through the "\\?\" form, which a plain
// path would trim to another name, to the parent itself, or to a device.
struct NombreHostil {
  const wchar_t* nombre;
  bool carpeta;  // a folder holding one file, else a file
};
constexpr NombreHostil kNombresHostiles[] = {
    {L"...", true},  {L" ", true},    {L". .", true},      {L"a.txt.", false},
    {L"sp ", false}, {L"CON", false}, {L"nul.txt", false}, {L"x.", true},
};

// The "\\?\" form, in which Windows takes every name as it stands.
std::wstring Exacta(const std::wstring& ruta) {
  return L"\\\\?\\" + ruta;
}

// Plants an entry exactly as named, and returns how many items it made.
unsigned PlantarExacto(const std::wstring& ruta, bool carpeta) {
  const std::wstring exacta = Exacta(ruta);
  if (carpeta) {
    EXPECT_TRUE(CreateDirectoryW(exacta.c_str(), nullptr));
    EscribirArchivo(exacta + L"\\dentro.txt", "d");
    return 2;
  }
  EscribirArchivo(exacta, "h");
  return 1;
}

std::string Ascii(const std::wstring& nombre) {
  return std::string(nombre.begin(), nombre.end());
}

bool ExisteExacto(const std::wstring& ruta) {
  return GetFileAttributesW(Exacta(ruta).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// --- CopyVerified -------------------------------------------------------------------------

TEST(CopyVerified, ReplacesAnExistingTarget) {
  CarpetaTemporal carpeta;
  EscribirArchivo(carpeta / L"origen.exe", "nuevo contenido");
  EscribirArchivo(carpeta / L"destino.exe", "contenido anterior, más largo");
  CopyVerified(carpeta / L"origen.exe", carpeta / L"destino.exe");
  EXPECT_EQ(LeerArchivo(carpeta / L"destino.exe"), "nuevo contenido");
}

TEST(CopyVerified, ReportsAFailedCopyAndADifferentCopy) {
  CarpetaTemporal carpeta;
  EscribirArchivo(carpeta / L"origen.exe", "contenido");
  static bool estropear;
  auto copiar = INTERCEPTA(CopyFileW, [](LPCWSTR origen, LPCWSTR destino, BOOL) -> BOOL {
    if (!estropear) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    pruebas::EscribirArchivo(destino, "otra cosa");
    return origen != nullptr;
  });
  estropear = false;
  EXPECT_EQ(MessageOf([&] { CopyVerified(carpeta / L"origen.exe", carpeta / L"a.exe"); }),
            "No se pudo copiar un archivo de instalación.");
  EXPECT_FALSE(Existe(carpeta / L"a.exe"));
  estropear = true;
  // A copy that does not match never takes the target's place: the old file stays whole.
  EscribirArchivo(carpeta / L"b.exe", "la versión anterior");
  EXPECT_EQ(MessageOf([&] { CopyVerified(carpeta / L"origen.exe", carpeta / L"b.exe"); }),
            "La copia SHA-256 no coincide.");
  EXPECT_EQ(LeerArchivo(carpeta / L"b.exe"), "la versión anterior");
  WIN32_FIND_DATAW hallado{};
  const HANDLE resto = FindFirstFileW((carpeta / L"b.exe.*.tmp").c_str(), &hallado);
  EXPECT_EQ(resto, INVALID_HANDLE_VALUE);  // no copy left beside it
  if (resto != INVALID_HANDLE_VALUE) FindClose(resto);
}

// The source is a file held open since before someone renamed it and put another in its place:
// the copy is the held file, whole, wherever its read position was left.
TEST(CopyVerifiedFrom, CopiesTheHeldFileNotWhatItsPathNowNames) {
  CarpetaTemporal carpeta;
  EscribirArchivo(carpeta / L"instalador.exe", "el programa que corre");
  UniqueHandle sostenido(CreateFileW((carpeta / L"instalador.exe").c_str(), GENERIC_READ,
                                     FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(sostenido);
  char principio[3] = {};
  DWORD leidos = 0;
  ASSERT_TRUE(ReadFile(sostenido.get(), principio, sizeof principio, &leidos, nullptr));
  ASSERT_TRUE(MoveFileW((carpeta / L"instalador.exe").c_str(), (carpeta / L"apartado").c_str()));
  EscribirArchivo(carpeta / L"instalador.exe", "otro programa");
  EscribirArchivo(carpeta / L"copia.exe", "la copia anterior, más larga que la nueva");
  CopyVerifiedFrom(sostenido.get(), carpeta / L"copia.exe");
  EXPECT_EQ(LeerArchivo(carpeta / L"copia.exe"), "el programa que corre");
}

TEST(CopyVerifiedFrom, FailsWithItsMessages) {
  CarpetaTemporal carpeta;
  EscribirArchivo(carpeta / L"origen.exe", "contenido");
  CreateDirectoryW((carpeta / L"carpeta").c_str(), nullptr);
  CarpetaTemporal lejos;
  PlantarEnlaceCarpeta(carpeta / L"enlace", lejos.ruta());
  const auto abrir = [](const std::wstring& ruta) {
    return UniqueHandle(CreateFileW(ruta.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  };
  UniqueHandle origen = abrir(carpeta / L"origen.exe");
  UniqueHandle deCarpeta = abrir(carpeta / L"carpeta");
  ASSERT_TRUE(origen);
  ASSERT_TRUE(deCarpeta);
  struct Caso {
    const char* nombre;
    HANDLE fuente;
    std::wstring destino;
    const char* mensaje;
  };
  const Caso casos[] = {
      {"no handle", nullptr, carpeta / L"a.exe", "No se pudo copiar un archivo de instalación."},
      {"invalid handle", INVALID_HANDLE_VALUE, carpeta / L"b.exe",
       "No se pudo copiar un archivo de instalación."},
      {"a folder", deCarpeta.get(), carpeta / L"c.exe",
       "No se pudo copiar un archivo de instalación."},
      {"target behind a link", origen.get(), carpeta / L"enlace\\d.exe",
       "La ruta tiene una redirección."},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.nombre);
    EXPECT_EQ(MessageOf([&] { CopyVerifiedFrom(caso.fuente, caso.destino); }), caso.mensaje);
  }
  EXPECT_FALSE(Existe(lejos / L"d.exe"));

  {
    auto leer = INTERCEPTA(ReadFile, [](HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED) -> BOOL {
      SetLastError(ERROR_READ_FAULT);
      return FALSE;
    });
    EXPECT_EQ(MessageOf([&] { CopyVerifiedFrom(origen.get(), carpeta / L"e.exe"); }),
              "No se pudo copiar un archivo de instalación.");
  }
  {
    static Intercepta<decltype(WriteFile)>* escribir;
    auto cambiado =
        INTERCEPTA(WriteFile,
                   [](HANDLE archivo, LPCVOID datos, DWORD cuantos, LPDWORD escritos,
                      LPOVERLAPPED solapado) -> BOOL {
                     std::string otro(static_cast<const char*>(datos), cuantos);
                     otro[0] = 'X';
                     return escribir->original()(archivo, otro.data(), cuantos, escritos, solapado);
                   });
    escribir = &cambiado;
    EXPECT_EQ(MessageOf([&] { CopyVerifiedFrom(origen.get(), carpeta / L"f.exe"); }),
              "La copia SHA-256 no coincide.");
  }
  {
    // A write that stops half-way (a full disk; a run ended there is the same) leaves the copy
    // there before whole: the new one is written beside it and only then moved over it.
    EscribirArchivo(carpeta / L"g.exe", "la copia anterior");
    auto lleno = INTERCEPTA(WriteFile, [](HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED) -> BOOL {
      SetLastError(ERROR_DISK_FULL);
      return FALSE;
    });
    EXPECT_EQ(MessageOf([&] { CopyVerifiedFrom(origen.get(), carpeta / L"g.exe"); }),
              "No se pudo copiar un archivo de instalación.");
    EXPECT_EQ(LeerArchivo(carpeta / L"g.exe"), "la copia anterior");
  }
  EXPECT_EQ(LeerArchivo(carpeta / L"f.exe"), "Xontenido");  // left in place
}

TEST(CopyVerifiedWithRetry, TriesFiveTimesTwoHundredMillisecondsApart) {
  CarpetaTemporal carpeta;
  EscribirArchivo(carpeta / L"origen.dll", "contenido");
  static int intentos;
  static int fallos;  // how many of the first attempts fail
  auto copiar = INTERCEPTA(CopyFileW, [](LPCWSTR, LPCWSTR destino, BOOL) -> BOOL {
    ++intentos;
    // The fifth failure is a different one: its own message is the one that must travel.
    if (intentos == 5 && fallos >= 5) {
      pruebas::EscribirArchivo(destino, "estropeado");
      return TRUE;
    }
    if (intentos <= fallos) {
      SetLastError(ERROR_SHARING_VIOLATION);
      return FALSE;
    }
    pruebas::EscribirArchivo(destino, "contenido");
    return TRUE;
  });
  struct Case {
    int fallos;
    int intentos;
    std::uint64_t dormido;
    const char* mensaje;
  } cases[] = {
      {0, 1, 0, "(no exception)"},
      {2, 3, 400, "(no exception)"},
      {5, 5, 800, "La copia SHA-256 no coincide."},
  };
  for (const Case& c : cases) {
    pruebas::RelojVirtual reloj;
    intentos = 0;
    fallos = c.fallos;
    EXPECT_EQ(MessageOf([&] {
                CopyVerifiedWithRetry(carpeta / L"origen.dll", carpeta / L"destino.dll");
              }),
              c.mensaje);
    EXPECT_EQ(intentos, c.intentos);
    EXPECT_EQ(pruebas::RelojVirtual::Dormido(), c.dormido);
  }
}

// --- CopyBackupTree -------------------------------------------------------------------------

TEST(CopyBackupTree, CopiesTheTreeLeavingOutTopLevelNamesAndLogs) {
  CarpetaTemporal origen;
  CarpetaTemporal destino;
  EscribirArchivo(origen / L"agente.exe", "a");
  EscribirArchivo(origen / L"instalacion10.LOG", "registro");
  EscribirArchivo(origen / L".log", "solo extension");
  EscribirArchivo(origen / L"notas.log.txt", "n");
  CrearCarpeta(origen / L"anterior");
  EscribirArchivo(origen / L"anterior\\viejo.exe", "v");
  CrearCarpeta(origen / L"Paquete10");
  EscribirArchivo(origen / L"Paquete10\\p.bin", "p");
  CrearCarpeta(origen / L"datos");
  CrearCarpeta(origen / L"datos\\anterior");
  EscribirArchivo(origen / L"datos\\anterior\\x.txt", "x");
  EscribirArchivo(origen / L"datos\\servicio.log", "s");

  RegistroSeguridad registro;
  const std::wstring respaldo = destino / L"respaldo";
  CopyBackupTree(origen.ruta(), respaldo, {L"anterior", L"paquete10", L"actualizacion"});

  EXPECT_EQ(
      pruebas::ContenidoArbol(respaldo),
      (std::vector<std::wstring>{L".log=solo extension", L"Paquete10\\", L"Paquete10\\p.bin=p",
                                 L"agente.exe=a", L"datos\\", L"datos\\anterior\\",
                                 L"datos\\anterior\\x.txt=x", L"notas.log.txt=n"}));
  // Every folder of the backup, and only they, got the folder descriptor Users may read.
  std::vector<std::wstring> protegidas;
  for (const pruebas::SeguridadPedida& pedida : RegistroSeguridad::pedidas()) {
    EXPECT_EQ(pedida.sddl,
              pruebas::SddlCanonico(L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;GRGX;;;BU)"));
    protegidas.push_back(pedida.ruta.substr(respaldo.size()));
  }
  std::sort(protegidas.begin(), protegidas.end());
  EXPECT_EQ(protegidas,
            (std::vector<std::wstring>{L"", L"\\Paquete10", L"\\datos", L"\\datos\\anterior"}));
}

TEST(CopyBackupTree, StopsAtALinkAndAtAListingThatFails) {
  CarpetaTemporal origen;
  CarpetaTemporal destino;
  CarpetaTemporal fuera;
  EscribirArchivo(fuera / L"secreto.txt", "s");
  CrearCarpeta(origen / L"sub");
  pruebas::PlantarEnlaceCarpeta(origen / L"sub\\enlace", fuera.ruta());
  EXPECT_EQ(MessageOf([&] { CopyBackupTree(origen.ruta(), destino / L"r1", {}); }),
            "El respaldo contiene un enlace.");
  EXPECT_FALSE(Existe(destino / L"r1\\sub\\enlace"));
  // A top-level link is met too, unless it is left out by name and so never looked at.
  pruebas::PlantarEnlaceCarpeta(origen / L"anterior", fuera.ruta());
  EXPECT_EQ(MessageOf([&] { CopyBackupTree(origen.ruta(), destino / L"r2", {L"sub"}); }),
            "El respaldo contiene un enlace.");
  EXPECT_NO_THROW(CopyBackupTree(origen.ruta(), destino / L"r3", {L"sub", L"anterior"}));
  EXPECT_FALSE(Existe(destino / L"r3\\secreto.txt"));

  auto primero = INTERCEPTA(FindFirstFileW, [](LPCWSTR, LPWIN32_FIND_DATAW) -> HANDLE {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  });
  EXPECT_EQ(MessageOf([&] { CopyBackupTree(origen.ruta(), destino / L"r4", {}); }),
            "No se pudo enumerar el respaldo.");
}

TEST(CopyBackupTree, DoesNotMistakeAListingCutShortForTheEnd) {
  CarpetaTemporal origen;
  CarpetaTemporal destino;
  EscribirArchivo(origen / L"a.exe", "a");
  EscribirArchivo(origen / L"b.exe", "b");
  auto siguiente = INTERCEPTA(FindNextFileW, [](HANDLE, LPWIN32_FIND_DATAW) -> BOOL {
    SetLastError(ERROR_NETNAME_DELETED);
    return FALSE;
  });
  EXPECT_EQ(MessageOf([&] { CopyBackupTree(origen.ruta(), destino / L"r", {}); }),
            "No se pudo enumerar el respaldo.");
}

TEST(CopyBackupTree, StopsAtAnEntryAPlainPathCannotReach) {
  for (const NombreHostil& hostil : kNombresHostiles) {
    CarpetaTemporal origen;
    CarpetaTemporal destino;
    // What a plain path for the odd name would reach instead, if it exists.
    EscribirArchivo(origen / L"a.txt", "a");
    EscribirArchivo(origen / L"sp", "s");
    EscribirArchivo(origen / L"x", "x");
    PlantarExacto(origen / hostil.nombre, hostil.carpeta);
    EXPECT_EQ(MessageOf([&] { CopyBackupTree(origen.ruta(), destino / L"r", {}); }),
              "No se pudo copiar un archivo de instalación.")
        << "[" << Ascii(hostil.nombre) << "]";
  }
}

// --- SaveFile and ReadFileLimited -------------------------------------------------------------

TEST(SaveFile, WritesTheWholeFileReplacingTheOldOne) {
  CarpetaTemporal carpeta;
  const std::wstring archivo = carpeta / L"instalacion10.json";
  EscribirArchivo(archivo, "un contenido anterior bastante más largo");
  SaveFile(archivo, Bytes("{}"));
  EXPECT_EQ(LeerArchivo(archivo), "{}");
  SaveFile(archivo, {});
  EXPECT_EQ(LeerArchivo(archivo), "");
}

// Which step of a save or read the interceptions below make fail.
enum class Paso {
  ninguno,
  abrir,
  escribir,
  escribirCorto,
  vaciar,
  mover,
  informacion,
  enlace,
  tamano,
  leer,
  leerCorto
};
Paso pasoQueFalla = Paso::ninguno;
std::wstring rutaVigilada;  // only this file's calls are touched

struct FallosDeArchivo {
  static inline decltype(&CreateFileW) crearOriginal = nullptr;
  static inline decltype(&WriteFile) escribirOriginal = nullptr;
  static inline decltype(&ReadFile) leerOriginal = nullptr;
  static inline decltype(&GetFileInformationByHandle) informacionOriginal = nullptr;
  static inline decltype(&GetFileSizeEx) tamanoOriginal = nullptr;
  static inline decltype(&MoveFileExW) moverOriginal = nullptr;

  FallosDeArchivo() {
    crearOriginal = crear.original();
    escribirOriginal = escribir.original();
    leerOriginal = leer.original();
    informacionOriginal = informacion.original();
    tamanoOriginal = tamano.original();
    moverOriginal = mover.original();
  }
  ~FallosDeArchivo() { pasoQueFalla = Paso::ninguno; }

  pruebas::Intercepta<decltype(CreateFileW)> crear{
      "CreateFileW",
      [](LPCWSTR ruta, DWORD acceso, DWORD compartir, LPSECURITY_ATTRIBUTES seguridad,
         DWORD disposicion, DWORD banderas, HANDLE plantilla) -> HANDLE {
        // The save opens a temporary file beside the watched one, named after it.
        if (pasoQueFalla == Paso::abrir && std::wstring_view(ruta).starts_with(rutaVigilada)) {
          SetLastError(ERROR_ACCESS_DENIED);
          return INVALID_HANDLE_VALUE;
        }
        return crearOriginal(ruta, acceso, compartir, seguridad, disposicion, banderas, plantilla);
      }};
  pruebas::Intercepta<decltype(WriteFile)> escribir{
      "WriteFile",
      [](HANDLE archivo, LPCVOID datos, DWORD largo, LPDWORD escritos,
         LPOVERLAPPED solapado) -> BOOL {
        if (pasoQueFalla == Paso::escribir) {
          SetLastError(ERROR_DISK_FULL);
          return FALSE;
        }
        if (pasoQueFalla == Paso::escribirCorto && largo > 1) largo /= 2;
        return escribirOriginal(archivo, datos, largo, escritos, solapado);
      }};
  pruebas::Intercepta<decltype(FlushFileBuffers)> vaciar{"FlushFileBuffers", [](HANDLE) -> BOOL {
                                                           if (pasoQueFalla != Paso::vaciar)
                                                             return TRUE;
                                                           SetLastError(ERROR_DISK_FULL);
                                                           return FALSE;
                                                         }};
  pruebas::Intercepta<decltype(MoveFileExW)> mover{
      "MoveFileExW", [](LPCWSTR de, LPCWSTR a, DWORD banderas) -> BOOL {
        if (pasoQueFalla != Paso::mover) return moverOriginal(de, a, banderas);
        SetLastError(ERROR_SHARING_VIOLATION);
        return FALSE;
      }};
  pruebas::Intercepta<decltype(GetFileInformationByHandle)> informacion{
      "GetFileInformationByHandle", [](HANDLE archivo, LPBY_HANDLE_FILE_INFORMATION datos) -> BOOL {
        if (pasoQueFalla == Paso::informacion) {
          SetLastError(ERROR_INVALID_FUNCTION);
          return FALSE;
        }
        const BOOL hecho = informacionOriginal(archivo, datos);
        if (pasoQueFalla == Paso::enlace) datos->dwFileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
        return hecho;
      }};
  pruebas::Intercepta<decltype(GetFileSizeEx)> tamano{
      "GetFileSizeEx", [](HANDLE archivo, PLARGE_INTEGER tam) -> BOOL {
        if (pasoQueFalla != Paso::tamano) return tamanoOriginal(archivo, tam);
        SetLastError(ERROR_INVALID_FUNCTION);
        return FALSE;
      }};
  pruebas::Intercepta<decltype(ReadFile)> leer{
      "ReadFile",
      [](HANDLE archivo, LPVOID datos, DWORD largo, LPDWORD leidos, LPOVERLAPPED solapado) -> BOOL {
        if (pasoQueFalla == Paso::leer) {
          SetLastError(ERROR_IO_DEVICE);
          return FALSE;
        }
        if (pasoQueFalla == Paso::leerCorto && largo > 1) largo /= 2;
        return leerOriginal(archivo, datos, largo, leidos, solapado);
      }};
};

// A save that stops at any step (a full disk, a forced end while writing) leaves the old file
// whole: the update that reads the record next must never find it cut short.
TEST(SaveFile, FailsWithItsMessageAtEveryStepAndKeepsTheOldFileWhole) {
  CarpetaTemporal carpeta;
  rutaVigilada = carpeta / L"guardado.bin";
  const std::string anterior = "{\"tarea\": \"\\\\Tavelora\\\\Inicio\"}";
  EscribirArchivo(rutaVigilada, anterior);
  FallosDeArchivo fallos;
  for (Paso p : {Paso::abrir, Paso::escribir, Paso::escribirCorto, Paso::vaciar, Paso::mover}) {
    pasoQueFalla = p;
    EXPECT_EQ(MessageOf([&] { SaveFile(rutaVigilada, Bytes("contenido")); }),
              "No se pudo guardar el archivo.")
        << static_cast<int>(p);
    pasoQueFalla = Paso::ninguno;
    EXPECT_EQ(LeerArchivo(rutaVigilada), anterior) << static_cast<int>(p);
    EXPECT_EQ(pruebas::ContenidoArbol(carpeta.ruta()).size(), 1u) << static_cast<int>(p);
  }
}

TEST(SaveFile, RefusesMoreThanSixtyFourMebibytesBeforeTouchingTheFile) {
  CarpetaTemporal carpeta;
  const std::wstring archivo = carpeta / L"grande.bin";
  EscribirArchivo(archivo, "anterior");
  std::vector<std::uint8_t> grande(67108865);
  EXPECT_EQ(MessageOf([&] { SaveFile(archivo, grande); }), "No se pudo guardar el archivo.");
  EXPECT_EQ(LeerArchivo(archivo), "anterior");
  grande.pop_back();
  EXPECT_NO_THROW(SaveFile(archivo, grande));
}

TEST(ReadFileLimited, ReadsUpToTheLimit) {
  CarpetaTemporal carpeta;
  EscribirArchivo(carpeta / L"cuatro.json", "1234");
  EXPECT_EQ(ReadFileLimited(carpeta / L"cuatro.json", 4), Bytes("1234"));
  EXPECT_EQ(MessageOf([&] { (void)ReadFileLimited(carpeta / L"cuatro.json", 3); }),
            "No se pudo leer el archivo limitado.");
  EscribirArchivo(carpeta / L"vacio.json", "");
  rutaVigilada.clear();
  FallosDeArchivo fallos;
  pasoQueFalla = Paso::leer;  // an empty file is not read at all
  EXPECT_TRUE(ReadFileLimited(carpeta / L"vacio.json", 16384).empty());
}

TEST(ReadFileLimited, FailsWithItsMessages) {
  CarpetaTemporal carpeta;
  rutaVigilada = carpeta / L"registro.json";
  EscribirArchivo(rutaVigilada, "{\"version\":1}");
  struct Case {
    Paso paso;
    std::wstring ruta;
    const char* mensaje;
  } cases[] = {
      {Paso::ninguno, carpeta / L"no-existe.json", "No se pudo leer el archivo limitado."},
      {Paso::ninguno, carpeta.ruta(), "No se pudo leer el archivo limitado."},
      {Paso::abrir, rutaVigilada, "No se pudo leer el archivo limitado."},
      {Paso::informacion, rutaVigilada, "No se pudo leer el archivo limitado."},
      {Paso::enlace, rutaVigilada, "No se pudo leer el archivo limitado."},
      {Paso::tamano, rutaVigilada, "No se pudo leer el archivo limitado."},
      {Paso::leer, rutaVigilada, "Lectura incompleta."},
      {Paso::leerCorto, rutaVigilada, "Lectura incompleta."},
  };
  FallosDeArchivo fallos;
  for (const Case& c : cases) {
    pasoQueFalla = c.paso;
    EXPECT_EQ(MessageOf([&] { (void)ReadFileLimited(c.ruta, 16384); }), c.mensaje)
        << static_cast<int>(c.paso);
  }
}

// --- DeleteTree ----------------------------------------------------------------------------------

TEST(DeleteTree, DeletesATreeAndPassesOverAMissingPath) {
  CarpetaTemporal carpeta;
  const std::wstring arbol = carpeta / L"arbol";
  CrearCarpeta(arbol);
  CrearCarpeta(arbol + L"\\sub");
  EscribirArchivo(arbol + L"\\sub\\a.txt", "a");
  EscribirArchivo(arbol + L"\\b.txt", "b");
  DeleteTree(arbol);
  EXPECT_FALSE(Existe(arbol));
  EXPECT_TRUE(Existe(carpeta.ruta()));
  EXPECT_NO_THROW(DeleteTree(arbol));
  EXPECT_NO_THROW(DeleteTree(carpeta / L"falta\\tambien", ProtectTree(carpeta.ruta(), false)));
}

TEST(DeleteTree, RefusesShortPathsBeforeTouchingAnything) {
  CarpetaTemporal carpeta;
  const ProtectedTree protegido = ProtectTree(carpeta.ruta(), false);
  static int llamadas;
  llamadas = 0;
  // Nothing may be removed even if the refusal were missing.
  auto atributos = INTERCEPTA(GetFileAttributesW, [](LPCWSTR) -> DWORD {
    ++llamadas;
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_FILE_ATTRIBUTES;
  });
  auto borrar = INTERCEPTA(DeleteFileW, [](LPCWSTR) -> BOOL {
    ++llamadas;
    return FALSE;
  });
  auto quitar = INTERCEPTA(RemoveDirectoryW, [](LPCWSTR) -> BOOL {
    ++llamadas;
    return FALSE;
  });
  // A trailing backslash does not make a path longer.
  for (const wchar_t* ruta :
       {L"C:\\", L"C:\\Windows", L"C:\\abcdefgh", L"c:\\x\\..\\Windows\\", L"C:\\Windows\\..",
        L"C:\\abcdefgh\\", L"C:\\probe\\dt\\", L"C:\\probe\\dt\\\\", L"C:\\probe\\dt\\ "}) {
    EXPECT_EQ(MessageOf([&] { DeleteTree(ruta); }), "Ruta de borrado demasiado corta.")
        << Ascii(ruta);
    EXPECT_EQ(MessageOf([&] { DeleteTree(ruta, protegido); }), "Ruta de borrado demasiado corta.");
  }
  EXPECT_EQ(llamadas, 0);
  EXPECT_NO_THROW(DeleteTree(L"C:\\abcdefghi"));  // twelve units: examined, found missing
  EXPECT_GT(llamadas, 0);
}

TEST(DeleteTree, ReportsAnExaminationThatFailsForAnotherReason) {
  CarpetaTemporal carpeta;
  static std::wstring vigilada;
  static DWORD error;
  static decltype(&GetFileAttributesW) original;
  vigilada = carpeta / L"x.txt";
  auto atributos = INTERCEPTA(GetFileAttributesW, [](LPCWSTR ruta) -> DWORD {
    if (vigilada != ruta && Exacta(vigilada) != ruta) return original(ruta);
    SetLastError(error);
    return INVALID_FILE_ATTRIBUTES;
  });
  original = atributos.original();
  for (DWORD e : {ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND})
    EXPECT_NO_THROW((error = e, DeleteTree(vigilada)));
  error = ERROR_ACCESS_DENIED;
  EXPECT_EQ(MessageOf([&] { DeleteTree(vigilada); }), "No se pudo examinar lo que se quita.");
}

TEST(DeleteTree, PostponesOnlyInsideATreeItProtectedWithEveryFolderOnTheWayTrusted) {
  struct Aplazado {
    std::wstring ruta;
    bool sinDestino;
    DWORD banderas;
  };
  static std::vector<Aplazado> aplazados;
  static std::vector<std::pair<std::wstring, std::wstring>> renombrados;
  static BOOL aplazar;
  static decltype(&DeleteFileW) borrarOriginal;
  static decltype(&MoveFileExW) moverOriginal;
  auto borrar = INTERCEPTA(DeleteFileW, [](LPCWSTR ruta) -> BOOL {
    if (std::wstring(ruta).ends_with(L"\\retenido.dat")) {
      SetLastError(ERROR_SHARING_VIOLATION);
      return FALSE;
    }
    return borrarOriginal(ruta);
  });
  borrarOriginal = borrar.original();
  // A rename really happens; a postponement would write the prefix's pending renames: it is
  // recorded instead.
  auto mover = INTERCEPTA(MoveFileExW, [](LPCWSTR ruta, LPCWSTR nuevo, DWORD banderas) -> BOOL {
    if (nuevo != nullptr && (banderas & MOVEFILE_DELAY_UNTIL_REBOOT) == 0) {
      renombrados.emplace_back(ruta, nuevo);
      return moverOriginal(ruta, nuevo, banderas);
    }
    aplazados.push_back({ruta, nuevo == nullptr, banderas});
    SetLastError(aplazar ? ERROR_SUCCESS : ERROR_ACCESS_DENIED);
    return aplazar;
  });
  moverOriginal = mover.original();
  pruebas::SeguridadFingida seguridad;
  // The held file is waited for before it is postponed: in virtual time.
  pruebas::RelojVirtual reloj;
  // How "sub", the folder of the held file, looks to the deletion.
  enum class Sub { propia, deUnUsuario, escribible, sinDacl };
  enum class Arbol { ninguno, elMismo, elMismoConBarra, padre, hermano, prefijo, hijo, ausente };
  struct Case {
    Arbol arbol;
    Sub sub;
    BOOL aplazar;
    const char* mensaje;
    std::size_t aplazados;
  } cases[] = {
      {Arbol::elMismo, Sub::propia, TRUE, "(no exception)", 3},
      {Arbol::elMismoConBarra, Sub::propia, TRUE, "(no exception)", 3},
      {Arbol::padre, Sub::propia, TRUE, "(no exception)", 3},
      {Arbol::ninguno, Sub::propia, TRUE, "No se pudo quitar el archivo ni aplazarlo.", 0},
      {Arbol::hermano, Sub::propia, TRUE, "No se pudo quitar el archivo ni aplazarlo.", 0},
      {Arbol::prefijo, Sub::propia, TRUE, "No se pudo quitar el archivo ni aplazarlo.", 0},
      {Arbol::hijo, Sub::propia, TRUE, "No se pudo quitar el archivo ni aplazarlo.", 0},
      {Arbol::ausente, Sub::propia, TRUE, "No se pudo quitar el archivo ni aplazarlo.", 0},
      {Arbol::elMismo, Sub::propia, FALSE, "No se pudo quitar el archivo ni aplazarlo.", 1},
      // A folder a user could write is one where a link could stand by the restart.
      {Arbol::elMismo, Sub::deUnUsuario, TRUE, "No se pudo quitar el archivo ni aplazarlo.", 0},
      {Arbol::elMismo, Sub::escribible, TRUE, "No se pudo quitar el archivo ni aplazarlo.", 0},
      {Arbol::elMismo, Sub::sinDacl, TRUE, "No se pudo quitar el archivo ni aplazarlo.", 0},
      {Arbol::padre, Sub::deUnUsuario, TRUE, "No se pudo quitar el archivo ni aplazarlo.", 0},
  };
  for (const Case& c : cases) {
    CarpetaTemporal carpeta;
    const std::wstring arbol = carpeta / L"arbol";
    CrearCarpeta(arbol);
    CrearCarpeta(arbol + L"\\sub");
    CrearCarpeta(carpeta / L"otro");
    CrearCarpeta(carpeta / L"arb");
    EscribirArchivo(arbol + L"\\sub\\retenido.dat", "r");
    EscribirArchivo(arbol + L"\\otro.dat", "o");
    aplazados.clear();
    renombrados.clear();
    aplazar = c.aplazar;
    const std::wstring raices[] = {L"",
                                   arbol,
                                   arbol + L"\\",
                                   carpeta.ruta(),
                                   carpeta / L"otro",
                                   carpeta / L"arb",
                                   arbol + L"\\sub",
                                   carpeta / L"falta"};
    if (c.sub == Sub::deUnUsuario)
      pruebas::SeguridadFingida::Fingir(L"\\arbol\\sub",
                                        L"O:S-1-5-21-7-7-7-1001D:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
    if (c.sub == Sub::escribible)
      pruebas::SeguridadFingida::Fingir(L"\\arbol\\sub",
                                        L"O:BAD:(A;OICI;FA;;;BA)(A;OICI;0x116;;;BU)");
    if (c.sub == Sub::sinDacl)
      pruebas::SeguridadFingida::Fingir(L"\\arbol\\sub", L"O:SYD:NO_ACCESS_CONTROL");
    EXPECT_EQ(MessageOf([&] {
                if (c.arbol == Arbol::ninguno)
                  DeleteTree(arbol);
                else
                  DeleteTree(arbol, ProtectTree(raices[static_cast<int>(c.arbol)], false));
              }),
              c.mensaje)
        << static_cast<int>(c.arbol) << " " << static_cast<int>(c.sub);
    ASSERT_EQ(aplazados.size(), c.aplazados) << static_cast<int>(c.arbol);
    EXPECT_FALSE(Existe(arbol + L"\\otro.dat"));
    // The file waits under a name of its own, so that the restart cannot take a file a later
    // run puts under its old name; nothing is renamed where nothing may wait.
    const std::wstring retenido = arbol + L"\\sub\\retenido.dat";
    if (aplazados.empty()) {
      EXPECT_TRUE(renombrados.empty()) << static_cast<int>(c.arbol);
      EXPECT_TRUE(Existe(retenido)) << static_cast<int>(c.arbol);
      continue;
    }
    ASSERT_EQ(renombrados.size(), c.aplazar ? 1u : 2u);
    EXPECT_EQ(renombrados[0].first, Exacta(retenido));
    EXPECT_TRUE(renombrados[0].second.starts_with(Exacta(retenido) + L".quitar-"));
    if (c.aplazar) {
      EXPECT_FALSE(Existe(retenido));
      EXPECT_EQ(LeerArchivo(renombrados[0].second), "r");
    } else {
      // Not scheduled after all: the file is back under its name.
      EXPECT_EQ(renombrados[1], std::make_pair(renombrados[0].second, renombrados[0].first));
      EXPECT_EQ(LeerArchivo(retenido), "r");
    }
    const std::wstring orden[] = {renombrados[0].second, Exacta(arbol + L"\\sub"), Exacta(arbol)};
    for (std::size_t i = 0; i < aplazados.size(); ++i) {
      EXPECT_EQ(aplazados[i].ruta, orden[i]);
      EXPECT_TRUE(aplazados[i].sinDestino);
      EXPECT_EQ(aplazados[i].banderas, static_cast<DWORD>(MOVEFILE_DELAY_UNTIL_REBOOT));
    }
  }
}

// A scanner or an indexer holds a fresh file for a moment: the deletion waits a few seconds,
// backing off, for a file or folder held that way (32, or 5 as Windows may say), says so in the
// log, and fails only after the bound; any other error fails at once.
TEST(DeleteTree, WaitsAShortBoundedTimeForAnItemHeldByAnotherProgramAndSaysSo) {
  static int intentos;
  static int fallos;
  static DWORD error;
  static std::wstring objetivo;  // "\\" and the name of the item that is held
  static decltype(&DeleteFileW) borrarOriginal;
  static decltype(&RemoveDirectoryW) quitarOriginal;
  auto borrar = INTERCEPTA(DeleteFileW, [](LPCWSTR ruta) -> BOOL {
    if (!std::wstring(ruta).ends_with(objetivo)) return borrarOriginal(ruta);
    if (++intentos <= fallos) {
      SetLastError(error);
      return FALSE;
    }
    return borrarOriginal(ruta);
  });
  borrarOriginal = borrar.original();
  auto quitar = INTERCEPTA(RemoveDirectoryW, [](LPCWSTR ruta) -> BOOL {
    if (!std::wstring(ruta).ends_with(objetivo)) return quitarOriginal(ruta);
    if (++intentos <= fallos) {
      SetLastError(error);
      return FALSE;
    }
    return quitarOriginal(ruta);
  });
  quitarOriginal = quitar.original();
  struct Case {
    const wchar_t* retenido;  // the item that fails
    int fallos;
    DWORD error;
    const char* mensaje;
    int intentos;
    std::uint64_t dormido;
    const char* linea;  // "" for none
  } cases[] = {
      {L"retenido.exe", 2, ERROR_SHARING_VIOLATION, "(no exception)", 3, 150,
       "quitar: archivo retenido por otro programa: retenido.exe; hecho al intento 3."},
      {L"retenido.exe", 6, ERROR_ACCESS_DENIED, "(no exception)", 7, 3150,
       "quitar: archivo retenido por otro programa: retenido.exe; hecho al intento 7."},
      {L"indexada", 1, ERROR_SHARING_VIOLATION, "(no exception)", 2, 50,
       "quitar: archivo retenido por otro programa: indexada; hecho al intento 2."},
      {L"retenido.exe", 100, ERROR_SHARING_VIOLATION, "No se pudo quitar el archivo ni aplazarlo.",
       7, 3150,
       "quitar: archivo retenido por otro programa: retenido.exe; sigue retenido tras 7 intentos "
       "(error 32)."},
      {L"retenido.exe", 100, ERROR_WRITE_PROTECT, "No se pudo quitar el archivo ni aplazarlo.", 1,
       0, ""},
  };
  for (const Case& c : cases) {
    CarpetaTemporal carpeta;
    const std::wstring arbol = carpeta / L"arbol";
    CrearCarpeta(arbol);
    CrearCarpeta(arbol + L"\\indexada");
    EscribirArchivo(arbol + L"\\indexada\\retenido.exe", "MZ");
    pruebas::RelojVirtual reloj;
    intentos = 0;
    fallos = c.fallos;
    error = c.error;
    objetivo = std::wstring(L"\\") + c.retenido;
    std::vector<std::string> lineas;
    EXPECT_EQ(MessageOf([&] {
                DeleteTree(arbol, [&](const std::string& l) { lineas.push_back("quitar: " + l); });
              }),
              c.mensaje)
        << Utf16ToUtf8(c.retenido) << " " << c.fallos;
    EXPECT_EQ(intentos, c.intentos) << c.fallos;
    EXPECT_EQ(pruebas::RelojVirtual::Dormido(), c.dormido) << c.fallos;
    EXPECT_EQ(lineas, std::string(c.linea).empty() ? std::vector<std::string>{}
                                                   : std::vector<std::string>{c.linea});
    EXPECT_EQ(Existe(arbol), std::string(c.mensaje) != "(no exception)");
    fallos = 0;  // the folder's own clean-up deletes for real
  }
}

// Only what the run protected itself vouches for a tree: a folder that is not there, a file, or
// a folder reached through a link is never one.
TEST(ProtectTree, ProtectsAnExistingFolderAndNothingElse) {
  CarpetaTemporal carpeta;
  CrearCarpeta(carpeta / L"datos");
  EscribirArchivo(carpeta / L"archivo", "a");
  RegistroSeguridad registro;
  EXPECT_EQ(ProtectTree(carpeta / L"datos\\", false).root(), carpeta / L"datos");
  EXPECT_EQ(ProtectTree(carpeta / L"falta", true).root(), L"");
  EXPECT_EQ(MessageOf([&] { (void)ProtectTree(carpeta / L"archivo", true); }),
            "No se pudo crear la carpeta protegida.");
  ASSERT_EQ(RegistroSeguridad::pedidas().size(), 1u);
  EXPECT_EQ(RegistroSeguridad::pedidas()[0].ruta, carpeta / L"datos");
  EXPECT_EQ(RegistroSeguridad::pedidas()[0].sddl,
            pruebas::SddlCanonico(L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"));
  EXPECT_EQ(RegistroSeguridad::pedidas()[0].informacion, pruebas::kPropietarioYDaclProtegida);
  // A folder whose protection cannot be applied vouches for nothing.
  RegistroSeguridad::fallos() = {ERROR_INVALID_OWNER};
  EXPECT_EQ(MessageOf([&] { (void)ProtectTree(carpeta / L"datos", true); }),
            "No se pudo poner la DACL protegida en datos (error 1307).");
}

TEST(DeleteTree, DeletesEntriesExactlyAsListed) {
  for (const NombreHostil& hostil : kNombresHostiles) {
    CarpetaTemporal carpeta;
    const std::wstring arbol = carpeta / L"arbol";
    CrearCarpeta(arbol);
    PlantarExacto(arbol + L"\\" + hostil.nombre, hostil.carpeta);
    EscribirArchivo(carpeta / L"testigo.txt", "t");
    EXPECT_EQ(MessageOf([&] { DeleteTree(arbol); }), "(no exception)")
        << "[" << Ascii(hostil.nombre) << "]";
    EXPECT_FALSE(ExisteExacto(arbol + L"\\" + hostil.nombre));
    EXPECT_FALSE(Existe(arbol));
    EXPECT_EQ(LeerArchivo(carpeta / L"testigo.txt"), "t");
  }
}

TEST(DeleteTree, EntersNothingMoreThanSixtyFourLevelsDown) {
  CarpetaTemporal carpeta;
  std::wstring ruta = carpeta / L"t";
  const std::wstring arbol = ruta;
  CrearCarpeta(ruta);
  for (int nivel = 1; nivel <= 64; ++nivel) {
    ruta += L"\\a";
    CrearCarpeta(ruta);
  }
  EscribirArchivo(ruta + L"\\f", "nivel 65");
  EXPECT_EQ(MessageOf([&] { DeleteTree(arbol, ProtectTree(arbol, false)); }),
            "No se pudo quitar el archivo ni aplazarlo.");
  EXPECT_EQ(LeerArchivo(ruta + L"\\f"), "nivel 65");
  // With the file one level up, 64 levels down, the whole tree goes.
  ASSERT_TRUE(DeleteFileW((ruta + L"\\f").c_str()));
  ASSERT_TRUE(RemoveDirectoryW(ruta.c_str()));
  EscribirArchivo(ruta.substr(0, ruta.size() - 2) + L"\\f", "nivel 64");
  EXPECT_NO_THROW(DeleteTree(arbol));
  EXPECT_FALSE(Existe(arbol));
}

TEST(DeleteTree, StopsAtALinkInsideTheTree) {
  CarpetaTemporal carpeta;
  CarpetaTemporal fuera;
  EscribirArchivo(fuera / L"secreto.txt", "s");
  const std::wstring arbol = carpeta / L"arbol";
  CrearCarpeta(arbol);
  CrearCarpeta(arbol + L"\\sub");
  pruebas::PlantarEnlaceCarpeta(arbol + L"\\sub\\enlace", fuera.ruta());
  EXPECT_EQ(MessageOf([&] { DeleteTree(arbol); }), "La ruta tiene una redirección.");
  EXPECT_EQ(LeerArchivo(fuera / L"secreto.txt"), "s");
  // Re-securing the tree first moves the link out of it, unfollowed: the deletion then has
  // nothing that leads elsewhere.
  pruebas::EnlacesComoWindows enlaces;
  EXPECT_EQ(MessageOf([&] { DeleteTree(arbol, ProtectTree(arbol, false)); }), "(no exception)");
  EXPECT_FALSE(Existe(arbol));
  EXPECT_EQ(LeerArchivo(fuera / L"secreto.txt"), "s");
  EXPECT_NE(GetFileAttributesW((carpeta / L"arbol.no-fiable\\sub_enlace").c_str()) &
                FILE_ATTRIBUTE_REPARSE_POINT,
            0u);
  pruebas::BorrarArbol(carpeta / L"arbol.no-fiable");
}

TEST(OnlyWaitingForRestart, TellsAFolderLeftOnlyWithWaitingFilesFromOneStillInUse) {
  struct Caso {
    const char* nombre;
    std::vector<const wchar_t*> archivos;  // below the folder; "x\\" makes only a folder
    bool soloEsperando;
  } casos[] = {
      {"vacía", {}, false},
      {"solo carpetas", {L"c\\"}, false},
      {"un archivo esperando", {L"Tavelora.exe.quitar-1a-2b-0"}, true},
      {"esperando en subcarpetas", {L"a\\b.dll.quitar-1-2-3", L"c\\"}, true},
      {"un archivo normal", {L"Tavelora.exe.quitar-1-2-0", L"LICENSE"}, false},
      {"un archivo normal abajo", {L"a\\b.dll.quitar-1-2-3", L"a\\c.dll"}, false},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.nombre);
    CarpetaTemporal carpeta;
    const std::wstring raiz = carpeta / L"Tavelora";
    CrearCarpeta(raiz);
    for (const wchar_t* archivo : caso.archivos) {
      const std::wstring ruta = raiz + L"\\" + archivo;
      const std::size_t barra = ruta.rfind(L'\\');
      if (!Existe(ruta.substr(0, barra))) CrearCarpeta(ruta.substr(0, barra));
      if (barra + 1 < ruta.size()) EscribirArchivo(ruta, "x");
    }
    EXPECT_EQ(OnlyWaitingForRestart(raiz), caso.soloEsperando);
  }
  CarpetaTemporal carpeta;
  CarpetaTemporal fuera;
  EXPECT_FALSE(OnlyWaitingForRestart(carpeta / L"no-existe"));
  EscribirArchivo(carpeta / L"archivo.quitar-1", "x");
  EXPECT_FALSE(OnlyWaitingForRestart(carpeta / L"archivo.quitar-1"));
  // A link is something else, whatever it points at.
  pruebas::PlantarEnlaceCarpeta(carpeta / L"enlace.quitar-1", fuera.ruta());
  EXPECT_FALSE(OnlyWaitingForRestart(carpeta.ruta()));
}

// --- DeleteTreeInside ----------------------------------------------------------------------------

TEST(DeleteTreeInside, DeletesEverythingBelowTheTargetAndCountsIt) {
  CarpetaTemporal raiz;
  const std::wstring objetivo = raiz / L"datos";
  CrearCarpeta(objetivo);
  CrearCarpeta(objetivo + L"\\s");
  CrearCarpeta(objetivo + L"\\s\\vacia");
  EscribirArchivo(objetivo + L"\\a.txt", "a");
  EscribirArchivo(objetivo + L"\\s\\b.txt", "b");
  EXPECT_EQ(DeleteTreeInside(raiz.ruta(), objetivo), (DeletionCounts{5, 0}));
  EXPECT_FALSE(Existe(objetivo));
  EXPECT_TRUE(Existe(raiz.ruta()));
}

TEST(DeleteTreeInside, DeletesAndCountsEntriesExactlyAsListed) {
  // Wine reports the final path of a file whose name ends with dots or spaces without them;
  // Windows reports the name the file has. As on Windows, a handle's final path here is the path
  // it was opened with, read as Windows reads it (this tree holds no link).
  static std::map<HANDLE, std::wstring> abiertos;
  static decltype(&CreateFileW) crearOriginal;
  static decltype(&GetFinalPathNameByHandleW) finalOriginal;
  abiertos.clear();
  auto crear = INTERCEPTA(
      CreateFileW,
      [](LPCWSTR ruta, DWORD acceso, DWORD compartir, LPSECURITY_ATTRIBUTES seguridad,
         DWORD disposicion, DWORD banderas, HANDLE plantilla) -> HANDLE {
        const HANDLE archivo =
            crearOriginal(ruta, acceso, compartir, seguridad, disposicion, banderas, plantilla);
        std::wstring leida = ruta;
        if (leida.starts_with(L"\\\\?\\")) {
          leida.erase(0, 4);
        } else {
          wchar_t completa[MAX_PATH * 4];
          leida.assign(completa, GetFullPathNameW(ruta, MAX_PATH * 4, completa, nullptr));
        }
        while (leida.ends_with(L"\\")) leida.pop_back();
        if (archivo != INVALID_HANDLE_VALUE) abiertos[archivo] = L"\\\\?\\" + leida;
        return archivo;
      });
  crearOriginal = crear.original();
  auto final =
      INTERCEPTA(GetFinalPathNameByHandleW,
                 [](HANDLE archivo, LPWSTR buffer, DWORD tam, DWORD banderas) -> DWORD {
                   const auto abierto = abiertos.find(archivo);
                   if (abierto == abiertos.end() || banderas != 0 || abierto->second.size() >= tam)
                     return finalOriginal(archivo, buffer, tam, banderas);
                   wcscpy(buffer, abierto->second.c_str());
                   return static_cast<DWORD>(abierto->second.size());
                 });
  finalOriginal = final.original();

  CarpetaTemporal raiz;
  const std::wstring objetivo = raiz / L"datos";
  CrearCarpeta(objetivo);
  unsigned plantados = 1;  // the target itself
  for (const NombreHostil& hostil : kNombresHostiles)
    plantados += PlantarExacto(objetivo + L"\\" + hostil.nombre, hostil.carpeta);
  EscribirArchivo(raiz / L"testigo.txt", "t");
  // A trailing backslash names the same target.
  EXPECT_EQ(DeleteTreeInside(raiz.ruta(), objetivo + L"\\"), (DeletionCounts{plantados, 0}));
  EXPECT_FALSE(Existe(objetivo));
  EXPECT_EQ(LeerArchivo(raiz / L"testigo.txt"), "t");
}

TEST(DeleteTreeInside, CountsAFailureForARootOrTargetItMayNotUse) {
  CarpetaTemporal carpeta;
  CarpetaTemporal fuera;
  CrearCarpeta(carpeta / L"ab");
  CrearCarpeta(carpeta / L"abc");
  EscribirArchivo(carpeta / L"abc\\x.txt", "x");
  EscribirArchivo(carpeta / L"archivo", "f");
  EscribirArchivo(fuera / L"dentro.txt", "d");
  pruebas::PlantarEnlaceCarpeta(carpeta / L"enlace", fuera.ruta());
  struct Case {
    std::wstring raiz;
    std::wstring objetivo;
    DeletionCounts cuentas;
  } cases[] = {
      {carpeta / L"ab", carpeta / L"ab", {0, 1}},
      {carpeta / L"ab", carpeta / L"ab\\", {0, 1}},
      {carpeta / L"ab", carpeta / L"abc\\x.txt", {0, 1}},
      {carpeta / L"ab", carpeta / L"ab\\..\\abc\\x.txt", {0, 1}},
      {L"", carpeta / L"ab\\x", {0, 1}},
      {carpeta / L"ab", L"", {0, 1}},
      {carpeta / L"no-existe", carpeta / L"no-existe\\x", {0, 0}},
      {carpeta / L"ab", carpeta / L"ab\\no-existe", {0, 0}},
      {carpeta / L"archivo", carpeta / L"archivo\\x", {0, 1}},
      {carpeta / L"enlace", carpeta / L"enlace\\dentro.txt", {0, 1}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(DeleteTreeInside(c.raiz, c.objetivo), c.cuentas)
        << pruebas::RutaUnix(c.raiz) << " " << std::string(c.objetivo.begin(), c.objetivo.end());
  EXPECT_TRUE(Existe(carpeta / L"abc\\x.txt"));
  EXPECT_EQ(LeerArchivo(fuera / L"dentro.txt"), "d");
}

TEST(DeleteTreeInside, NeverDeletesAnItemThatResolvesOutsideTheRoot) {
  CarpetaTemporal raiz;
  const std::wstring objetivo = raiz / L"datos";
  CrearCarpeta(objetivo);
  CrearCarpeta(objetivo + L"\\huida");
  EscribirArchivo(objetivo + L"\\huida\\f.txt", "f");
  EscribirArchivo(objetivo + L"\\g.txt", "g");
  // As if "huida" had been swapped for a link to another folder while the deletion ran.
  static decltype(&GetFinalPathNameByHandleW) original;
  auto final = INTERCEPTA(GetFinalPathNameByHandleW,
                          [](HANDLE archivo, LPWSTR buffer, DWORD tam, DWORD banderas) -> DWORD {
                            const DWORD largo = original(archivo, buffer, tam, banderas);
                            const std::wstring ruta(buffer, largo);
                            if (!ruta.ends_with(L"\\huida")) return largo;
                            const std::wstring otra = L"\\\\?\\C:\\Windows\\huida";
                            wcsncpy(buffer, otra.c_str(), tam);
                            return static_cast<DWORD>(otra.size());
                          });
  original = final.original();
  EXPECT_EQ(DeleteTreeInside(raiz.ruta(), objetivo), (DeletionCounts{1, 2}));
  EXPECT_EQ(LeerArchivo(objetivo + L"\\huida\\f.txt"), "f");
  EXPECT_FALSE(Existe(objetivo + L"\\g.txt"));
}

TEST(DeleteTreeInside, NeverEntersALinkInsideTheTree) {
  CarpetaTemporal raiz;
  CarpetaTemporal fuera;
  EscribirArchivo(fuera / L"secreto.txt", "s");
  const std::wstring objetivo = raiz / L"datos";
  CrearCarpeta(objetivo);
  pruebas::PlantarEnlaceCarpeta(objetivo + L"\\enlace", fuera.ruta());
  const DeletionCounts cuentas = DeleteTreeInside(raiz.ruta(), objetivo);
  EXPECT_EQ(cuentas.deleted + cuentas.failed, 2u);
  EXPECT_EQ(LeerArchivo(fuera / L"secreto.txt"), "s");
}

TEST(DeleteTreeInside, StopsSixtyFiveLevelsDown) {
  CarpetaTemporal raiz;
  // One-letter folders keep the deepest path well under MAX_PATH.
  std::wstring ruta = raiz / L"t";
  const std::wstring objetivo = ruta;
  CrearCarpeta(ruta);
  for (int nivel = 1; nivel <= 64; ++nivel) {
    if (nivel == 64) EscribirArchivo(ruta + L"\\g", "nivel 64");
    ruta += L"\\a";
    CrearCarpeta(ruta);
  }
  EscribirArchivo(ruta + L"\\f", "nivel 65");
  // f (65 levels down) and every folder above it fail; g, 64 levels down, goes.
  EXPECT_EQ(DeleteTreeInside(raiz.ruta(), objetivo), (DeletionCounts{1, 66}));
  EXPECT_EQ(LeerArchivo(ruta + L"\\f"), "nivel 65");
  EXPECT_FALSE(Existe(ruta.substr(0, ruta.size() - 2) + L"\\g"));
}

TEST(DeleteTreeInside, CountsItemsItCannotOpenExamineOrMark) {
  static std::wstring vigilada;
  static int paso;  // 1 open, 2 examine, 3 mark
  static decltype(&CreateFileW) crearOriginal;
  static decltype(&GetFileInformationByHandle) informacionOriginal;
  auto crear = INTERCEPTA(
      CreateFileW,
      [](LPCWSTR ruta, DWORD acceso, DWORD compartir, LPSECURITY_ATTRIBUTES seguridad,
         DWORD disposicion, DWORD banderas, HANDLE plantilla) -> HANDLE {
        if (paso == 1 && Exacta(vigilada) == ruta) {
          SetLastError(ERROR_ACCESS_DENIED);
          return INVALID_HANDLE_VALUE;
        }
        return crearOriginal(ruta, acceso, compartir, seguridad, disposicion, banderas, plantilla);
      });
  crearOriginal = crear.original();
  auto informacion = INTERCEPTA(
      GetFileInformationByHandle, [](HANDLE archivo, LPBY_HANDLE_FILE_INFORMATION datos) -> BOOL {
        if (paso == 2 && EqualsIgnoringAsciiCase(FinalPathOf(archivo), vigilada)) return FALSE;
        return informacionOriginal(archivo, datos);
      });
  informacionOriginal = informacion.original();
  static decltype(&SetFileInformationByHandle) marcarOriginal;
  auto marcar = INTERCEPTA(
      SetFileInformationByHandle,
      [](HANDLE archivo, FILE_INFO_BY_HANDLE_CLASS clase, LPVOID datos, DWORD tam) -> BOOL {
        if (paso != 3) return marcarOriginal(archivo, clase, datos, tam);
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
      });
  marcarOriginal = marcar.original();
  for (int p : {1, 2, 3}) {
    CarpetaTemporal raiz;
    const std::wstring objetivo = raiz / L"datos";
    CrearCarpeta(objetivo);
    vigilada = objetivo + L"\\a.txt";
    EscribirArchivo(vigilada, "a");
    paso = p;
    // The file fails, and so does its folder, which is not empty then.
    const DeletionCounts cuentas = DeleteTreeInside(raiz.ruta(), objetivo);
    paso = 0;
    EXPECT_EQ(cuentas, (DeletionCounts{0, 2})) << p;
    EXPECT_TRUE(Existe(vigilada)) << p;
  }
}

}  // namespace
}  // namespace tavelora
