#include "instalador/progress_window.h"

#include <objbase.h>
#include <oleacc.h>

#include <algorithm>
#include <cmath>
#include <cwchar>
#include <exception>
#include <stdexcept>
#include <string>
#include <system_error>

#include "arranque/agent_scan.h"
#include "arranque/token_queries.h"
#include "base/manejadores.h"
#include "base/text.h"
#include "comun/install_log.h"

namespace tavelora {

namespace {

constexpr wchar_t kWindowClass[] = L"TaveloraNativo.Instalar10";
constexpr wchar_t kWindowText[] = L"Tavelora";
constexpr wchar_t kCaption[] = L"Tavelora";
constexpr wchar_t kFontFace[] = L"Segoe UI";
constexpr int kIconResource = 101;
constexpr DWORD kStyle = WS_POPUP | WS_CAPTION;  // a title bar without system menu or buttons

constexpr UINT_PTR kAnimationTimer = 1;
constexpr UINT kAnimationPeriodMs = 50;
constexpr UINT_PTR kCloseTimer = 2;
constexpr UINT kFullBarMs = 400;
constexpr int kFullBar = 1000;

constexpr wchar_t kAgentWindowClass[] = L"TaveloraNativo.Agente";
constexpr wchar_t kShowWindowMessage[] = L"TaveloraNativo.MostrarVentana.31";
constexpr LRESULT kAgentShowAnswer = 31;
constexpr ULONGLONG kAgentWaitMs = 8000;
constexpr DWORD kAgentAnswerMs = 3000;
constexpr DWORD kAgentRetryMs = 200;
constexpr wchar_t kLocalSystemSid[] = L"S-1-5-18";

// Lengths below are for 96 dpi.
constexpr int kClientWidth = 420;
constexpr int kClientHeight = 150;
constexpr int kMargin = 24;
constexpr int kIconSize = 44;
constexpr int kTextLeft = 84;
constexpr int kTitleBottom = 50;
constexpr int kSubtitleTop = 52;
constexpr int kSubtitleBottom = 74;
constexpr int kBarTop = 100;
constexpr int kBarHeight = 8;
constexpr int kCaptionTop = 116;
constexpr int kCaptionBottom = 138;
constexpr int kPercentWidth = 60;
constexpr int kPercentGap = 8;  // between a long caption and the percentage

constexpr COLORREF kBackground = RGB(255, 255, 255);
constexpr COLORREF kTitleColour = RGB(16, 33, 44);
constexpr COLORREF kTextColour = RGB(86, 104, 122);
constexpr COLORREF kTrackColour = RGB(220, 227, 232);
constexpr COLORREF kFillColour = RGB(11, 127, 149);

constexpr UINT kTextFormat = DT_SINGLELINE | DT_NOPREFIX | DT_END_ELLIPSIS;

// The window's sizes were drawn for Windows' default message font, 9 points: the texts keep
// their proportion to it (9.5 and 12 points at the default) and grow with the user's text size.
constexpr int kDefaultMessagePoints = 9;
constexpr int kTextHalfPoints = 19;
constexpr int kTitlePoints = 12;
constexpr wchar_t kWidestPercent[] = L"100 %";

int Scaled(const Ventana& ventana, int length) {
  return MulDiv(length, ventana.dpi, 96);
}

// Below 96 dpi everything keeps its 96-dpi size.
int UsableDpi(int dpi) {
  return dpi > 96 ? dpi : 96;
}

// The system's message font at that resolution, the user's text size included. Without an
// answer, the font Windows itself uses by default.
LOGFONTW MessageFont(int dpi) {
  NONCLIENTMETRICSW metrics{};
  metrics.cbSize = sizeof metrics;
  if (SystemParametersInfoForDpi(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0,
                                 static_cast<UINT>(dpi)) &&
      metrics.lfMessageFont.lfHeight != 0 && metrics.lfMessageFont.lfFaceName[0] != L'\0') {
    return metrics.lfMessageFont;
  }
  LOGFONTW fallback{};
  fallback.lfHeight = -MulDiv(kDefaultMessagePoints, dpi, 72);
  wcscpy_s(fallback.lfFaceName, kFontFace);
  return fallback;
}

// The message font's face at `height`; the rest as the window always drew its texts.
HFONT CreateTextFont(const LOGFONTW& message, int height, int weight) {
  return CreateFontW(height, 0, 0, 0, weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                     OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH,
                     message.lfFaceName);
}

int LineHeight(HDC dc, HFONT font) {
  const SelectedObject selected(dc, font);
  TEXTMETRICW metrics{};
  return GetTextMetricsW(dc, &metrics) ? metrics.tmHeight : 0;
}

int TextWidth(HDC dc, HFONT font, const std::wstring& text) {
  const SelectedObject selected(dc, font);
  SIZE size{};
  return GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size) ? size.cx
                                                                                       : 0;
}

// The look's own places, moved down by as much as larger lines need and widened so that the
// longest text of the run fits on its line: nothing ends in an ellipsis at any text size.
ProgressLayout MeasureLayout(const Ventana& ventana) {
  const WindowDc screen(nullptr);
  HDC dc = screen.get();
  const int titleLine = LineHeight(dc, ventana.titleFont);
  const int textLine = LineHeight(dc, ventana.textFont);
  const auto grow = [](int needed, int room) { return needed > room ? needed - room : 0; };

  ProgressLayout layout;
  int down = grow(titleLine, Scaled(ventana, kTitleBottom) - Scaled(ventana, kMargin));
  layout.titleBottom = Scaled(ventana, kTitleBottom) + down;
  layout.subtitleTop = Scaled(ventana, kSubtitleTop) + down;
  down += grow(textLine, Scaled(ventana, kSubtitleBottom) - Scaled(ventana, kSubtitleTop));
  layout.subtitleBottom = Scaled(ventana, kSubtitleBottom) + down;
  layout.barTop = Scaled(ventana, kBarTop) + down;
  layout.captionTop = Scaled(ventana, kCaptionTop) + down;
  down += grow(textLine, Scaled(ventana, kCaptionBottom) - Scaled(ventana, kCaptionTop));
  layout.captionBottom = Scaled(ventana, kCaptionBottom) + down;
  layout.clientHeight = Scaled(ventana, kClientHeight) + down;

  const int margin = Scaled(ventana, kMargin);
  layout.percentWidth =
      std::max(Scaled(ventana, kPercentWidth),
               Scaled(ventana, kPercentGap) + TextWidth(dc, ventana.textFont, kWidestPercent));
  int width = Scaled(ventana, kClientWidth);
  width = std::max(width, Scaled(ventana, kTextLeft) + margin +
                              std::max(TextWidth(dc, ventana.titleFont, ventana.title),
                                       TextWidth(dc, ventana.textFont, ventana.subtitle)));
  for (std::size_t row = 0; row < ventana.stepCount; ++row) {
    width = std::max(width, 2 * margin + layout.percentWidth +
                                TextWidth(dc, ventana.textFont, ventana.steps[row].caption));
  }
  layout.clientWidth = width;
  return layout;
}

// Fonts, icon and layout for the resolution and the system's text size; the ones made before
// are released.
void UseDpi(Ventana& ventana, int dpi) {
  ventana.dpi = UsableDpi(dpi);
  if (ventana.titleFont != nullptr) DeleteObject(ventana.titleFont);
  if (ventana.textFont != nullptr) DeleteObject(ventana.textFont);
  if (ventana.icon != nullptr) DestroyIcon(ventana.icon);
  const LOGFONTW message = MessageFont(ventana.dpi);
  ventana.titleFont = CreateTextFont(
      message, MulDiv(message.lfHeight, kTitlePoints, kDefaultMessagePoints), FW_SEMIBOLD);
  ventana.textFont = CreateTextFont(
      message, MulDiv(message.lfHeight, kTextHalfPoints, 2 * kDefaultMessagePoints), FW_NORMAL);
  ventana.icon = static_cast<HICON>(LoadImageW(ventana.instance, MAKEINTRESOURCEW(kIconResource),
                                               IMAGE_ICON, Scaled(ventana, kIconSize),
                                               Scaled(ventana, kIconSize), LR_DEFAULTCOLOR));
  ventana.layout = MeasureLayout(ventana);
}

// In high contrast the user's colours replace the window's own, so that every part keeps the
// contrast the user chose: the background and texts in the window colours, the bar's fill in
// the highlight colour, and its track framed in the text colour so that its end shows.
ProgressPalette ReadPalette() {
  HIGHCONTRASTW contrast{};
  contrast.cbSize = sizeof contrast;
  const bool on = SystemParametersInfoW(SPI_GETHIGHCONTRAST, sizeof contrast, &contrast, 0) &&
                  (contrast.dwFlags & HCF_HIGHCONTRASTON) != 0;
  if (!on) {
    return ProgressPalette{false,        kBackground,  kTitleColour, kTextColour,
                           kTrackColour, kTrackColour, kFillColour};
  }
  const COLORREF window = GetSysColor(COLOR_WINDOW);
  const COLORREF text = GetSysColor(COLOR_WINDOWTEXT);
  return ProgressPalette{true, window, text, text, window, text, GetSysColor(COLOR_HIGHLIGHT)};
}

// A frame of that outer size centred in the work area (its top left corner kept inside it, so
// that a window larger than the screen can still be seen and moved).
RECT CentredFrame(int width, int height) {
  RECT work{};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  const int left = std::max(work.left, work.left + (work.right - work.left - width) / 2);
  const int top = std::max(work.top, work.top + (work.bottom - work.top - height) / 2);
  return RECT{left, top, left + width, top + height};
}

// The frame the window needs around the client area of its layout, centred in the work area.
RECT FittedFrame(const Ventana& ventana, HWND window) {
  RECT frame{};
  RECT client{};
  GetWindowRect(window, &frame);
  GetClientRect(window, &client);
  return CentredFrame(
      ventana.layout.clientWidth + (frame.right - frame.left) - (client.right - client.left),
      ventana.layout.clientHeight + (frame.bottom - frame.top) - (client.bottom - client.top));
}

void MoveTo(HWND window, const RECT& frame) {
  SetWindowPos(window, nullptr, frame.left, frame.top, frame.right - frame.left,
               frame.bottom - frame.top, SWP_NOZORDER | SWP_NOACTIVATE);
}

// Per-monitor aware: the system resolution is only a first guess; the window takes the one of
// the monitor it opened on when that differs from the system's (and follows WM_DPICHANGED
// later). For a window Windows scales itself both read the same.
void FollowMonitorDpi(Ventana& ventana, HWND window) {
  const UINT dpi = GetDpiForWindow(window);
  if (dpi == 0 || dpi == GetDpiForSystem() || UsableDpi(static_cast<int>(dpi)) == ventana.dpi)
    return;
  UseDpi(ventana, static_cast<int>(dpi));
  MoveTo(window, FittedFrame(ventana, window));
}

// The text size, the high-contrast setting or the system's colours changed: new fonts and
// colours, and a client area that fits the texts again.
void FollowSettings(Ventana& ventana, HWND window) {
  ventana.palette = ReadPalette();
  UseDpi(ventana, ventana.dpi);
  RECT client{};
  GetClientRect(window, &client);
  if (client.right != ventana.layout.clientWidth || client.bottom != ventana.layout.clientHeight)
    MoveTo(window, FittedFrame(ventana, window));
  InvalidateRect(window, nullptr, FALSE);
}

void DrawLine(HDC dc, HFONT font, COLORREF colour, const std::wstring& text, RECT area,
              UINT alignment) {
  const SelectedObject selected(dc, font);
  SetTextColor(dc, colour);
  DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &area, kTextFormat | alignment);
}

