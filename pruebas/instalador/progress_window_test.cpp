#include <gtest/gtest.h>

#include <windows.h>

#include <oleacc.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/text.h"
#include "instalador/entry.h"
#include "instalador/progress_window.h"
#include "instalador/session_end_block.h"
#include "pruebas/apoyo/carpetas.h"
#include "pruebas/apoyo/intercepcion.h"
#include "pruebas/apoyo/reloj_virtual.h"

namespace tavelora {
namespace {

using pruebas::CarpetaTemporal;

void UseTable(Ventana& ventana, bool uninstall) {
  ventana.uninstall = uninstall;
  ventana.steps = uninstall ? kUninstallSteps : kInstallSteps;
  ventana.stepCount = uninstall ? std::size(kUninstallSteps) : std::size(kInstallSteps);
}

// The bar over time: each tick is a timer reading with the step the engine has reported by
// then, and what the window shows after it.
TEST(ProgressAnimation, FollowsEachStepsCurveAndNeverMovesBack) {
  struct Tick {
    std::uint64_t atMs;
    int reported;
    int shown;
    int progress;
  };
  struct Case {
    const char* what;
    bool uninstall;
    int progressBefore;
    std::vector<Tick> ticks;
  } cases[] = {
      {"the first step: 63 % of its range after its seconds, 86 % after twice that",
       false,
       0,
       {{5000, 0, 0, 0}, {6500, 0, 0, 63}, {8000, 0, 0, 86}}},
      {"a reported step starts its own curve from its beginning",
       false,
       0,
       {{5000, 0, 0, 0}, {8000, 1, 1, 100}, {10000, 1, 1, 194}}},
      {"a step reported late starts from its beginning while the bar keeps its higher value",
       false,
       450,
       {{1000, 3, 3, 450}, {2000, 3, 3, 466}, {5000, 3, 3, 589}}},
      {"the last step stops short of the end, however long it takes",
       false,
       0,
       {{1000, 5, 5, 800}, {9000, 5, 5, 920}, {3601000, 5, 5, 990}}},
      {"a reported index past the table shows its last row", false, 0, {{1000, 9, 5, 800}}},
      {"uninstall: preparing, then closing",
       true,
       0,
       {{1000, 0, 0, 0}, {2000, 0, 0, 63}, {2000, 1, 1, 100}, {5000, 1, 1, 321}}},
      {"uninstall: removing, and a reported index past the table",
       true,
       0,
       {{1000, 7, 2, 450}, {1050, 7, 2, 456}, {5000, 7, 2, 791}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Ventana ventana;
    UseTable(ventana, c.uninstall);
    ventana.progress = c.progressBefore;
    for (const Tick& tick : c.ticks) {
      ventana.reportedStep = tick.reported;
      AdvanceAnimation(ventana, tick.atMs);
      EXPECT_EQ(ventana.shownStep, tick.shown) << "at " << tick.atMs;
      EXPECT_EQ(ventana.progress, tick.progress) << "at " << tick.atMs;
    }
  }
}

TEST(ProgressAnimation, NoStepReachesTheFullBar) {
  for (const bool uninstall : {false, true}) {
    Ventana ventana;
    UseTable(ventana, uninstall);
    for (std::size_t row = 0; row < ventana.stepCount; ++row) {
      ventana.reportedStep = static_cast<int>(row);
      AdvanceAnimation(ventana, 1000);
      EXPECT_EQ(ventana.progress, static_cast<int>(ventana.steps[row].fromPermille));
      AdvanceAnimation(ventana, 1000 + 3'600'000);
      EXPECT_EQ(ventana.progress, static_cast<int>(ventana.steps[row].toPermille));
      EXPECT_LT(ventana.progress, 1000);
    }
  }
}

// The engine's lines move the caption forward through the markers; the log gets every line.
TEST(WorkerLines, MarkersMoveTheCaptionForwardOnly) {
  struct Line {
    std::string text;
    int step;
    const wchar_t* caption;
  };
  struct Case {
    bool uninstall;
    std::vector<Line> lines;
  } cases[] = {
      {false,
       {{"instalación: paquete leído.", 0, L"Descomprimiendo\u2026"},
        {"instalación: paso archivos.", 1, L"Copiando los archivos\u2026"},
        {"servicio: puesto.", 1, L"Copiando los archivos\u2026"},
        {"instalación: paso servicio.", 3, L"Poniendo el servicio de Tavelora\u2026"},
        {"instalación: paso cerrar.", 3, L"Poniendo el servicio de Tavelora\u2026"},
        {"instalación: paso accesos.", 4, L"Creando el acceso del men\u00fa Inicio\u2026"},
        {"instalación: paso abrir.", 5, L"Abriendo Tavelora\u2026"},
        {"actualización: puesta 0.19.67.0", 5, L"Abriendo Tavelora\u2026"}}},
      {false, {{"desinstalación: paso cerrar.", 2, L"Cerrando la versi\u00f3n anterior\u2026"}}},
      {true,
       {{"desinstalación: inicio.", 0, L"Preparando\u2026"},
        {"desinstalación: paso archivos.", 0, L"Preparando\u2026"},
        {"desinstalación: paso cerrar.", 1, L"Cerrando Tavelora\u2026"},
        {"desinstalación: paso servicio.", 2, L"Quitando Tavelora\u2026"},
        {"instalación: paso cerrar.", 2, L"Quitando Tavelora\u2026"}}},
  };
  for (const Case& c : cases) {
    CarpetaTemporal carpeta;
    Ventana ventana;
    UseTable(ventana, c.uninstall);
    ventana.logPath = carpeta / L"registro.log";
    std::string expectedLog;
    std::uint64_t now = 1000;
    for (const Line& line : c.lines) {
      SCOPED_TRACE(line.text);
      ReportWorkerLine(ventana, line.text);
      EXPECT_EQ(ventana.reportedStep.load(), line.step);
      AdvanceAnimation(ventana, now += 50);
      EXPECT_EQ(ventana.steps[ventana.shownStep].caption, std::wstring(line.caption));
      expectedLog += line.text + "\r\n";
    }
    std::string log = pruebas::LeerArchivo(ventana.logPath);
    // Drop the time stamps: "2025-03-07T09:05:01.042Z " at the start of each line.
    std::string withoutStamps;
    for (std::size_t start = 0; start < log.size();) {
      const std::size_t end = log.find("\r\n", start);
      ASSERT_NE(end, std::string::npos);
      withoutStamps += log.substr(start + 25, end + 2 - start - 25);
      start = end + 2;
    }
    EXPECT_EQ(withoutStamps, expectedLog);
  }
}

// A failure whose text is not UTF-8 still reaches the window as a failure, and the log as it was.
TEST(WorkerFailure, IsRecordedEvenWhenItsTextIsNotUtf8) {
  CarpetaTemporal carpeta;
  for (const bool busy : {false, true}) {
    Ventana ventana;
    ventana.logPath = carpeta / L"registro.log";
    RecordWorkerFailure(ventana,
                        "Archivo da\xF1"
                        "ado",
                        busy);
    EXPECT_EQ(ventana.busy, busy);
    EXPECT_FALSE(ventana.succeeded);
    EXPECT_EQ(ventana.message, L"Archivo da\uFFFDado");
    const std::string log = pruebas::LeerArchivo(ventana.logPath);
    EXPECT_TRUE(
        log.ends_with(" Archivo da\xF1"
                      "ado\r\n"));
  }
}

// A window of the agent's class in this process, answering the show message as told.
class AgentWindow {
 public:
  // `answer` is what the window returns; `hangMs` how long it takes to answer.
  AgentWindow(LRESULT answer, DWORD hangMs) {
    answer_ = answer;
    hangMs_ = hangMs;
    asked_ = 0;
    thread_ = std::thread([this] {
      showMessage_ = RegisterWindowMessageW(L"TaveloraNativo.MostrarVentana.31");
      WNDCLASSEXW windowClass{};
      windowClass.cbSize = sizeof windowClass;
      windowClass.lpfnWndProc = Procedure;
      windowClass.hInstance = GetModuleHandleW(nullptr);
      windowClass.lpszClassName = L"TaveloraNativo.Agente";
      RegisterClassExW(&windowClass);
      window_ = CreateWindowExW(0, L"TaveloraNativo.Agente", L"Tavelora", WS_OVERLAPPEDWINDOW, 0, 0,
                                100, 100, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
      created_ = true;
      MSG message;
      while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
      UnregisterClassW(L"TaveloraNativo.Agente", GetModuleHandleW(nullptr));
    });
    while (!created_) ::SwitchToThread();
  }
  ~AgentWindow() {
    Close();
    thread_.join();
  }
  void Close() {
    if (window_ != nullptr) PostMessageW(window_, WM_CLOSE, 0, 0);
    for (int i = 0; i < 500 && IsWindow(window_); ++i) ::SwitchToThread();
  }
  [[nodiscard]] HWND window() const { return window_; }
  [[nodiscard]] static int asked() { return asked_; }

 private:
  static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == showMessage_ && showMessage_ != 0) {
      ++asked_;
      if (hangMs_ != 0) WaitForSingleObject(GetCurrentThread(), hangMs_);
      return answer_;
    }
    if (message == WM_DESTROY) PostQuitMessage(0);
    return DefWindowProcW(window, message, wParam, lParam);
  }
  static inline LRESULT answer_ = 0;
  static inline DWORD hangMs_ = 0;
  static inline std::atomic<int> asked_ = 0;
  static inline UINT showMessage_ = 0;
  std::atomic<bool> created_ = false;
  HWND window_ = nullptr;
  std::thread thread_;
};

TEST(ShowAgentWindow, TrueOnlyWhenTheAgentConfirms) {
  struct Case {
    const char* what;
    LRESULT answer;
    DWORD hangMs;
    bool shown;
  } cases[] = {
      {"the agent's answer", 31, 0, true},
      {"a window that does not know the message", 0, 0, false},
      {"another answer", 32, 0, false},
      {"an agent slower than the time-out", 31, 1500, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AgentWindow agent(c.answer, c.hangMs);
    EXPECT_EQ(ShowAgentWindow(agent.window(), 300), c.shown);
    EXPECT_EQ(AgentWindow::asked(), 1);
  }
  AgentWindow gone(31, 0);
  gone.Close();
  EXPECT_FALSE(ShowAgentWindow(gone.window(), 300));
  EXPECT_FALSE(ShowAgentWindow(nullptr, 300));
}

// The windows of this test stand for the agent of the copy that is this very executable; other
// tests of the prefix may have agents of other copies running meanwhile.
std::wstring OwnImage() {
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  return path;
}

TEST(BringAgentForward, AsksForEightSecondsEveryTwoHundredMilliseconds) {
  const std::wstring copy = OwnImage();
  {
    pruebas::RelojVirtual reloj;
    EXPECT_FALSE(BringAgentForward(copy));
    EXPECT_EQ(pruebas::RelojVirtual::Dormido(), 8000u);
  }
  {
    AgentWindow silent(0, 0);
    pruebas::RelojVirtual reloj;
    EXPECT_FALSE(BringAgentForward(copy));
    EXPECT_EQ(pruebas::RelojVirtual::Dormido(), 8000u);
    EXPECT_EQ(AgentWindow::asked(), 41);
  }
  {
    AgentWindow agent(31, 0);
    pruebas::RelojVirtual reloj;
    EXPECT_TRUE(BringAgentForward(copy));
    EXPECT_EQ(pruebas::RelojVirtual::Dormido(), 0u);
    EXPECT_EQ(AgentWindow::asked(), 1);
  }
}

// Reports this process's token user as LocalSystem, as the hidden pre-start agent runs.
decltype(&GetTokenInformation) realTokenInformation = nullptr;
BOOL WINAPI LocalSystemUser(HANDLE token, TOKEN_INFORMATION_CLASS kind, LPVOID buffer, DWORD size,
                            PDWORD needed) {
  if (kind != TokenUser) return realTokenInformation(token, kind, buffer, size, needed);
  static BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD sidSize = sizeof sid;
  CreateWellKnownSid(WinLocalSystemSid, nullptr, sid, &sidSize);
  *needed = sizeof(TOKEN_USER);
  if (buffer == nullptr || size < sizeof(TOKEN_USER)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  auto* user = static_cast<TOKEN_USER*>(buffer);
  user->User.Sid = sid;
  user->User.Attributes = 0;
  return TRUE;
}

// Only the window of the installed copy's own agent is asked: not another folder's copy, nor
// the hidden pre-start agent, whichever comes first among the windows of the class.
TEST(BringAgentForward, AsksOnlyTheInstalledCopysAgent) {
  struct Case {
    const char* what;
    std::wstring copy;
    bool localSystem;
    bool shown;
  } cases[] = {
      {"the installed copy", OwnImage(), false, true},
      {"another folder's copy", L"C:\\otra\\agente\\TaveloraAgente.exe", false, false},
      {"the pre-start agent", OwnImage(), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AgentWindow agent(31, 0);
    std::optional<pruebas::Intercepta<decltype(GetTokenInformation)>> system;
    if (c.localSystem) {
      system.emplace("GetTokenInformation", &LocalSystemUser);
      realTokenInformation = system->original();
    }
    EXPECT_EQ(FindAgentWindow(c.copy) == agent.window(), c.shown);
    pruebas::RelojVirtual reloj;
    EXPECT_EQ(BringAgentForward(c.copy), c.shown);
    EXPECT_EQ(AgentWindow::asked(), c.shown ? 1 : 0);
  }
}

// The real window, run in this process with a worker the test controls.

struct Box {
  std::wstring text;
  std::wstring caption;
  UINT style;
  bool windowGone;
};
std::vector<Box> boxes;
HWND progressWindow = nullptr;

int WINAPI RecordBox(HWND, LPCWSTR text, LPCWSTR caption, UINT style) {
  boxes.push_back({text, caption, style, !IsWindow(progressWindow)});
  return IDOK;
}

// The system's message font as Windows 10 gives it: Segoe UI, 9 points at the default text
// size, larger by the user's text size (100 to 225 %), at the resolution asked for. Wine's own
// answer is another face and size.
int textSizePercent = 100;
decltype(&SystemParametersInfoForDpi) realParametersForDpi = nullptr;
BOOL WINAPI WindowsMessageFont(UINT action, UINT parameter, PVOID value, UINT update, UINT dpi) {
  const BOOL answered = realParametersForDpi(action, parameter, value, update, dpi);
  if (answered && action == SPI_GETNONCLIENTMETRICS) {
    LOGFONTW& font = static_cast<NONCLIENTMETRICSW*>(value)->lfMessageFont;
    font.lfHeight = -MulDiv(9 * textSizePercent, static_cast<int>(dpi), 72 * 100);
    font.lfWeight = FW_NORMAL;
    wcscpy_s(font.lfFaceName, L"Segoe UI");
  }
  return answered;
}

class ProgressWindowRun : public ::testing::Test {
 protected:
  void SetUp() override {
    boxes.clear();
    textSizePercent = 100;
    realParametersForDpi = messageFont_.original();
    ventana_.instance = GetModuleHandleW(nullptr);
    ventana_.logPath = carpeta_ / L"registro.log";
    ventana_.title = L"Instalando Tavelora";
    ventana_.subtitle = L"Tarda unos segundos.";
  }
  void TearDown() override { ReleaseWindowResources(ventana_); }

  CarpetaTemporal carpeta_;
  Ventana ventana_;
  pruebas::Intercepta<decltype(MessageBoxW)> box_{"MessageBoxW", &RecordBox};
  pruebas::Intercepta<decltype(SystemParametersInfoForDpi)> messageFont_{
      "SystemParametersInfoForDpi", &WindowsMessageFont};
};

// What the worker reports, for the outcome cases.
struct Outcome {
  bool succeeded;
  bool busy;
  bool agentShown;
  const wchar_t* message;
} outcome;

void ReportOutcome(Ventana& ventana) {
  progressWindow = ventana.window;
  ventana.succeeded = outcome.succeeded;
  ventana.busy = outcome.busy;
  ventana.agentShown = outcome.agentShown;
  ventana.message = outcome.message;
  PostMessageW(ventana.window, kWorkerFinished, 0, 0);
}

TEST_F(ProgressWindowRun, TheOutcomeGivesTheFinalMessageAndExitCode) {
  struct Case {
    const char* what;
    bool uninstall;
    Outcome outcome;
    int code;
    const wchar_t* box;  // nullptr: no box
    UINT style;
  } cases[] = {
      {"install, the agent came forward", false, {true, false, true, L""}, 0, nullptr, 0},
      {"install, the agent did not answer",
       false,
       {true, false, false, L""},
       0,
       L"Tavelora qued\u00f3 instalado. \u00c1brelo desde el men\u00fa Inicio \u2192 Tavelora.",
       MB_ICONINFORMATION},
      {"uninstall",
       true,
       {true, false, false, L""},
       0,
       L"Tavelora se quit\u00f3 de este equipo.",
       MB_ICONINFORMATION},
      {"busy", false, {false, true, false, L"Ocupado."}, 170, L"Ocupado.", MB_ICONINFORMATION},
      {"install failed",
       false,
       {false, false, false, L"Fall\u00f3."},
       1,
       L"No se pudo instalar Tavelora:\n\nFall\u00f3.",
       MB_ICONERROR},
      {"uninstall failed",
       true,
       {false, false, false, L"Fall\u00f3."},
       1,
       L"No se pudo quitar Tavelora:\n\nFall\u00f3.",
       MB_ICONERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    boxes.clear();
    Ventana ventana;
    ventana.instance = GetModuleHandleW(nullptr);
    UseTable(ventana, c.uninstall);
    outcome = c.outcome;
    EXPECT_EQ(RunProgressWindow(ventana, &ReportOutcome), c.code);
    EXPECT_FALSE(ventana.worker.joinable());
    if (c.box == nullptr) {
      EXPECT_TRUE(boxes.empty());
    } else {
      ASSERT_EQ(boxes.size(), 1u);
      EXPECT_EQ(boxes[0].text, c.box);
      EXPECT_EQ(boxes[0].caption, L"Tavelora");
      // Opened after the window is gone, with no owner: it asks for the foreground.
      EXPECT_EQ(boxes[0].style, c.style | MB_SETFOREGROUND);
      EXPECT_TRUE(boxes[0].windowGone);
    }
    ReleaseWindowResources(ventana);
  }
}

TEST_F(ProgressWindowRun, SetUpFailuresReachTheEntryPointAndLeaveNothingBehind) {
  {
    auto refused = INTERCEPTA(RegisterClassExW, [](const WNDCLASSEXW*) -> ATOM { return 0; });
    try {
      (void)RunProgressWindow(ventana_, &ReportOutcome);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "No se pudo abrir el instalador.");
    }
  }
  {
    auto refused = INTERCEPTA(CreateWindowExW,
                              [](DWORD, LPCWSTR, LPCWSTR, DWORD, int, int, int, int, HWND, HMENU,
                                 HINSTANCE, LPVOID) -> HWND { return nullptr; });
    try {
      (void)RunProgressWindow(ventana_, &ReportOutcome);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "No se pudo crear la ventana del instalador.");
    }
  }
  // The class did not stay registered: the next run gets its window.
  outcome = {true, false, true, L""};
  EXPECT_EQ(RunProgressWindow(ventana_, &ReportOutcome), 0);
  EXPECT_TRUE(boxes.empty());
}

// What the worker saw of the window while it worked.
struct Seen {
  std::wstring windowClass;
  std::wstring text;
  LONG_PTR style = 0;
  LONG_PTR extendedStyle = 0;
  RECT client{};
  RECT frame{};
  RECT work{};
  bool visible = false;
  bool afterClose = false;
  bool afterAltF4 = false;
  COLORREF barEndWhileWorking = 0;
  bool barFullAfterSuccess = false;
  bool closedAfterSuccess = false;
} seen;
std::atomic<bool> finishing = false;

// The right end of the bar, inside its rounded cap.
COLORREF BarEnd(HWND window, int dpi) {
  RECT client{};
  GetClientRect(window, &client);
  HDC dc = GetDC(window);
  const COLORREF colour =
      GetPixel(dc, client.right - MulDiv(24 + 5, dpi, 96), MulDiv(100 + 4, dpi, 96));
  ReleaseDC(window, dc);
  return colour;
}

void Observe(Ventana& ventana) {
  HWND window = ventana.window;
  wchar_t text[256] = {};
  GetClassNameW(window, text, 256);
  seen.windowClass = text;
  GetWindowTextW(window, text, 256);
  seen.text = text;
  seen.style = GetWindowLongPtrW(window, GWL_STYLE);
  seen.extendedStyle = GetWindowLongPtrW(window, GWL_EXSTYLE);
  GetClientRect(window, &seen.client);
  GetWindowRect(window, &seen.frame);
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &seen.work, 0);
  seen.visible = IsWindowVisible(window) != FALSE;
  SendMessageW(window, WM_CLOSE, 0, 0);
  seen.afterClose = IsWindow(window) != FALSE;
  // Alt+F4 reaches a window as this system command.
  SendMessageW(window, WM_SYSCOMMAND, SC_CLOSE, 0);
  seen.afterAltF4 = IsWindow(window) != FALSE;
  ReportWorkerLine(ventana, "instalación: paso archivos.");
  ::Sleep(300);
  seen.barEndWhileWorking = BarEnd(window, ventana.dpi);
  ventana.succeeded = true;
  ventana.agentShown = true;
  finishing = true;
  PostMessageW(window, kWorkerFinished, 0, 0);
}

// Reads GetDeviceCaps' answer as a screen of fewer dots per inch would give it.
int WINAPI LowResolution(HDC dc, int index) {
  return index == LOGPIXELSY ? 72 : GetDeviceCaps(dc, index);
}

void ExpectFont(HFONT font, int height, int weight) {
  LOGFONTW description{};
  ASSERT_EQ(GetObjectW(font, sizeof description, &description),
            static_cast<int>(sizeof description));
  EXPECT_EQ(description.lfHeight, height);
  EXPECT_EQ(description.lfWeight, weight);
  EXPECT_EQ(description.lfQuality, CLEARTYPE_QUALITY);
  EXPECT_EQ(description.lfCharSet, DEFAULT_CHARSET);
  EXPECT_FALSE(description.lfItalic || description.lfUnderline || description.lfStrikeOut);
  EXPECT_STREQ(description.lfFaceName, L"Segoe UI");
}

int ScreenDpi() {
  HDC screen = GetDC(nullptr);
  const int dpi = GetDeviceCaps(screen, LOGPIXELSY);
  ReleaseDC(nullptr, screen);
  return std::max(96, dpi);
}

// Runs the window with the observing worker; another thread watches the bar's last moments.
void RunObserved(Ventana& ventana) {
  seen = Seen{};
  finishing = false;
  std::thread watcher([] {
    HWND window = nullptr;
    for (int i = 0; i < 500 && window == nullptr; ++i) {
      window = FindWindowExW(nullptr, nullptr, L"TaveloraNativo.Instalar10", nullptr);
      ::Sleep(10);
    }
    while (!finishing) ::Sleep(5);
    const int dpi = ScreenDpi();
    for (int i = 0; i < 500 && IsWindow(window); ++i) {
      if (BarEnd(window, dpi) == RGB(11, 127, 149)) seen.barFullAfterSuccess = true;
      ::Sleep(5);
    }
    seen.closedAfterSuccess = !IsWindow(window);
  });
  EXPECT_EQ(RunProgressWindow(ventana, &Observe), 0);
  watcher.join();
}

// The window as a person sees it, at the screen's resolution (TAVELORA_PPP, when set, says what
// the prefix was set to) and at one below 96 dpi.
TEST_F(ProgressWindowRun, TheWindowAsAPersonSeesIt) {
  const int screen = ScreenDpi();
  if (const char* expected = std::getenv("TAVELORA_PPP")) {
    ASSERT_EQ(screen, std::atoi(expected));
  }
  for (const bool low : {false, true}) {
    SCOPED_TRACE(low ? "below 96 dpi" : "the screen's resolution");
    std::optional<pruebas::Intercepta<decltype(GetDeviceCaps)>> lowScreen;
    if (low) lowScreen.emplace("GetDeviceCaps", &LowResolution);
    const int dpi = low ? 96 : screen;
    Ventana ventana;
    ventana.instance = GetModuleHandleW(nullptr);
    ventana.logPath = carpeta_ / L"registro.log";
    RunObserved(ventana);

    EXPECT_EQ(ventana.dpi, dpi);
    EXPECT_EQ(seen.windowClass, L"TaveloraNativo.Instalar10");
    EXPECT_EQ(seen.text, L"Tavelora");
    constexpr LONG_PTR kLooks = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME |
                                WS_MINIMIZEBOX | WS_MAXIMIZEBOX | WS_CHILD;
    EXPECT_EQ(seen.style & kLooks, WS_POPUP | WS_CAPTION);
    EXPECT_NE(seen.extendedStyle & WS_EX_APPWINDOW, 0);
    EXPECT_TRUE(seen.visible);
    EXPECT_EQ(seen.client.right - seen.client.left, MulDiv(420, dpi, 96));
    EXPECT_EQ(seen.client.bottom - seen.client.top, MulDiv(150, dpi, 96));
    const LONG width = seen.frame.right - seen.frame.left;
    const LONG height = seen.frame.bottom - seen.frame.top;
    EXPECT_EQ(seen.frame.left, seen.work.left + (seen.work.right - seen.work.left - width) / 2);
    EXPECT_EQ(seen.frame.top, seen.work.top + (seen.work.bottom - seen.work.top - height) / 2);
    ExpectFont(ventana.titleFont, -MulDiv(12, dpi, 72), 600);
    ExpectFont(ventana.textFont, -MulDiv(19, dpi, 144), 400);

    EXPECT_TRUE(seen.afterClose);
    EXPECT_TRUE(seen.afterAltF4);
    EXPECT_EQ(seen.barEndWhileWorking, RGB(220, 227, 232));
    EXPECT_TRUE(seen.barFullAfterSuccess);
    EXPECT_TRUE(seen.closedAfterSuccess);
    EXPECT_EQ(ventana.progress, 1000);
    EXPECT_EQ(ventana.shownStep, 5);
    EXPECT_TRUE(boxes.empty());
    ReleaseWindowResources(ventana);
  }
}

// The reason the window gives Windows for holding the session open, and its release.
struct SessionEndReasons {
  static inline std::vector<std::pair<HWND, std::wstring>> created;
  static inline std::vector<HWND> destroyed;
  static BOOL WINAPI Create(HWND window, LPCWSTR reason) {
    created.emplace_back(window, reason);
    return TRUE;
  }
  static BOOL WINAPI Destroy(HWND window) {
    destroyed.push_back(window);
    return TRUE;
  }
  SessionEndReasons() {
    created.clear();
    destroyed.clear();
  }
  pruebas::Intercepta<decltype(ShutdownBlockReasonCreate)> create{"ShutdownBlockReasonCreate",
                                                                  &Create};
  pruebas::Intercepta<decltype(ShutdownBlockReasonDestroy)> destroy{"ShutdownBlockReasonDestroy",
                                                                    &Destroy};
};

LRESULT answerWhileWorking = -1;
std::size_t reasonsReleasedWhileWorking = 0;

void AskToEndTheSession(Ventana& ventana) {
  progressWindow = ventana.window;
  answerWhileWorking = SendMessageW(ventana.window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF);
  reasonsReleasedWhileWorking = SessionEndReasons::destroyed.size();
  ventana.succeeded = outcome.succeeded;
  ventana.agentShown = true;
  PostMessageW(ventana.window, kWorkerFinished, 0, 0);
}

// A log-off or shutdown while the engine works would kill it half-way: Windows is asked to wait
// until the worker has finished, with the window's title as the reason, and released after.
TEST_F(ProgressWindowRun, TheSessionWaitsWhileTheEngineWorks) {
  for (const bool succeeded : {true, false}) {
    SCOPED_TRACE(succeeded ? "success" : "failure");
    SessionEndReasons reasons;
    answerWhileWorking = -1;
    outcome = {succeeded, false, true, L"Fall\u00f3."};
    Ventana ventana;
    ventana.instance = GetModuleHandleW(nullptr);
    ventana.title = L"Quitando Tavelora";
    EXPECT_EQ(RunProgressWindow(ventana, &AskToEndTheSession), succeeded ? 0 : 1);
    EXPECT_EQ(answerWhileWorking, FALSE);
    EXPECT_EQ(reasonsReleasedWhileWorking, 0u);
    ASSERT_EQ(SessionEndReasons::created.size(), 1u);
    EXPECT_EQ(SessionEndReasons::created[0].first, progressWindow);
    EXPECT_EQ(SessionEndReasons::created[0].second, L"Quitando Tavelora");
    EXPECT_EQ(SessionEndReasons::destroyed, std::vector<HWND>{progressWindow});
    ReleaseWindowResources(ventana);
  }
}

// A silent run has no window of its own: a hidden top-level one answers for it.
TEST(SessionEndBlock, AHiddenWindowHoldsTheSessionUntilTheRunEnds) {
  SessionEndReasons reasons;
  HWND window = nullptr;
  {
    const SessionEndBlock block(L"Instalando Tavelora");
    window = block.window();
    ASSERT_NE(window, nullptr);
    EXPECT_FALSE(IsWindowVisible(window));
    EXPECT_EQ(GetAncestor(window, GA_PARENT), GetDesktopWindow());
    EXPECT_EQ(SendMessageW(window, WM_QUERYENDSESSION, 0, 0), FALSE);
    ASSERT_EQ(SessionEndReasons::created.size(), 1u);
    EXPECT_EQ(SessionEndReasons::created[0].first, window);
    EXPECT_EQ(SessionEndReasons::created[0].second, L"Instalando Tavelora");
    EXPECT_TRUE(SessionEndReasons::destroyed.empty());
  }
  EXPECT_FALSE(IsWindow(window));
  EXPECT_EQ(SessionEndReasons::destroyed, std::vector<HWND>{window});
}

// The monitor the window opens on, and the one it moves to, have scales of their own (this
// test runs at the system's 96 dpi).
UINT WINAPI MonitorAt144(HWND) {
  return 144;
}

struct DpiSeen {
  int dpiAtStart = 0;
  RECT clientAtStart{};
  RECT frameAtStart{};
  RECT work{};
  int dpiAfterMove = 0;
  RECT frameAfterMove{};
  RECT suggested{};
} dpiSeen;

void MoveToAnotherMonitor(Ventana& ventana) {
  progressWindow = ventana.window;
  dpiSeen.dpiAtStart = ventana.dpi;
  GetClientRect(ventana.window, &dpiSeen.clientAtStart);
  GetWindowRect(ventana.window, &dpiSeen.frameAtStart);
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &dpiSeen.work, 0);
  // Windows suggests the frame on the new monitor.
  dpiSeen.suggested = RECT{40, 30, 40 + 560, 30 + 230};
  SendMessageW(ventana.window, WM_DPICHANGED, MAKEWPARAM(120, 120),
               reinterpret_cast<LPARAM>(&dpiSeen.suggested));
  dpiSeen.dpiAfterMove = ventana.dpi;
  GetWindowRect(ventana.window, &dpiSeen.frameAfterMove);
  ventana.succeeded = true;
  ventana.agentShown = true;
  PostMessageW(ventana.window, kWorkerFinished, 0, 0);
}

// Per-monitor aware, as the installer's manifest declares it: the window is sized for the
// monitor it opens on, whatever the system's resolution, and follows a change of scale.
TEST_F(ProgressWindowRun, TheWindowFollowsTheScaleOfItsMonitor) {
  auto monitor = INTERCEPTA(GetDpiForWindow, &MonitorAt144);
  dpiSeen = DpiSeen{};
  EXPECT_EQ(RunProgressWindow(ventana_, &MoveToAnotherMonitor), 0);

  EXPECT_EQ(dpiSeen.dpiAtStart, 144);
  EXPECT_EQ(dpiSeen.clientAtStart.right - dpiSeen.clientAtStart.left, 630);
  EXPECT_EQ(dpiSeen.clientAtStart.bottom - dpiSeen.clientAtStart.top, 225);
  const LONG width = dpiSeen.frameAtStart.right - dpiSeen.frameAtStart.left;
  const LONG height = dpiSeen.frameAtStart.bottom - dpiSeen.frameAtStart.top;
  EXPECT_EQ(dpiSeen.frameAtStart.left,
            dpiSeen.work.left + (dpiSeen.work.right - dpiSeen.work.left - width) / 2);
  EXPECT_EQ(dpiSeen.frameAtStart.top,
            dpiSeen.work.top + (dpiSeen.work.bottom - dpiSeen.work.top - height) / 2);

  EXPECT_EQ(dpiSeen.dpiAfterMove, 120);
  EXPECT_EQ(dpiSeen.frameAfterMove.left, dpiSeen.suggested.left);
  EXPECT_EQ(dpiSeen.frameAfterMove.top, dpiSeen.suggested.top);
  EXPECT_EQ(dpiSeen.frameAfterMove.right, dpiSeen.suggested.right);
  EXPECT_EQ(dpiSeen.frameAfterMove.bottom, dpiSeen.suggested.bottom);
  ExpectFont(ventana_.titleFont, -MulDiv(12, 120, 72), 600);
  ExpectFont(ventana_.textFont, -MulDiv(19, 120, 144), 400);
}

// What the window painted: each text with the rectangle it was given and the size it needed in
// the font it was drawn with.
struct Drawn {
  std::wstring text;
  RECT area;
  UINT format;
  SIZE needed;
};
std::mutex drawnLock;
std::vector<Drawn> drawn;
decltype(&DrawTextW) realDrawText = nullptr;

int WINAPI RecordDrawnText(HDC dc, LPCWSTR text, int length, LPRECT area, UINT format) {
  if ((format & DT_CALCRECT) == 0) {
    RECT measured = *area;
    realDrawText(dc, text, length, &measured, DT_CALCRECT | DT_SINGLELINE | DT_NOPREFIX);
    const std::lock_guard lock(drawnLock);
    drawn.push_back({std::wstring(text, length < 0 ? wcslen(text) : std::size_t(length)), *area,
                     format, SIZE{measured.right - measured.left, measured.bottom - measured.top}});
  }
  return realDrawText(dc, text, length, area, format);
}

// The last caption and percentage painted (the percentage is the only right-aligned text).
std::pair<std::wstring, std::wstring> LastPainted(const Ventana& ventana) {
  const std::lock_guard lock(drawnLock);
  std::pair<std::wstring, std::wstring> last;
  for (const Drawn& text : drawn) {
    if ((text.format & DT_RIGHT) != 0)
      last.second = text.text;
    else if (text.area.top == ventana.layout.captionTop)
      last.first = text.text;
  }
  return last;
}

// Each painting ends with one copy of the finished picture onto the window.
std::atomic<int> paints = 0;
decltype(&BitBlt) realBitBlt = nullptr;
BOOL WINAPI CountPaint(HDC target, int x, int y, int width, int height, HDC source, int sourceX,
                       int sourceY, DWORD operation) {
  const BOOL copied = realBitBlt(target, x, y, width, height, source, sourceX, sourceY, operation);
  ++paints;
  return copied;
}

// Watches the window's painting: the texts it draws and each finished picture.
class WatchedPainting {
 public:
  WatchedPainting() {
    realDrawText = texts_.original();
    realBitBlt = copies_.original();
    const std::lock_guard lock(drawnLock);
    drawn.clear();
  }

 private:
  pruebas::Intercepta<decltype(DrawTextW)> texts_{"DrawTextW", &RecordDrawnText};
  pruebas::Intercepta<decltype(BitBlt)> copies_{"BitBlt", &CountPaint};
};

// Waits without Sleep (virtual while the clock is) and keeps this thread's messages flowing.
void Pause(DWORD milliseconds) {
  const ULONGLONG end = ::GetTickCount() + milliseconds;
  for (DWORD now = ::GetTickCount(); now < end; now = ::GetTickCount()) {
    MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(end - now), QS_ALLINPUT);
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
  }
}

// Sends the window a message, then waits until it has painted twice more (its own timer paints
// every 50 ms), so that what is on the window is what the message left. The window's thread
// paints when it comes to it, not when another thread asks it to update.
void SendAndWaitForPaint(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  const int before = paints;
  SendMessageW(window, message, wParam, lParam);
  UpdateWindow(window);
  for (int i = 0; i < 500 && paints < before + 2; ++i) Pause(10);
}

// One animation tick now, and its painting, as the window's timer would bring them.
void Tick(HWND window) {
  SendAndWaitForPaint(window, WM_TIMER, 1, 0);
}

std::wstring Child(IAccessible* object, LONG id,
                   HRESULT (STDMETHODCALLTYPE IAccessible::*get)(VARIANT, BSTR*)) {
  VARIANT child;
  child.vt = VT_I4;
  child.lVal = id;
  BSTR text = nullptr;
  if (FAILED((object->*get)(child, &text)) || text == nullptr) return L"(none)";
  std::wstring value(text, SysStringLen(text));
  SysFreeString(text);
  return value;
}

LONG RoleOf(IAccessible* object, LONG id) {
  VARIANT child;
  child.vt = VT_I4;
  child.lVal = id;
  VARIANT role;
  VariantInit(&role);
  if (FAILED(object->get_accRole(child, &role)) || role.vt != VT_I4) return -1;
  return role.lVal;
}

// What a screen reader hears when a WinEvent of the window comes: the event, and the object it
// names read back at once (AccessibleObjectFromEvent), as the reader's own thread does.
struct Heard {
  DWORD event;
  LONG child;
  std::wstring name;
  std::wstring value;
};

class ScreenReader {
 public:
  explicit ScreenReader(HWND* window) : window_(window) {
    reader_ = this;
    thread_ = std::thread([this] {
      (void)CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
      HWINEVENTHOOK hook =
          SetWinEventHook(EVENT_OBJECT_NAMECHANGE, EVENT_OBJECT_VALUECHANGE, nullptr, &Hear,
                          GetCurrentProcessId(), 0, WINEVENT_OUTOFCONTEXT);
      threadId_ = GetCurrentThreadId();
      hooked_ = hook != nullptr;
      ready_ = true;
      MSG message;
      while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
      if (hook != nullptr) UnhookWinEvent(hook);
      CoUninitialize();
    });
    while (!ready_) ::SwitchToThread();
  }
  ~ScreenReader() {
    PostThreadMessageW(threadId_, WM_QUIT, 0, 0);
    thread_.join();
    reader_ = nullptr;
  }
  [[nodiscard]] bool hooked() const { return hooked_; }

