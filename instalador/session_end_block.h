#pragma once
// While the engine works, a log-off, restart or shutdown would kill it between its first change
// and its end, with no rollback. Windows asks the top-level windows of a process before it ends
// the session; this is the answer for a run that shows no window of its own.

#include <windows.h>

#include <string>
#include <thread>

namespace tavelora {

// A hidden top-level window on a thread of its own that asks Windows to wait (with `reason` as
// the text it shows) and refuses the end of the session until the object goes. A window that
// cannot be made leaves the run unprotected, never failed.
class SessionEndBlock {
 public:
  explicit SessionEndBlock(std::wstring reason);
  ~SessionEndBlock();
  SessionEndBlock(const SessionEndBlock&) = delete;
  SessionEndBlock& operator=(const SessionEndBlock&) = delete;

  // The hidden window; nullptr when it could not be made.
  [[nodiscard]] HWND window() const { return window_; }

 private:
  void Run(HANDLE ready);

  std::wstring reason_;
  HWND window_ = nullptr;
  std::thread thread_;
};

}  // namespace tavelora