void DrawRoundedBar(HDC dc, const Ventana& ventana, COLORREF colour, COLORREF edge, int left,
                    int width) {
  const UniqueGdi<HBRUSH> brush(CreateSolidBrush(colour));
  const SelectedObject brushSelected(dc, brush.get());
  const bool framed = edge != colour;
  const UniqueGdi<HPEN> pen(framed ? CreatePen(PS_SOLID, Scaled(ventana, 1), edge) : nullptr);
  const SelectedObject penSelected(
      dc, pen ? static_cast<HGDIOBJ>(pen.get()) : GetStockObject(NULL_PEN));
  const int top = ventana.layout.barTop;
  const int diameter = Scaled(ventana, kBarHeight);
  RoundRect(dc, left, top, left + width, top + Scaled(ventana, kBarHeight), diameter, diameter);
}

void Paint(const Ventana& ventana, HDC dc, int width, int height) {
  const ProgressPalette& colours = ventana.palette;
  const ProgressLayout& layout = ventana.layout;
  const RECT all{0, 0, width, height};
  const UniqueGdi<HBRUSH> background(CreateSolidBrush(colours.background));
  FillRect(dc, &all, background.get());
  const int margin = Scaled(ventana, kMargin);
  if (ventana.icon != nullptr) {
    DrawIconEx(dc, margin, margin, ventana.icon, Scaled(ventana, kIconSize),
               Scaled(ventana, kIconSize), 0, nullptr, DI_NORMAL);
  }
  SetBkMode(dc, TRANSPARENT);
  const int textLeft = Scaled(ventana, kTextLeft);
  DrawLine(dc, ventana.titleFont, colours.title, ventana.title,
           RECT{textLeft, margin, width - margin, layout.titleBottom}, DT_LEFT);
  DrawLine(dc, ventana.textFont, colours.text, ventana.subtitle,
           RECT{textLeft, layout.subtitleTop, width - margin, layout.subtitleBottom}, DT_LEFT);

  const int track = width - 2 * margin;
  DrawRoundedBar(dc, ventana, colours.track, colours.trackEdge, margin, track);
  if (ventana.progress > 0) {
    DrawRoundedBar(dc, ventana, colours.fill, colours.fill, margin,
                   std::max(ventana.progress * track / kFullBar, Scaled(ventana, kBarHeight)));
  }
  const int percentLeft = width - margin - layout.percentWidth;
  DrawLine(dc, ventana.textFont, colours.text, ShownCaption(ventana),
           RECT{margin, layout.captionTop, percentLeft, layout.captionBottom}, DT_LEFT);
  DrawLine(dc, ventana.textFont, colours.text, PercentText(ventana),
           RECT{percentLeft, layout.captionTop, width - margin, layout.captionBottom}, DT_RIGHT);
}

