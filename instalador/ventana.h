#pragma once
// The record the entry point keeps for the whole run: the options, then the progress window's
// state, shared with the window and its worker.

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "comun/install_options.h"

namespace tavelora {

struct ProgressStep {
  const char* marker;  // identifies the step in the engine's lines
  std::uint32_t fromPermille;
  std::uint32_t toPermille;
  double expectedSeconds;
  const wchar_t* caption;
};

inline constexpr ProgressStep kInstallSteps[] = {
    {"", 0, 100, 1.5, L"Descomprimiendo\u2026"},
    {"paso archivos.", 100, 250, 2.0, L"Copiando los archivos\u2026"},
    {"paso cerrar.", 250, 400, 4.0, L"Cerrando la versi\u00f3n anterior\u2026"},
    {"paso servicio.", 400, 700, 4.0, L"Poniendo el servicio de Tavelora\u2026"},
    {"paso accesos.", 700, 800, 1.5, L"Creando el acceso del men\u00fa Inicio\u2026"},
    {"paso abrir.", 800, 990, 8.0, L"Abriendo Tavelora\u2026"},
};

inline constexpr ProgressStep kUninstallSteps[] = {
    {"", 0, 100, 1.0, L"Preparando\u2026"},
    {"paso cerrar.", 100, 450, 3.0, L"Cerrando Tavelora\u2026"},
    {"paso servicio.", 450, 990, 4.0, L"Quitando Tavelora\u2026"},
};

struct Ventana : InstallOptions {
  std::wstring title;
  std::wstring subtitle;
  HINSTANCE instance = nullptr;
  HWND window = nullptr;
  HFONT titleFont = nullptr;
  HFONT textFont = nullptr;
  HICON icon = nullptr;
  int dpi = 96;
  const ProgressStep* steps = kInstallSteps;
  std::size_t stepCount = std::size(kInstallSteps);
};

}  // namespace tavelora
