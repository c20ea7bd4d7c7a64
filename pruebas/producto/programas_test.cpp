#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "pruebas/apoyo/procesos.h"
#include "pruebas/apoyo/version.h"

namespace tavelora::pruebas {
namespace {

TEST(Programas, LosTresLlevanLaVersionDelProducto) {
  for (const wchar_t* programa :
       {L"TaveloraAgente.exe", L"TaveloraNativoServicio.exe", L"TaveloraNativoEscritorio.exe"}) {
    const VersionDeArchivo version = LeerVersion(CarpetaDeLasPruebas() + L"\\" + programa);
    ASSERT_TRUE(version.leida);
    EXPECT_EQ(version.archivoMS, (0u << 16) | 19u);
    EXPECT_EQ(version.archivoLS, (67u << 16) | 0u);
    EXPECT_EQ(version.textos.at(L"FileVersion"), L"0.19.67.0");
  }
}

TEST(Programas, ElAyudanteDeEscritorioTerminaSegunSusArgumentos) {
  struct Caso {
    std::vector<std::wstring> argumentos;
    DWORD codigo;
  } casos[] = {
      {{}, 0},
      {{L"--ventana", L"--segundos", L"1"}, 0},
      {{L"--segundos", L"0"}, 2},
      {{L"--segundos", L"x"}, 2},
      {{L"--segundos"}, 2},
      {{L"--raro"}, 2},
  };
  for (const Caso& caso : casos) {
    const Resultado resultado =
        Ejecutar(CarpetaDeLasPruebas() + L"\\TaveloraNativoEscritorio.exe", caso.argumentos, 20000);
    ASSERT_TRUE(resultado.terminado);
    EXPECT_EQ(resultado.codigo, caso.codigo) << caso.argumentos.size();
  }
}

}  // namespace
}  // namespace tavelora::pruebas
