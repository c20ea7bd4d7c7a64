#pragma once
// Starting the programs of this build tree from a test, the way a user or a script would.

#include <windows.h>

#include <string>
#include <vector>

namespace tavelora::pruebas {

// Folder of the running test executable; every program of the build sits beside it.
[[nodiscard]] std::wstring CarpetaDeLasPruebas();

// Quotes one argument the way CommandLineToArgvW reads it back.
[[nodiscard]] std::wstring Citar(const std::wstring& argumento);

struct Resultado {
  DWORD codigo = 0;
  bool terminado = false;  // false when the program was still running at the time limit
};

// Runs `programa` (a path) with the arguments and waits up to `limiteMs` for it. A program still
// running at the limit is terminated.
[[nodiscard]] Resultado Ejecutar(const std::wstring& programa,
                                 const std::vector<std::wstring>& argumentos,
                                 DWORD limiteMs = 60000);

// The same for TaveloraNativoInstalar.exe of this build.
[[nodiscard]] Resultado EjecutarInstalador(const std::vector<std::wstring>& argumentos,
                                           DWORD limiteMs = 60000);

// A program of the build left running while a test goes on, like the desktop helper a user
// keeps open; it is terminated when the object goes.
class ProgramaEnMarcha {
 public:
  ProgramaEnMarcha(const std::wstring& programa, const std::vector<std::wstring>& argumentos);
  ~ProgramaEnMarcha();
  ProgramaEnMarcha(const ProgramaEnMarcha&) = delete;
  ProgramaEnMarcha& operator=(const ProgramaEnMarcha&) = delete;

  [[nodiscard]] bool Vivo() const;

 private:
  HANDLE proceso_ = nullptr;
};

// Finds a top-level window of the class whose caption matches, polling up to `limiteMs`.
[[nodiscard]] HWND EsperarVentana(const wchar_t* clase, const wchar_t* titulo, DWORD limiteMs);

}  // namespace tavelora::pruebas