// Everything is drawn into a bitmap first, so the window never shows a half-drawn frame.
void PaintWindow(const Ventana& ventana, HWND window) {
  PAINTSTRUCT paint{};
  HDC dc = BeginPaint(window, &paint);
  RECT client{};
  GetClientRect(window, &client);
  const int width = client.right - client.left;
  const int height = client.bottom - client.top;
  if (dc != nullptr && width > 0 && height > 0) {
    const UniqueMemoryDc memory(CreateCompatibleDC(dc));
    const UniqueGdi<HBITMAP> bitmap(CreateCompatibleBitmap(dc, width, height));
    if (memory && bitmap) {
      const SelectedObject selected(memory.get(), bitmap.get());
      Paint(ventana, memory.get(), width, height);
      BitBlt(dc, 0, 0, width, height, memory.get(), 0, 0, SRCCOPY);
    }
  }
  EndPaint(window, &paint);
}

// Screen readers hear what changed on screen: the caption, which names the bar, and the whole
// percentage, its value. Nothing is raised while both stay as they were.
void AnnounceChanges(Ventana& ventana, HWND window) {
  const wchar_t* caption = ShownCaption(ventana);
  if (ventana.announcedCaption == nullptr || wcscmp(caption, ventana.announcedCaption) != 0) {
    ventana.announcedCaption = caption;
    NotifyWinEvent(EVENT_OBJECT_NAMECHANGE, window, OBJID_CLIENT, kProgressBarChild);
  }
  const int percent = ventana.progress / 10;
  if (percent != ventana.announcedPercent) {
    ventana.announcedPercent = percent;
    NotifyWinEvent(EVENT_OBJECT_VALUECHANGE, window, OBJID_CLIENT, kProgressBarChild);
  }
}

