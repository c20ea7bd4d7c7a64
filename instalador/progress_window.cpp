#include "instalador/progress_window.h"

#include <algorithm>
#include <cmath>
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
constexpr int kBarTop = 100;
constexpr int kBarHeight = 8;
constexpr int kCaptionTop = 116;
constexpr int kCaptionBottom = 138;
constexpr int kPercentWidth = 60;

constexpr COLORREF kBackground = RGB(255, 255, 255);
constexpr COLORREF kTitleColour = RGB(16, 33, 44);
constexpr COLORREF kTextColour = RGB(86, 104, 122);
constexpr COLORREF kTrackColour = RGB(220, 227, 232);
constexpr COLORREF kFillColour = RGB(11, 127, 149);

constexpr UINT kTextFormat = DT_SINGLELINE | DT_NOPREFIX | DT_END_ELLIPSIS;

int Scaled(const Ventana& ventana, int length) {
  return MulDiv(length, ventana.dpi, 96);
}

// Below 96 dpi everything keeps its 96-dpi size.
int UsableDpi(int dpi) {
  return dpi > 96 ? dpi : 96;
}

HFONT CreateTextFont(int height, int weight) {
  return CreateFontW(height, 0, 0, 0, weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                     OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH,
                     kFontFace);
}

// Fonts and icon for the resolution; the ones made for the previous one are released.
void UseDpi(Ventana& ventana, int dpi) {
  ventana.dpi = UsableDpi(dpi);
  if (ventana.titleFont != nullptr) DeleteObject(ventana.titleFont);
  if (ventana.textFont != nullptr) DeleteObject(ventana.textFont);
  if (ventana.icon != nullptr) DestroyIcon(ventana.icon);
  ventana.titleFont = CreateTextFont(-MulDiv(12, ventana.dpi, 72), FW_SEMIBOLD);
  ventana.textFont = CreateTextFont(-MulDiv(19, ventana.dpi, 144), FW_NORMAL);
  ventana.icon = static_cast<HICON>(LoadImageW(ventana.instance, MAKEINTRESOURCEW(kIconResource),
                                               IMAGE_ICON, Scaled(ventana, kIconSize),
                                               Scaled(ventana, kIconSize), LR_DEFAULTCOLOR));
}

// A frame of that outer size centred in the work area.
RECT CentredFrame(int width, int height) {
  RECT work{};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  const int left = work.left + (work.right - work.left - width) / 2;
  const int top = work.top + (work.bottom - work.top - height) / 2;
  return RECT{left, top, left + width, top + height};
}

// Per-monitor aware: the system resolution is only a first guess; the window takes the one of
// the monitor it opened on when that differs from the system's (and follows WM_DPICHANGED
// later). For a window Windows scales itself both read the same.
void FollowMonitorDpi(Ventana& ventana, HWND window) {
  const UINT dpi = GetDpiForWindow(window);
  if (dpi == 0 || dpi == GetDpiForSystem() || UsableDpi(static_cast<int>(dpi)) == ventana.dpi)
    return;
  UseDpi(ventana, static_cast<int>(dpi));
  // The frame the window really has at that resolution, around the client area it needs.
  RECT frame{};
  RECT client{};
  GetWindowRect(window, &frame);
  GetClientRect(window, &client);
  frame = CentredFrame(
      Scaled(ventana, kClientWidth) + (frame.right - frame.left) - (client.right - client.left),
      Scaled(ventana, kClientHeight) + (frame.bottom - frame.top) - (client.bottom - client.top));
  SetWindowPos(window, nullptr, frame.left, frame.top, frame.right - frame.left,
               frame.bottom - frame.top, SWP_NOZORDER | SWP_NOACTIVATE);
}

void DrawLine(HDC dc, HFONT font, COLORREF colour, const std::wstring& text, RECT area,
              UINT alignment) {
  const SelectedObject selected(dc, font);
  SetTextColor(dc, colour);
  DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &area, kTextFormat | alignment);
}

void DrawRoundedBar(HDC dc, const Ventana& ventana, COLORREF colour, int left, int width) {
  const UniqueGdi<HBRUSH> brush(CreateSolidBrush(colour));
  const SelectedObject brushSelected(dc, brush.get());
  const SelectedObject penSelected(dc, GetStockObject(NULL_PEN));
  const int top = Scaled(ventana, kBarTop);
  const int diameter = Scaled(ventana, kBarHeight);
  RoundRect(dc, left, top, left + width, top + Scaled(ventana, kBarHeight), diameter, diameter);
}

void Paint(const Ventana& ventana, HDC dc, int width, int height) {
  const RECT all{0, 0, width, height};
  const UniqueGdi<HBRUSH> background(CreateSolidBrush(kBackground));
  FillRect(dc, &all, background.get());
  const int margin = Scaled(ventana, kMargin);
  if (ventana.icon != nullptr) {
    DrawIconEx(dc, margin, margin, ventana.icon, Scaled(ventana, kIconSize),
               Scaled(ventana, kIconSize), 0, nullptr, DI_NORMAL);
  }
  SetBkMode(dc, TRANSPARENT);
  const int textLeft = Scaled(ventana, kTextLeft);
  DrawLine(dc, ventana.titleFont, kTitleColour, ventana.title,
           RECT{textLeft, margin, width - margin, Scaled(ventana, 50)}, DT_LEFT);
  DrawLine(dc, ventana.textFont, kTextColour, ventana.subtitle,
           RECT{textLeft, Scaled(ventana, 52), width - margin, Scaled(ventana, 74)}, DT_LEFT);

  const int track = width - Scaled(ventana, 2 * kMargin);
  DrawRoundedBar(dc, ventana, kTrackColour, margin, track);
  if (ventana.progress > 0) {
    DrawRoundedBar(dc, ventana, kFillColour, margin,
                   std::max(ventana.progress * track / kFullBar, Scaled(ventana, kBarHeight)));
  }
  const int percentLeft = width - Scaled(ventana, kMargin + kPercentWidth);
  const int captionTop = Scaled(ventana, kCaptionTop);
  const int captionBottom = Scaled(ventana, kCaptionBottom);
  DrawLine(dc, ventana.textFont, kTextColour, ventana.steps[ventana.shownStep].caption,
           RECT{margin, captionTop, percentLeft, captionBottom}, DT_LEFT);
  DrawLine(dc, ventana.textFont, kTextColour, std::to_wstring(ventana.progress / 10) + L" %",
           RECT{percentLeft, captionTop, width - margin, captionBottom}, DT_RIGHT);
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
  RECT outer{0, 0, Scaled(ventana, kClientWidth), Scaled(ventana, kClientHeight)};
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
  {
    const WindowDc screen(nullptr);
    UseDpi(ventana, screen.get() != nullptr ? GetDeviceCaps(screen.get(), LOGPIXELSY) : 0);
  }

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
