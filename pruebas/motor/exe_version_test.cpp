#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <string>

#include "motor/exe_version.h"
#include "pruebas/apoyo/carpetas.h"
#include "pruebas/apoyo/intercepcion.h"
#include "pruebas/apoyo/mensajes.h"
#include "pruebas/apoyo/procesos.h"

namespace tavelora {
namespace {

using pruebas::MessageOf;

TEST(VersionText, FourNumbersAndTheShownForm) {
  struct Caso {
    ExeVersion version;
    const char* texto;
    const char* mostrado;
  };
  const Caso casos[] = {
      {{1, 4, 20, 0}, "1.4.20.0", "1.4.20"},
      {{1, 4, 2, 10}, "1.4.2.10", "1.4.2.10"},
      {{0, 0, 0, 0}, "0.0.0.0", "0.0.0"},
      {{65535, 65535, 65535, 65535}, "65535.65535.65535.65535", "65535.65535.65535.65535"},
      {{0, 19, 67, 1}, "0.19.67.1", "0.19.67.1"},
      {{2, 0, 10, 0}, "2.0.10.0", "2.0.10"},
  };
  for (const Caso& caso : casos) {
    EXPECT_EQ(VersionText(caso.version), caso.texto);
    EXPECT_EQ(DisplayVersionText(caso.version), caso.mostrado);
  }
}

TEST(ExeVersion, ComparesElementByElementMajorFirst) {
  EXPECT_LT((ExeVersion{1, 2, 3, 4}), (ExeVersion{1, 2, 4, 0}));
  EXPECT_LT((ExeVersion{0, 65535, 65535, 65535}), (ExeVersion{1, 0, 0, 0}));
  EXPECT_LT((ExeVersion{1, 2, 3, 4}), (ExeVersion{1, 2, 3, 5}));
  EXPECT_EQ((ExeVersion{1, 2, 3, 4}), (ExeVersion{1, 2, 3, 4}));
  EXPECT_GT((ExeVersion{1, 3, 0, 0}), (ExeVersion{1, 2, 9, 9}));
}

TEST(ReadExeVersion, ReadsTheProductsFileVersion) {
  const ExeVersion version =
      ReadExeVersion(pruebas::CarpetaDeLasPruebas() + L"\\TaveloraAgente.exe");
  EXPECT_EQ(VersionText(version), "0.19.67.0");
}

TEST(ReadExeVersion, AFileWithoutVersionHasNone) {
  pruebas::CarpetaTemporal carpeta;
  pruebas::EscribirArchivo(carpeta / L"texto.exe", "no es un programa");
  EXPECT_EQ(MessageOf([&] { (void)ReadExeVersion(carpeta / L"texto.exe"); }),
            "El exe no tiene versión.");
  EXPECT_EQ(MessageOf([&] { (void)ReadExeVersion(carpeta / L"falta.exe"); }),
            "El exe no tiene versión.");
}

// Each way the version block can be refused, reached through the call that reports it.
struct BloqueFalso {
  static inline DWORD tamano = 0;
  static inline BOOL leer = TRUE;
  static inline BOOL consultar = TRUE;
  static inline UINT largoFijo = sizeof(VS_FIXEDFILEINFO);
  static inline DWORD firma = 0xFEEF04BD;
  static inline VS_FIXEDFILEINFO fijo{};
};

TEST(ReadExeVersion, RefusesEveryMalformedBlock) {
  auto tamano = INTERCEPTA(GetFileVersionInfoSizeW,
                           [](LPCWSTR, LPDWORD) -> DWORD { return BloqueFalso::tamano; });
  auto leer = INTERCEPTA(GetFileVersionInfoW,
                         [](LPCWSTR, DWORD, DWORD, LPVOID) -> BOOL { return BloqueFalso::leer; });
  auto consultar = INTERCEPTA(VerQueryValueW, [](LPCVOID, LPCWSTR, LPVOID* valor, PUINT largo) {
    BloqueFalso::fijo = VS_FIXEDFILEINFO{};
    BloqueFalso::fijo.dwSignature = BloqueFalso::firma;
    BloqueFalso::fijo.dwFileVersionMS = MAKELONG(2, 1);
    BloqueFalso::fijo.dwFileVersionLS = MAKELONG(4, 3);
    *valor = &BloqueFalso::fijo;
    *largo = BloqueFalso::largoFijo;
    return BloqueFalso::consultar;
  });
  struct Caso {
    DWORD tamano;
    BOOL leer, consultar;
    UINT largoFijo;
    DWORD firma;
    const char* mensaje;  // nullptr: read as 1.2.3.4
  };
  const Caso casos[] = {
      {0, TRUE, TRUE, 52, 0xFEEF04BD, "El exe no tiene versión."},
      {1'048'577, TRUE, TRUE, 52, 0xFEEF04BD, "El exe no tiene versión."},
      {1'048'576, TRUE, TRUE, 52, 0xFEEF04BD, nullptr},
      {600, FALSE, TRUE, 52, 0xFEEF04BD, "Versión del exe no válida."},
      {600, TRUE, FALSE, 52, 0xFEEF04BD, "Versión del exe no válida."},
      {600, TRUE, TRUE, 51, 0xFEEF04BD, "Versión del exe no válida."},
      {600, TRUE, TRUE, 52, 0xFEEF04BC, "Versión del exe no válida."},
  };
  for (const Caso& caso : casos) {
    BloqueFalso::tamano = caso.tamano;
    BloqueFalso::leer = caso.leer;
    BloqueFalso::consultar = caso.consultar;
    BloqueFalso::largoFijo = caso.largoFijo;
    BloqueFalso::firma = caso.firma;
    if (caso.mensaje == nullptr) {
      EXPECT_EQ(VersionText(ReadExeVersion(L"C:\\cualquiera.exe")), "1.2.3.4");
    } else {
      EXPECT_EQ(MessageOf([] { (void)ReadExeVersion(L"C:\\cualquiera.exe"); }), caso.mensaje)
          << caso.tamano << " " << caso.leer << " " << caso.consultar << " " << caso.largoFijo;
    }
  }
}

}  // namespace
}  // namespace tavelora