void WorkerFinished(Ventana& ventana, HWND window) {
  if (ventana.worker.joinable()) ventana.worker.join();
  ventana.running = false;
  ShutdownBlockReasonDestroy(window);
  KillTimer(window, kAnimationTimer);
  if (!ventana.succeeded) {
    DestroyWindow(window);
    return;
  }
  ventana.progress = kFullBar;
  ventana.shownStep = static_cast<int>(ventana.stepCount) - 1;
  AnnounceChanges(ventana, window);
  InvalidateRect(window, nullptr, FALSE);
  UpdateWindow(window);
  SetTimer(window, kCloseTimer, kFullBarMs, nullptr);
}

LRESULT CALLBACK WindowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    auto* ventana =
        static_cast<Ventana*>(reinterpret_cast<const CREATESTRUCTW*>(lParam)->lpCreateParams);
    ventana->window = window;
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(ventana));
    return DefWindowProcW(window, message, wParam, lParam);
  }
  auto* ventana = reinterpret_cast<Ventana*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (ventana == nullptr) return DefWindowProcW(window, message, wParam, lParam);
  switch (message) {
    case WM_PAINT:
      PaintWindow(*ventana, window);
      return 0;
    case WM_ERASEBKGND:
      return 1;
    case WM_TIMER:
      if (wParam == kAnimationTimer) {
        AdvanceAnimation(*ventana, GetTickCount64());
        AnnounceChanges(*ventana, window);
        InvalidateRect(window, nullptr, FALSE);
        return 0;
      }
      if (wParam == kCloseTimer) {
        KillTimer(window, kCloseTimer);
        DestroyWindow(window);
        return 0;
      }
      break;
    case WM_CLOSE:
      // While the engine works, the window stays: closing it would not stop the work.
      if (!ventana->running) DestroyWindow(window);
      return 0;
    case kWorkerFinished:
      WorkerFinished(*ventana, window);
      return 0;
    case WM_QUERYENDSESSION:
      // Ending the session now would kill the engine half-way, with no way back: Windows is
      // asked to wait until it has finished.
      return ventana->running ? FALSE : TRUE;
    case WM_GETOBJECT:
      // Compared as 32 bits: on 64-bit Windows the id arrives sign-extended or not.
      if (static_cast<DWORD>(lParam) == static_cast<DWORD>(OBJID_CLIENT)) {
        if (const LRESULT answer = ventana->accessible.Answer(window, *ventana, wParam))
          return answer;
      }
      break;
    case WM_SYSCOLORCHANGE:
    case WM_SETTINGCHANGE:
      FollowSettings(*ventana, window);
      return 0;
    case WM_DPICHANGED: {
      UseDpi(*ventana, HIWORD(wParam));
      const RECT* suggested = reinterpret_cast<const RECT*>(lParam);
      SetWindowPos(window, nullptr, suggested->left, suggested->top,
                   suggested->right - suggested->left, suggested->bottom - suggested->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      InvalidateRect(window, nullptr, FALSE);
      return 0;
    }
    case WM_DESTROY:
      ventana->accessible.Disconnect();
      // The final box opens after the window is gone, with no owner; while this process still
      // has the foreground it keeps the right to give it to that box.
      AllowSetForegroundWindow(GetCurrentProcessId());
      PostQuitMessage(0);
      return 0;
    default:
      break;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

// COM on the window's thread for the run of the window, as a single-threaded apartment.
class ComApartment {
 public:
  ComApartment() noexcept : result_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
  ~ComApartment() {
    if (SUCCEEDED(result_)) CoUninitialize();
  }
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;

 private:
  HRESULT result_;
};

// The class is registered for one run of the window and removed after it.
class WindowClass {
 public:
  explicit WindowClass(HINSTANCE instance) : instance_(instance) {
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = WindowProcedure;
    windowClass.hInstance = instance;
    windowClass.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(kIconResource));
    windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    windowClass.lpszClassName = kWindowClass;
    if (RegisterClassExW(&windowClass) == 0)
      throw std::runtime_error("No se pudo abrir el instalador.");
  }
  ~WindowClass() { UnregisterClassW(kWindowClass, instance_); }
  WindowClass(const WindowClass&) = delete;
  WindowClass& operator=(const WindowClass&) = delete;

 private:
  HINSTANCE instance_;
};

HWND CreateProgressWindow(Ventana& ventana) {
  RECT outer{0, 0, ventana.layout.clientWidth, ventana.layout.clientHeight};
  AdjustWindowRectEx(&outer, kStyle, FALSE, 0);
  const RECT frame = CentredFrame(outer.right - outer.left, outer.bottom - outer.top);
  HWND window = CreateWindowExW(WS_EX_APPWINDOW, kWindowClass, kWindowText, kStyle, frame.left,
                                frame.top, frame.right - frame.left, frame.bottom - frame.top,
                                nullptr, nullptr, ventana.instance, &ventana);
  if (window == nullptr) throw std::runtime_error("No se pudo crear la ventana del instalador.");
  FollowMonitorDpi(ventana, window);
  return window;
}

// The window goes without a message loop to see it off: the quit request its destruction
// posts is taken back, or it would close the next message box at once.
void DestroyUnusedWindow(Ventana& ventana) {
  ventana.running = false;
  DestroyWindow(ventana.window);
  MSG quit;
  PeekMessageW(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE);
}

// A box with no owner may be refused the foreground and open behind other windows.
constexpr UINT kFinalBox = MB_SETFOREGROUND;

int FinalMessage(const Ventana& ventana) {
  if (ventana.succeeded) {
    if (ventana.uninstall) {
      MessageBoxW(nullptr, L"Tavelora se quit\u00f3 de este equipo.", kCaption,
                  MB_ICONINFORMATION | kFinalBox);
    } else if (!ventana.agentShown) {
      MessageBoxW(nullptr,
                  L"Tavelora qued\u00f3 instalado. \u00c1brelo desde el men\u00fa Inicio "
                  L"\u2192 Tavelora.",
                  kCaption, MB_ICONINFORMATION | kFinalBox);
    }
    return 0;
  }
  if (ventana.busy) {
    MessageBoxW(nullptr, ventana.message.c_str(), kCaption, MB_ICONINFORMATION | kFinalBox);
    return 170;
  }
  const std::wstring prefix =
      ventana.uninstall ? L"No se pudo quitar Tavelora:\n\n" : L"No se pudo instalar Tavelora:\n\n";
  MessageBoxW(nullptr, (prefix + ventana.message).c_str(), kCaption, MB_ICONERROR | kFinalBox);
  return 1;
}

}  // namespace