  // Waits (on a thread of its own, not the window's) until `expected` events were heard since the
  // last Take, for up to about 30 s.
  void WaitFor(std::size_t expected) {
    for (int i = 0; i < 3000 && Count() < expected; ++i)
      WaitForSingleObject(GetCurrentProcess(), 10);
  }

  // The events heard so far, after waiting for `expected` of them (and a moment longer, for any
  // that should not come).
  std::vector<Heard> Take(std::size_t expected) {
    for (int i = 0; i < 3000 && Count() < expected; ++i) Pause(10);
    Pause(150);
    const std::lock_guard lock(lock_);
    return std::exchange(heard_, {});
  }

 private:
  std::size_t Count() {
    const std::lock_guard lock(lock_);
    return heard_.size();
  }

  static void CALLBACK Hear(HWINEVENTHOOK, DWORD event, HWND window, LONG object, LONG child, DWORD,
                            DWORD) {
    if (reader_ == nullptr || window != *reader_->window_ || object != OBJID_CLIENT) return;
    Heard heard{event, child, L"(none)", L"(none)"};
    IAccessible* accessible = nullptr;
    VARIANT id;
    VariantInit(&id);
    if (SUCCEEDED(AccessibleObjectFromEvent(window, object, child, &accessible, &id)) &&
        accessible != nullptr) {
      heard.name = Child(accessible, id.lVal, &IAccessible::get_accName);
      heard.value = Child(accessible, id.lVal, &IAccessible::get_accValue);
      accessible->Release();
    }
    const std::lock_guard lock(reader_->lock_);
    reader_->heard_.push_back(heard);
  }

