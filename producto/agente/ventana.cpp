/*
 * Creates the agent's hidden main window and handles the registered show message, whose answer can
 * be switched off. The window procedure and AnswerShowRequests share state through file-level
 * variables.
 */
#include "producto/agente/ventana.h"

#include <stdexcept>
#include <string>

namespace tavelora::producto {

namespace {

constexpr wchar_t kAgentWindowTitle[] = L"Tavelora";
constexpr int kWindowWidth = 420;
constexpr int kWindowHeight = 300;

// The one value USER hands out for the message name; fixed for the session once registered.
UINT showWindowMessage = 0;
// Read by AgentWindowProc at every show message, so a change made through AnswerShowRequests
// applies from the next message on.
bool answersShow = true;

LRESULT CALLBACK AgentWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // The non-zero check keeps message 0 from being taken for the show message before registration
  // has run. An unanswered show message falls through to DefWindowProcW.
  if (message == showWindowMessage && showWindowMessage != 0 && answersShow) {
    ShowWindow(window, IsIconic(window) ? SW_RESTORE : SW_SHOWNORMAL);
    SetForegroundWindow(window);
    return kShowWindowAnswer;
  }
  if (message == WM_CLOSE) {
    // Closing the window only hides it: the agent keeps serving until asked to exit.
    ShowWindow(window, SW_HIDE);
    return 0;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

[[noreturn]] void WindowFailed() {
  throw std::runtime_error("No se pudo crear la ventana del agente (error " +
                           std::to_string(GetLastError()) + ").");
}

}  // namespace

void AnswerShowRequests(bool answer) {
  answersShow = answer;
}

HWND CreateAgentWindow(HINSTANCE instance) {
  showWindowMessage = RegisterWindowMessageW(kShowWindowMessage);
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = AgentWindowProc;
  windowClass.hInstance = instance;
  windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  windowClass.lpszClassName = kAgentWindowClass;
  // RegisterWindowMessageW returns 0 on failure, and the show message cannot work without a value.
  if (showWindowMessage == 0 || RegisterClassExW(&windowClass) == 0) WindowFailed();
  // No WS_VISIBLE, so the window stays hidden until something shows it.
  HWND window = CreateWindowExW(0, kAgentWindowClass, kAgentWindowTitle, WS_OVERLAPPEDWINDOW,
                                CW_USEDEFAULT, CW_USEDEFAULT, kWindowWidth, kWindowHeight, nullptr,
                                nullptr, instance, nullptr);
  if (window == nullptr) WindowFailed();
  return window;
}

}  // namespace tavelora::producto