int RunProgressWindow(Ventana& ventana, WorkerRoutine worker) {
  // Screen readers in other processes reach the window's accessible object through COM, which
  // marshals it from this thread's apartment and brings their calls in through the message loop.
  const ComApartment apartment;
  {
    const WindowDc screen(nullptr);
    UseDpi(ventana, screen.get() != nullptr ? GetDeviceCaps(screen.get(), LOGPIXELSY) : 0);
  }
  ventana.palette = ReadPalette();
  ventana.announcedCaption = ShownCaption(ventana);
  ventana.announcedPercent = ventana.progress / 10;

  const WindowClass windowClass(ventana.instance);
  HWND window = CreateProgressWindow(ventana);
  ShowWindow(window, SW_SHOWNORMAL);
  UpdateWindow(window);
  SetForegroundWindow(window);

  ventana.running = true;
  ShutdownBlockReasonCreate(window, ventana.title.c_str());
  ventana.stepStart = GetTickCount64();
  SetTimer(window, kAnimationTimer, kAnimationPeriodMs, nullptr);
  try {
    ventana.worker = std::thread(worker, std::ref(ventana));
  } catch (const std::system_error&) {
    DestroyUnusedWindow(ventana);
    throw std::runtime_error("No se pudo abrir el instalador.");
  }

  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  if (ventana.worker.joinable()) ventana.worker.join();
  return FinalMessage(ventana);
}

