#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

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

class ProgressWindowRun : public ::testing::Test {
 protected:
  void SetUp() override {
    boxes.clear();
    ventana_.instance = GetModuleHandleW(nullptr);
    ventana_.logPath = carpeta_ / L"registro.log";
    ventana_.title = L"Instalando Tavelora";
    ventana_.subtitle = L"Tarda unos segundos.";
  }
  void TearDown() override { ReleaseWindowResources(ventana_); }

  CarpetaTemporal carpeta_;
  Ventana ventana_;
  pruebas::Intercepta<decltype(MessageBoxW)> box_{"MessageBoxW", &RecordBox};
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

}  // namespace
}  // namespace tavelora
