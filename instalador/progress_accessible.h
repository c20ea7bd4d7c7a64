#pragma once
// The progress window as a screen reader reads it through Active Accessibility. The window is
// painted by hand, with no child controls, so it answers for itself: its client area, named by
// the window's title, holds one progress bar named by the step caption on screen, whose value is
// the percentage as painted.

#include <windows.h>

#include <memory>

namespace tavelora {

struct Ventana;
class ProgressAccessible;

// The progress bar's child id: a simple element of the client area's object.
inline constexpr LONG kProgressBarChild = 1;

// What the accessible objects of one window read, shared with every object (and clone) handed
// out for it. Cut loose when the window goes: a screen reader may keep an object longer than
// the window lives, and then hears only that it is gone.
struct AccessibleLink {
  HWND window = nullptr;
  const Ventana* ventana = nullptr;
};

// The window's accessible object: made on the first request, released with the window.
class WindowAccessible {
 public:
  WindowAccessible() = default;
  ~WindowAccessible();
  WindowAccessible(const WindowAccessible&) = delete;
  WindowAccessible& operator=(const WindowAccessible&) = delete;

  // The answer to WM_GETOBJECT for the client area (`flags` is the message's wParam): a
  // reference made with LresultFromObject, or 0 when none could be made, so that the caller
  // lets DefWindowProcW answer instead.
  [[nodiscard]] LRESULT Answer(HWND window, const Ventana& ventana, WPARAM flags);

  // The window is going: every object handed out stops reading it, and remote clients are cut
  // off. Safe to call more than once.
  void Disconnect() noexcept;

 private:
  std::shared_ptr<AccessibleLink> link_;
  ProgressAccessible* object_ = nullptr;
};

}  // namespace tavelora