const wchar_t* ShownCaption(const Ventana& ventana) {
  return ventana.steps[ventana.shownStep].caption;
}

std::wstring PercentText(const Ventana& ventana) {
  return std::to_wstring(ventana.progress / 10) + L" %";
}

RECT ProgressArea(const Ventana& ventana, int clientWidth) {
  const int margin = Scaled(ventana, kMargin);
  return RECT{margin, ventana.layout.barTop, clientWidth - margin, ventana.layout.captionBottom};
}

void ReportWorkerLine(Ventana& ventana, std::string_view line) {
  AppendLogLine(ventana, line);
  for (std::size_t index = 1; index < ventana.stepCount; ++index) {
    if (line.find(ventana.steps[index].marker) == std::string_view::npos) continue;
    // Only this thread writes the step; the window only reads it.
    const int step = static_cast<int>(index);
    int current = ventana.reportedStep.load();
    while (step > current && !ventana.reportedStep.compare_exchange_weak(current, step)) {
    }
    return;
  }
}

void AdvanceAnimation(Ventana& ventana, std::uint64_t nowMs) {
  const int last = static_cast<int>(ventana.stepCount) - 1;
  const int index = std::min(ventana.reportedStep.load(), last);
  if (index != ventana.shownStep || ventana.stepStart == 0) {
    ventana.shownStep = index;
    ventana.stepStart = nowMs;
  }
  const ProgressStep& step = ventana.steps[index];
  const double seconds =
      nowMs > ventana.stepStart ? static_cast<double>(nowMs - ventana.stepStart) / 1000.0 : 0.0;
  const double share = 1.0 - std::exp(-seconds / step.expectedSeconds);
  const auto range = static_cast<double>(step.toPermille - step.fromPermille);
  const auto target =
      static_cast<int>(step.fromPermille + static_cast<std::uint32_t>(range * share));
  ventana.progress = std::max(ventana.progress, target);
}

