#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "pruebas/apoyo/procesos.h"

namespace tavelora::pruebas {
namespace {

TEST(Programas, LosTresLlevanLaVersionDelProducto) {
  for (const wchar_t* programa :
       {L"TaveloraAgente.exe", L"TaveloraNativoServicio.exe", L"TaveloraNativoEscritorio.exe"}) {
    const std::wstring ruta = CarpetaDeLasPruebas() + L"\\" + programa;
    DWORD ignorado = 0;
    const DWORD tamanio = GetFileVersionInfoSizeW(ruta.c_str(), &ignorado);
    ASSERT_GT(tamanio, 0u);
    std::vector<BYTE> datos(tamanio);
    ASSERT_TRUE(GetFileVersionInfoW(ruta.c_str(), 0, tamanio, datos.data()));
    VS_FIXEDFILEINFO* fija = nullptr;
    UINT largo = 0;
    ASSERT_TRUE(VerQueryValueW(datos.data(), L"\\", reinterpret_cast<void**>(&fija), &largo));
    EXPECT_EQ(fija->dwFileVersionMS, (0u << 16) | 19u);
    EXPECT_EQ(fija->dwFileVersionLS, (67u << 16) | 0u);
    wchar_t* texto = nullptr;
    ASSERT_TRUE(VerQueryValueW(datos.data(), L"\\StringFileInfo\\0c0a04b0\\FileVersion",
                               reinterpret_cast<void**>(&texto), &largo));
    EXPECT_EQ(std::wstring(texto), L"0.19.67.0");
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
