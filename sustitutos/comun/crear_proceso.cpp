#include "sustitutos/comun/crear_proceso.h"

#include <cstdio>

namespace tavelora::sustitutos {

namespace {

// Eight tries over about three and a half seconds: the refusals seen came singly.
constexpr int kIntentos = 8;
constexpr DWORD kPausaInicialMs = 50;

}  // namespace

BOOL CrearProcesoReintentando(const wchar_t* programa, wchar_t* linea, BOOL heredar, DWORD banderas,
                              void* entorno, const wchar_t* carpeta, STARTUPINFOW* inicio,
                              PROCESS_INFORMATION* datos) {
  DWORD pausa = kPausaInicialMs;
  for (int intento = 1;; ++intento) {
    if (CreateProcessW(programa, linea, nullptr, nullptr, heredar, banderas, entorno, carpeta,
                       inicio, datos))
      return TRUE;
    const DWORD error = GetLastError();
    if (error != ERROR_INTERNAL_ERROR || intento == kIntentos) {
      SetLastError(error);
      return FALSE;
    }
    std::fprintf(stderr,
                 "banco: CreateProcessW respondió %lu (fallo interno de Wine) al intento %d de "
                 "%d; se reintenta en %lu ms: %ls\n",
                 static_cast<unsigned long>(error), intento, kIntentos,
                 static_cast<unsigned long>(pausa), linea != nullptr ? linea : programa);
    std::fflush(stderr);
    Sleep(pausa);
    pausa *= 2;
    if (pausa > 1000) pausa = 1000;
  }
}

}  // namespace tavelora::sustitutos