bool ShowAgentWindow(HWND agentWindow, DWORD timeoutMs) {
  static const UINT showMessage = RegisterWindowMessageW(kShowWindowMessage);
  DWORD processId = 0;
  if (!IsWindow(agentWindow) || GetWindowThreadProcessId(agentWindow, &processId) == 0 ||
      processId == 0 || showMessage == 0) {
    return false;
  }
  // The agent may only take the foreground if the foreground's owner lets it.
  AllowSetForegroundWindow(processId);
  DWORD_PTR answer = 0;
  if (SendMessageTimeoutW(agentWindow, showMessage, 0, 0, SMTO_ABORTIFHUNG | SMTO_BLOCK, timeoutMs,
                          &answer) == 0) {
    return false;
  }
  return answer == static_cast<DWORD_PTR>(kAgentShowAnswer);
}

HWND FindAgentWindow(const std::wstring& agentCopy) {
  // The first window of the class may be another folder's copy or a viewer: only the installed
  // copy's process is asked.
  for (HWND window = FindWindowExW(nullptr, nullptr, kAgentWindowClass, nullptr); window != nullptr;
       window = FindWindowExW(nullptr, window, kAgentWindowClass, nullptr)) {
    DWORD processId = 0;
    if (GetWindowThreadProcessId(window, &processId) == 0 || processId == 0) continue;
    const UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId));
    if (!process || !IsImageOf(ProcessImagePath(process.get()), agentCopy)) continue;
    // The hidden pre-start agent runs as LocalSystem: not the user's window to bring forward.
    if (ReadProcessTokenInfo(processId).userSid == kLocalSystemSid) continue;
    return window;
  }
  return nullptr;
}

bool BringAgentForward(const std::wstring& agentCopy) {
  const ULONGLONG deadline = GetTickCount64() + kAgentWaitMs;
  for (;;) {
    HWND agent = FindAgentWindow(agentCopy);
    if (agent != nullptr && ShowAgentWindow(agent, kAgentAnswerMs)) return true;
    if (GetTickCount64() >= deadline) return false;
    Sleep(kAgentRetryMs);
  }
}

void RecordWorkerFailure(Ventana& ventana, const std::string& message, bool busy) noexcept {
  ventana.busy = busy;
  try {
    ventana.message = DisplayText(message);
  } catch (...) {
    ventana.message.clear();
  }
  try {
    AppendLogLine(ventana, message);
  } catch (...) {
  }
}

std::wstring DisplayText(const std::string& message) {
  try {
    return Utf8ToUtf16(message);
  } catch (const std::exception&) {
  }
  if (message.empty() || message.size() > 0x7fffffff) return L"";
  const int length = static_cast<int>(message.size());
  const int needed = MultiByteToWideChar(CP_UTF8, 0, message.data(), length, nullptr, 0);
  if (needed <= 0) return L"";
  std::wstring text(static_cast<std::size_t>(needed), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, message.data(), length, text.data(), needed);
  return text;
}

}  // namespace tavelora
