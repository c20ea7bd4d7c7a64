#include "instalador/session_end_block.h"

#include <system_error>

#include "base/manejadores.h"

namespace tavelora {

namespace {

constexpr wchar_t kBlockClass[] = L"TaveloraNativo.Instalar10.Silencioso";

LRESULT CALLBACK BlockProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_QUERYENDSESSION:
      return FALSE;
    case WM_CLOSE:
      ShutdownBlockReasonDestroy(window);
      DestroyWindow(window);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(window, message, wParam, lParam);
  }
}

}  // namespace

SessionEndBlock::SessionEndBlock(std::wstring reason) : reason_(std::move(reason)) {
  const UniqueHandle ready(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!ready) return;
  try {
    thread_ = std::thread(&SessionEndBlock::Run, this, ready.get());
  } catch (const std::system_error&) {
    return;
  }
  WaitForSingleObject(ready.get(), INFINITE);
}

SessionEndBlock::~SessionEndBlock() {
  if (window_ != nullptr) PostMessageW(window_, WM_CLOSE, 0, 0);
  if (thread_.joinable()) thread_.join();
}

void SessionEndBlock::Run(HANDLE ready) {
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = BlockProcedure;
  windowClass.hInstance = instance;
  windowClass.lpszClassName = kBlockClass;
  const ATOM registered = RegisterClassExW(&windowClass);
  // Not a message-only window: those are never asked whether the session may end.
  HWND window = registered != 0 ? CreateWindowExW(0, kBlockClass, reason_.c_str(), WS_POPUP, 0, 0,
                                                  0, 0, nullptr, nullptr, instance, nullptr)
                                : nullptr;
  if (window != nullptr) ShutdownBlockReasonCreate(window, reason_.c_str());
  window_ = window;
  SetEvent(ready);
  if (window != nullptr) {
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
  }
  if (registered != 0) UnregisterClassW(kBlockClass, instance);
}

}  // namespace tavelora