  static inline ScreenReader* reader_ = nullptr;
  HWND* window_;
  std::mutex lock_;
  std::vector<Heard> heard_;
  std::atomic<bool> ready_ = false;
  bool hooked_ = false;
  DWORD threadId_ = 0;
  std::thread thread_;
};

// The bar as a screen reader reads the window, and what it found on the way.
struct Reading {
  HRESULT found = E_FAIL;
  std::wstring clientName;
  LONG clientRole = -1;
  std::wstring description;
  LONG childCount = -1;
  std::vector<LONG> children;  // AccessibleChildren, through IEnumVARIANT
  LONG firstChild = -1;
  HRESULT childObject = E_FAIL;  // get_accChild of the bar: a simple element
  HRESULT strangerChild = S_OK;  // a child id the window does not have
  LONG barRole = -1;
  std::wstring barName;
  std::wstring barValue;
  LONG barState = -1;
  RECT client{};
  RECT bar{};
  LONG hitOnBar = -1;
  LONG hitOnIcon = -1;
  VARTYPE hitOutside = VT_I4;
  std::wstring nameByDispatch;  // accName of the bar, called by name through IDispatch
};

RECT Location(IAccessible* object, LONG id) {
  VARIANT child;
  child.vt = VT_I4;
  child.lVal = id;
  long left = 0, top = 0, width = 0, height = 0;
  if (FAILED(object->accLocation(&left, &top, &width, &height, child))) return RECT{};
  return RECT{left, top, left + width, top + height};
}

LONG HitTest(IAccessible* object, LONG x, LONG y, VARTYPE* type = nullptr) {
  VARIANT found;
  VariantInit(&found);
  (void)object->accHitTest(x, y, &found);
  if (type != nullptr) *type = found.vt;
  return found.vt == VT_I4 ? found.lVal : -1;
}

Reading ReadAsScreenReader(HWND window) {
  Reading reading;
  IAccessible* client = nullptr;
  reading.found =
      AccessibleObjectFromWindow(window, static_cast<DWORD>(OBJID_CLIENT), __uuidof(IAccessible),
                                 reinterpret_cast<void**>(&client));
  if (FAILED(reading.found) || client == nullptr) return reading;
  reading.clientName = Child(client, CHILDID_SELF, &IAccessible::get_accName);
  reading.description = Child(client, CHILDID_SELF, &IAccessible::get_accDescription);
  reading.clientRole = RoleOf(client, CHILDID_SELF);
  client->get_accChildCount(&reading.childCount);
  VARIANT children[4];
  LONG got = 0;
  if (SUCCEEDED(AccessibleChildren(client, 0, 4, children, &got))) {
    for (LONG i = 0; i < got; ++i) {
      reading.children.push_back(children[i].vt == VT_I4 ? children[i].lVal : -1);
      VariantClear(&children[i]);
    }
  }
  VARIANT self;
  self.vt = VT_I4;
  self.lVal = CHILDID_SELF;
  VARIANT first;
  VariantInit(&first);
  if (SUCCEEDED(client->accNavigate(NAVDIR_FIRSTCHILD, self, &first)) && first.vt == VT_I4)
    reading.firstChild = first.lVal;
  VARIANT bar;
  bar.vt = VT_I4;
  bar.lVal = 1;
  IDispatch* element = nullptr;
  reading.childObject = client->get_accChild(bar, &element);
  if (element != nullptr) element->Release();
  VARIANT stranger;
  stranger.vt = VT_I4;
  stranger.lVal = 2;
  BSTR strangerName = nullptr;
  reading.strangerChild = client->get_accName(stranger, &strangerName);
  SysFreeString(strangerName);
  reading.barRole = RoleOf(client, 1);
  reading.barName = Child(client, 1, &IAccessible::get_accName);
  reading.barValue = Child(client, 1, &IAccessible::get_accValue);
  VARIANT state;
  VariantInit(&state);
  if (SUCCEEDED(client->get_accState(bar, &state)) && state.vt == VT_I4)
    reading.barState = state.lVal;
  reading.client = Location(client, CHILDID_SELF);
  reading.bar = Location(client, 1);
  reading.hitOnBar = HitTest(client, (reading.bar.left + reading.bar.right) / 2,
                             (reading.bar.top + reading.bar.bottom) / 2);
  reading.hitOnIcon = HitTest(client, reading.client.left + 30, reading.client.top + 30);
  (void)HitTest(client, reading.client.left - 50, reading.client.top - 50, &reading.hitOutside);

  OLECHAR name[] = L"accName";
  LPOLESTR names[] = {name};
  DISPID member = 0;
  if (SUCCEEDED(client->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &member))) {
    VARIANT argument = bar;
    DISPPARAMS parameters{&argument, nullptr, 1, 0};
    VARIANT result;
    VariantInit(&result);
    if (SUCCEEDED(client->Invoke(member, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET,
                                 &parameters, &result, nullptr, nullptr)) &&
        result.vt == VT_BSTR) {
      reading.nameByDispatch.assign(result.bstrVal, SysStringLen(result.bstrVal));
    }
    VariantClear(&result);
  }
  client->Release();
  return reading;
}

// One moment of the run as the screen reader met it.
struct Moment {
  const char* what;
  std::vector<Heard> heard;
  Reading reading;
  std::pair<std::wstring, std::wstring> painted;
};
std::vector<Moment> moments;
HWND readWindow = nullptr;
ScreenReader* screenReader = nullptr;

// Moves the window through its steps under virtual time while the screen reader listens.
void MoveThroughTheSteps(Ventana& ventana) {
  // A single-threaded apartment, as the installer's own worker has: no multithreaded apartment
  // then exists in the process for the window's thread to fall into.
  (void)CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  readWindow = ventana.window;
  struct Change {
    const char* what;
    std::uint64_t passMs;
    const char* line;
    std::size_t expectedEvents;
  } changes[] = {
      {"the window opens", 0, nullptr, 0},
      {"time passes inside the first step", 750, nullptr, 1},
      {"a line with no step's marker, too short a moment for a whole percent", 10,
       "servicio: puesto.", 0},
      {"the engine reports the next step", 0, "instalaci\xC3\xB3n: paso archivos.", 2},
  };
  for (const Change& change : changes) {
    pruebas::RelojVirtual::Avanzar(change.passMs);
    if (change.line != nullptr) ReportWorkerLine(ventana, change.line);
    Tick(ventana.window);
    moments.push_back({change.what, screenReader->Take(change.expectedEvents),
                       ReadAsScreenReader(ventana.window), LastPainted(ventana)});
  }
  CoUninitialize();
  ventana.succeeded = true;
  ventana.agentShown = true;
  PostMessageW(ventana.window, kWorkerFinished, 0, 0);
}

// A screen reader hears the window as a person sees it: the client area named by the window's
// title, one progress bar named by the caption on screen, valued at the painted percentage, and
// an event each time either changes, none while nothing does.
TEST_F(ProgressWindowRun, AScreenReaderHearsTheCaptionAndThePercentageAsPainted) {
  moments.clear();
  readWindow = nullptr;
  ScreenReader reader(&readWindow);
  ASSERT_TRUE(reader.hooked());
  screenReader = &reader;
  // The full bar stays 400 ms before the window goes; a reader reads it meanwhile. Under load the
  // reader's thread may come to the last two events later than that, and would find no window:
  // here the window's close timer fires once the reader has heard them, as it would have in time.
  static decltype(&SetTimer) setTimer;
  static std::optional<std::thread> closer;
  auto closeAfterTheReader =
      INTERCEPTA(SetTimer, [](HWND window, UINT_PTR id, UINT elapse, TIMERPROC proc) -> UINT_PTR {
        if (window != readWindow || elapse != 400 || screenReader == nullptr || closer)
          return setTimer(window, id, elapse, proc);
        closer.emplace([window, id] {
          screenReader->WaitFor(2);
          PostMessageW(window, WM_TIMER, id, 0);
        });
        return id;
      });
  setTimer = closeAfterTheReader.original();
  const WatchedPainting painting;
  pruebas::RelojVirtual reloj;
  EXPECT_EQ(RunProgressWindow(ventana_, &MoveThroughTheSteps), 0);
  ASSERT_TRUE(closer.has_value()) << "no full bar was shown";
  closer->join();
  closer.reset();
  const std::vector<Heard> atTheEnd = reader.Take(2);
  screenReader = nullptr;

  const Heard kValue{EVENT_OBJECT_VALUECHANGE, 1, L"", L""};
  const Heard kName{EVENT_OBJECT_NAMECHANGE, 1, L"", L""};
  struct Expected {
    std::vector<DWORD> events;
    const wchar_t* caption;
    const wchar_t* percent;
  } expected[] = {
      {{}, L"Descomprimiendo\u2026", L"0 %"},
      {{kValue.event}, L"Descomprimiendo\u2026", L"3 %"},
      {{}, L"Descomprimiendo\u2026", L"3 %"},
      {{kName.event, kValue.event}, L"Copiando los archivos\u2026", L"10 %"},
  };
  ASSERT_EQ(moments.size(), std::size(expected));
  for (std::size_t i = 0; i < moments.size(); ++i) {
    const Moment& moment = moments[i];
    SCOPED_TRACE(moment.what);
    ASSERT_EQ(moment.reading.found, S_OK);
    EXPECT_EQ(moment.painted.first, expected[i].caption);
    EXPECT_EQ(moment.painted.second, expected[i].percent);
    EXPECT_EQ(moment.reading.barName, moment.painted.first);
    EXPECT_EQ(moment.reading.barValue, moment.painted.second);
    std::vector<DWORD> events;  // in any order: each is a notification of its own
    for (const Heard& heard : moment.heard) {
      events.push_back(heard.event);
      EXPECT_EQ(heard.child, 1);
      // What the reader finds when it asks at the event is what the window shows.
      EXPECT_EQ(heard.name, expected[i].caption);
      EXPECT_EQ(heard.value, expected[i].percent);
    }
    std::sort(events.begin(), events.end());
    EXPECT_EQ(events, expected[i].events);
  }

  const Reading& reading = moments[0].reading;
  EXPECT_EQ(reading.clientName, L"Tavelora");
  EXPECT_EQ(reading.clientRole, ROLE_SYSTEM_CLIENT);
  EXPECT_EQ(reading.description, L"Instalando Tavelora\nTarda unos segundos.");
  EXPECT_EQ(reading.childCount, 1);
  EXPECT_EQ(reading.children, std::vector<LONG>{1});
  EXPECT_EQ(reading.firstChild, 1);
  EXPECT_EQ(reading.childObject, S_FALSE);
  EXPECT_EQ(reading.strangerChild, E_INVALIDARG);
  EXPECT_EQ(reading.barRole, ROLE_SYSTEM_PROGRESSBAR);
  EXPECT_EQ(reading.barState, STATE_SYSTEM_READONLY);
  EXPECT_EQ(reading.nameByDispatch, L"Descomprimiendo\u2026");
  // The bar lies inside the client area, which lies where the window is.
  EXPECT_GT(reading.bar.right - reading.bar.left, 0);
  EXPECT_GE(reading.bar.left, reading.client.left);
  EXPECT_LE(reading.bar.right, reading.client.right);
  EXPECT_GE(reading.bar.top, reading.client.top);
  EXPECT_LE(reading.bar.bottom, reading.client.bottom);
  EXPECT_EQ(reading.client.right - reading.client.left, MulDiv(420, ventana_.dpi, 96));
  EXPECT_EQ(reading.hitOnBar, 1);
  EXPECT_EQ(reading.hitOnIcon, CHILDID_SELF);
  EXPECT_EQ(reading.hitOutside, VT_EMPTY);

  // The success: the last caption and the full bar, heard as such.
  ASSERT_EQ(atTheEnd.size(), 2u);
  EXPECT_NE(atTheEnd[0].event, atTheEnd[1].event);
  for (const Heard& heard : atTheEnd) {
    EXPECT_TRUE(heard.event == kName.event || heard.event == kValue.event) << heard.event;
    EXPECT_EQ(heard.name, L"Abriendo Tavelora\u2026");
    EXPECT_EQ(heard.value, L"100 %");
  }
}

// High contrast as Windows reports it when the user turns it on, with a theme's colours.
bool highContrastOn = false;
struct Theme {
  COLORREF window;
  COLORREF text;
  COLORREF highlight;
  COLORREF highlightText;
};
constexpr Theme kBlackTheme{RGB(0, 0, 0), RGB(255, 255, 255), RGB(26, 235, 255), RGB(0, 0, 0)};
constexpr Theme kWhiteTheme{RGB(255, 255, 255), RGB(0, 0, 0), RGB(55, 0, 110), RGB(255, 255, 255)};
Theme theme = kBlackTheme;
decltype(&SystemParametersInfoW) realParameters = nullptr;
decltype(&GetSysColor) realSysColor = nullptr;

BOOL WINAPI ContrastSetting(UINT action, UINT parameter, PVOID value, UINT update) {
  if (action != SPI_GETHIGHCONTRAST) return realParameters(action, parameter, value, update);
  auto* contrast = static_cast<HIGHCONTRASTW*>(value);
  if (contrast == nullptr || contrast->cbSize != sizeof(HIGHCONTRASTW)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  contrast->dwFlags =
      HCF_AVAILABLE | HCF_HOTKEYAVAILABLE | (highContrastOn ? HCF_HIGHCONTRASTON : 0);
  contrast->lpszDefaultScheme = nullptr;
  return TRUE;
}

DWORD WINAPI ThemeColour(int index) {
  switch (index) {
    case COLOR_WINDOW:
      return theme.window;
    case COLOR_WINDOWTEXT:
      return theme.text;
    case COLOR_HIGHLIGHT:
      return theme.highlight;
    case COLOR_HIGHLIGHTTEXT:
      return theme.highlightText;
    default:
      return realSysColor(index);
  }
}

// Colours read back from the window's pixels.
struct Looks {
  COLORREF background;
  COLORREF fill;
  COLORREF trackInside;
  COLORREF trackEdge;
  int captionPixelsOfTextColour;
};

COLORREF PixelAt(HDC dc, int x, int y) {
  return GetPixel(dc, x, y);
}

Looks LookAt(const Ventana& ventana, COLORREF textColour) {
  HWND window = ventana.window;
  RECT client{};
  GetClientRect(window, &client);
  const auto scaled = [&](int length) { return MulDiv(length, ventana.dpi, 96); };
  const int trackEnd = client.right - scaled(24) - scaled(6);
  const int barTop = ventana.layout.barTop;
  HDC dc = GetDC(window);
  Looks looks{PixelAt(dc, scaled(8), client.bottom - scaled(4)),
              PixelAt(dc, scaled(24) + scaled(10), barTop + scaled(4)),
              PixelAt(dc, trackEnd, barTop + scaled(4)), PixelAt(dc, trackEnd, barTop), 0};
  for (int y = ventana.layout.captionTop; y < ventana.layout.captionBottom; ++y) {
    for (int x = scaled(24); x < client.right / 2; ++x) {
      if (GetPixel(dc, x, y) == textColour) ++looks.captionPixelsOfTextColour;
    }
  }
  ReleaseDC(window, dc);
  return looks;
}

struct ContrastMoment {
  const char* what;
  Looks looks;
};
std::vector<ContrastMoment> contrastMoments;

void SwitchContrast(Ventana& ventana) {
  HWND window = ventana.window;
  progressWindow = window;
  ReportWorkerLine(ventana, "instalaci\xC3\xB3n: paso servicio.");
  Tick(window);
  contrastMoments.push_back({"own look", LookAt(ventana, RGB(86, 104, 122))});
  highContrastOn = true;
  theme = kBlackTheme;
  SendAndWaitForPaint(window, WM_SETTINGCHANGE, SPI_SETHIGHCONTRAST, 0);
  contrastMoments.push_back({"high contrast black", LookAt(ventana, kBlackTheme.text)});
  theme = kWhiteTheme;
  SendAndWaitForPaint(window, WM_SYSCOLORCHANGE, 0, 0);
  contrastMoments.push_back({"the theme's colours change", LookAt(ventana, kWhiteTheme.text)});
  highContrastOn = false;
  SendAndWaitForPaint(window, WM_SETTINGCHANGE, SPI_SETHIGHCONTRAST, 0);
  contrastMoments.push_back({"high contrast off", LookAt(ventana, RGB(86, 104, 122))});
  ventana.succeeded = true;
  ventana.agentShown = true;
  PostMessageW(window, kWorkerFinished, 0, 0);
}

// In high contrast the window paints with the user's colours (background, texts and the bar's
// track in the window colours, the fill in the highlight colour), follows a change of theme at
// once and gets its own look back when high contrast goes off.
TEST_F(ProgressWindowRun, HighContrastPaintsWithTheSystemsColours) {
  contrastMoments.clear();
  highContrastOn = false;
  theme = kBlackTheme;
  auto contrast = INTERCEPTA(SystemParametersInfoW, &ContrastSetting);
  realParameters = contrast.original();
  auto colours = INTERCEPTA(GetSysColor, &ThemeColour);
  realSysColor = colours.original();
  const WatchedPainting painting;
  pruebas::RelojVirtual reloj;
  EXPECT_EQ(RunProgressWindow(ventana_, &SwitchContrast), 0);

  struct Expected {
    COLORREF background;
    COLORREF fill;
    COLORREF trackInside;
    COLORREF trackEdge;
  } expected[] = {
      {RGB(255, 255, 255), RGB(11, 127, 149), RGB(220, 227, 232), RGB(220, 227, 232)},
      {kBlackTheme.window, kBlackTheme.highlight, kBlackTheme.window, kBlackTheme.text},
      {kWhiteTheme.window, kWhiteTheme.highlight, kWhiteTheme.window, kWhiteTheme.text},
      {RGB(255, 255, 255), RGB(11, 127, 149), RGB(220, 227, 232), RGB(220, 227, 232)},
  };
  ASSERT_EQ(contrastMoments.size(), std::size(expected));
  for (std::size_t i = 0; i < contrastMoments.size(); ++i) {
    const ContrastMoment& moment = contrastMoments[i];
    SCOPED_TRACE(moment.what);
    EXPECT_EQ(moment.looks.background, expected[i].background);
    EXPECT_EQ(moment.looks.fill, expected[i].fill);
    EXPECT_EQ(moment.looks.trackInside, expected[i].trackInside);
    EXPECT_EQ(moment.looks.trackEdge, expected[i].trackEdge);
    // The caption is written in the text colour.
    EXPECT_GT(moment.looks.captionPixelsOfTextColour, 0);
  }
}

// What one run at a text size showed.
struct TextSizeSeen {
  int dpi = 0;
  RECT client{};
  RECT frame{};
  RECT work{};
  LOGFONTW title{};
  LOGFONTW text{};
  int captionInkRows = 0;
  std::vector<Drawn> texts;
} sizeSeen[3];
int sizeRun = 0;

LOGFONTW FontOf(HFONT font) {
  LOGFONTW description{};
  GetObjectW(font, sizeof description, &description);
  return description;
}

// Rows of the caption's line that hold any of its ink.
int InkRows(const Ventana& ventana) {
  RECT client{};
  GetClientRect(ventana.window, &client);
  HDC dc = GetDC(ventana.window);
  const COLORREF background = GetPixel(dc, 1, client.bottom - 1);
  int rows = 0;
  const int percentLeft = client.right - MulDiv(24, ventana.dpi, 96) - ventana.layout.percentWidth;
  for (int y = ventana.layout.captionTop; y < ventana.layout.captionBottom; ++y) {
    for (int x = MulDiv(24, ventana.dpi, 96); x < percentLeft; ++x) {
      if (GetPixel(dc, x, y) != background) {
        ++rows;
        break;
      }
    }
  }
  ReleaseDC(ventana.window, dc);
  return rows;
}

// Goes through every step, so that each caption is painted, and takes the window's measure.
void ShowEveryCaption(Ventana& ventana) {
  HWND window = ventana.window;
  progressWindow = window;
  TextSizeSeen& measured = sizeSeen[sizeRun];
  for (const char* line :
       {"paso archivos.", "paso cerrar.", "paso servicio.", "paso accesos.", "paso abrir."}) {
    ReportWorkerLine(ventana, line);
    Tick(window);
    if (std::string_view(line) == "paso accesos.") measured.captionInkRows = InkRows(ventana);
  }
  measured.dpi = ventana.dpi;
  GetClientRect(window, &measured.client);
  GetWindowRect(window, &measured.frame);
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &measured.work, 0);
  measured.title = FontOf(ventana.titleFont);
  measured.text = FontOf(ventana.textFont);
  ventana.succeeded = true;
  ventana.agentShown = true;
  PostMessageW(window, kWorkerFinished, 0, 0);
}

// Grows the text to the largest size while the window is open, as the user's setting does.
void GrowTheTextThenShowEveryCaption(Ventana& ventana) {
  {
    const std::lock_guard lock(drawnLock);
    drawn.clear();
  }
  textSizePercent = 225;
  SendAndWaitForPaint(ventana.window, WM_SETTINGCHANGE, SPI_SETNONCLIENTMETRICS, 0);
  ShowEveryCaption(ventana);
}

// The texts take the system's message font at the window's resolution: at Windows' default
// text size the window looks as it always did; at the largest text size the texts are taller,
// the window larger, centred still, and no text is cut or ends in an ellipsis, whether the size
// was set before the window opened or changed while it was open.
TEST_F(ProgressWindowRun, LargerTextGrowsTheWindowAndNothingIsCut) {
  struct Case {
    const char* what;
    int percent;
    WorkerRoutine worker;
  } cases[] = {
      {"the default text size", 100, &ShowEveryCaption},
      {"the largest text size", 225, &ShowEveryCaption},
      {"the largest text size, set while the window is open", 100,
       &GrowTheTextThenShowEveryCaption},
  };
  static_assert(std::size(cases) == std::size(sizeSeen));
  for (sizeRun = 0; sizeRun < static_cast<int>(std::size(cases)); ++sizeRun) {
    const Case& c = cases[sizeRun];
    SCOPED_TRACE(c.what);
    textSizePercent = c.percent;
    sizeSeen[sizeRun] = TextSizeSeen{};
    const WatchedPainting painting;
    Ventana ventana;
    ventana.instance = GetModuleHandleW(nullptr);
    ventana.logPath = carpeta_ / L"registro.log";
    ventana.title = L"Instalando Tavelora";
    ventana.subtitle = L"Solo la primera vez: tarda unos segundos.";
    EXPECT_EQ(RunProgressWindow(ventana, c.worker), 0);
    ReleaseWindowResources(ventana);
    const std::lock_guard lock(drawnLock);
    sizeSeen[sizeRun].texts = drawn;
  }

  const TextSizeSeen& normal = sizeSeen[0];
  const TextSizeSeen& large = sizeSeen[1];
  const int dpi = normal.dpi;
  EXPECT_EQ(normal.client.right, MulDiv(420, dpi, 96));
  EXPECT_EQ(normal.client.bottom, MulDiv(150, dpi, 96));
  EXPECT_STREQ(normal.title.lfFaceName, L"Segoe UI");
  EXPECT_EQ(normal.title.lfHeight, -MulDiv(12, dpi, 72));
  EXPECT_EQ(normal.text.lfHeight, -MulDiv(19, dpi, 144));
  EXPECT_STREQ(large.text.lfFaceName, L"Segoe UI");
  EXPECT_EQ(large.title.lfWeight, 600);
  EXPECT_EQ(large.text.lfWeight, 400);
  EXPECT_GT(large.client.right, normal.client.right);
  EXPECT_GT(large.client.bottom, normal.client.bottom);
  // More than twice as tall (heights are negative: character heights).
  EXPECT_LT(large.title.lfHeight, 2 * normal.title.lfHeight);
  EXPECT_LT(large.text.lfHeight, 2 * normal.text.lfHeight);
  EXPECT_GT(large.captionInkRows, normal.captionInkRows * 3 / 2);
  // The same window, whether it opened at that size or grew to it.
  const TextSizeSeen& grown = sizeSeen[2];
  EXPECT_EQ(grown.client.right, large.client.right);
  EXPECT_EQ(grown.client.bottom, large.client.bottom);
  EXPECT_EQ(grown.title.lfHeight, large.title.lfHeight);
  EXPECT_EQ(grown.text.lfHeight, large.text.lfHeight);
  for (const TextSizeSeen* run : {&normal, &large, &grown}) {
    const LONG width = run->frame.right - run->frame.left;
    const LONG height = run->frame.bottom - run->frame.top;
    EXPECT_EQ(run->frame.left, run->work.left + (run->work.right - run->work.left - width) / 2);
    EXPECT_EQ(run->frame.top, run->work.top + (run->work.bottom - run->work.top - height) / 2);
    // Every caption, the title, the subtitle and the percentages were painted, each whole in
    // its place.
    std::set<std::wstring> painted;
    for (const Drawn& text : run->texts) {
      SCOPED_TRACE(Utf16ToUtf8(text.text));
      painted.insert(text.text);
      EXPECT_LE(text.needed.cx, text.area.right - text.area.left);
      EXPECT_LE(text.needed.cy, text.area.bottom - text.area.top);
      EXPECT_GE(text.area.left, 0);
      EXPECT_LE(text.area.right, run->client.right);
      EXPECT_LE(text.area.bottom, run->client.bottom);
    }
    for (const ProgressStep& step : kInstallSteps) EXPECT_EQ(painted.count(step.caption), 1u);
    EXPECT_EQ(painted.count(L"Instalando Tavelora"), 1u);
    EXPECT_EQ(painted.count(L"Solo la primera vez: tarda unos segundos."), 1u);
    EXPECT_EQ(painted.count(L"100 %"), 1u);
  }
}

}  // namespace
}  // namespace tavelora
