// Answers the installer's message boxes as a person would, for scripts that run it on a virtual
// screen: waits for each box captioned "Tavelora", prints its text and presses a button.
//
//   responder.exe [--espera <seconds>] [--pausa <ms>] <button>...   button: si, no or aceptar
//
// "--pausa" leaves each box on the screen that long before answering it (for pictures).
// Exit code 0 when every box came and was answered, 1 when one did not come in time (60 s each
// by default), 2 for a bad command line.

#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace {

int Boton(const wchar_t* nombre) {
  if (std::wcscmp(nombre, L"si") == 0) return IDYES;
  if (std::wcscmp(nombre, L"no") == 0) return IDNO;
  if (std::wcscmp(nombre, L"aceptar") == 0) return IDOK;
  return 0;
}

void Escribir(const std::wstring& texto) {
  const int largo =
      WideCharToMultiByte(CP_UTF8, 0, texto.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string utf8(largo > 0 ? static_cast<std::size_t>(largo) : 1, '\0');
  WideCharToMultiByte(CP_UTF8, 0, texto.c_str(), -1, utf8.data(), largo, nullptr, nullptr);
  std::printf("%s\n", utf8.c_str());
  std::fflush(stdout);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  DWORD esperaMs = 60000;
  DWORD pausaMs = 0;
  std::vector<int> botones;
  for (int i = 1; i < argc; ++i) {
    if (std::wcscmp(argv[i], L"--espera") == 0 && i + 1 < argc) {
      esperaMs = static_cast<DWORD>(std::wcstoul(argv[++i], nullptr, 10)) * 1000;
      continue;
    }
    if (std::wcscmp(argv[i], L"--pausa") == 0 && i + 1 < argc) {
      pausaMs = static_cast<DWORD>(std::wcstoul(argv[++i], nullptr, 10));
      continue;
    }
    const int boton = Boton(argv[i]);
    if (boton == 0) {
      std::fprintf(stderr,
                   "uso: responder.exe [--espera <segundos>] [--pausa <ms>] si|no|aceptar...\n");
      return 2;
    }
    botones.push_back(boton);
  }
  for (const int boton : botones) {
    HWND cuadro = nullptr;
    for (const ULONGLONG fin = GetTickCount64() + esperaMs; cuadro == nullptr;) {
      cuadro = FindWindowW(L"#32770", L"Tavelora");
      if (cuadro != nullptr) break;
      if (GetTickCount64() >= fin) {
        std::fprintf(stderr, "no llegó ningún cuadro\n");
        return 1;
      }
      Sleep(50);
    }
    wchar_t texto[4096] = {};
    GetDlgItemTextW(cuadro, 0xFFFF, texto, 4096);
    Escribir(texto);
    Sleep(pausaMs);
    PostMessageW(cuadro, WM_COMMAND, MAKEWPARAM(boton, BN_CLICKED), 0);
    for (int i = 0; i < 250 && IsWindow(cuadro); ++i) Sleep(20);
  }
  return 0;
}
