#pragma once
// The record the entry point keeps for the whole run: the options, then the progress window's
// state, shared with the window and its worker.

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "base/manejadores.h"
#include "comun/install_options.h"
#include "instalador/progress_accessible.h"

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

// Where the window's lines sit and how large its client area must be, in pixels, for the fonts
// it uses: the look's own places at the default text size, pushed down and out by larger text.
struct ProgressLayout {
  int titleBottom = 0;
  int subtitleTop = 0;
  int subtitleBottom = 0;
  int barTop = 0;
  int captionTop = 0;
  int captionBottom = 0;
  int percentWidth = 0;  // the percentage's column at the right of the caption
  int clientWidth = 0;
  int clientHeight = 0;
};

// The colours the window paints with: its own, or the system's when high contrast is on.
struct ProgressPalette {
  bool highContrast = false;
  COLORREF background = 0;
  COLORREF title = 0;
  COLORREF text = 0;
  COLORREF track = 0;
  COLORREF trackEdge = 0;  // only drawn in high contrast, where the track must stand out
  COLORREF fill = 0;
};

// The window thread reads this record while it draws; the worker writes only reportedStep while
// both run, and the rest of its results before it posts the finish message, which the window
// reads after joining it.
struct Ventana : InstallOptions {
  // The running installer's own file, held for the whole run (see OpenOwnExecutable).
  UniqueHandle ownExecutableFile;
  std::wstring title;
  std::wstring subtitle;
  std::thread worker;
  HINSTANCE instance = nullptr;
  HWND window = nullptr;
  HFONT titleFont = nullptr;
  HFONT textFont = nullptr;
  HICON icon = nullptr;
  int dpi = 96;
  const ProgressStep* steps = kInstallSteps;
  std::size_t stepCount = std::size(kInstallSteps);
  std::atomic<int> reportedStep{0};
  int shownStep = 0;
  int progress = 0;             // the bar, in thousandths
  std::uint64_t stepStart = 0;  // GetTickCount64 when shownStep began; 0 = not yet
  bool running = false;         // while set, the window cannot be closed
  bool succeeded = false;
  bool busy = false;
  bool agentShown = false;
  std::wstring message;  // the failure's text
  ProgressLayout layout;
  ProgressPalette palette;
  // What screen readers were last told the bar shows (its name and its whole percentage).
  const wchar_t* announcedCaption = nullptr;
  int announcedPercent = 0;
  WindowAccessible accessible;
};

}  // namespace tavelora
