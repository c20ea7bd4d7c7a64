#pragma once
// The progress window of an interactive run: the window thread draws and animates, one worker
// thread runs the engine and reports its lines, which move the window's step forward.

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "instalador/ventana.h"

namespace tavelora {

// What the worker posts to the window when it has finished (both parameters 0).
inline constexpr UINT kWorkerFinished = WM_APP + 10;

// The worker thread's routine: reads the package (not for an uninstall), runs the engine with a
// sink that writes the log and advances the step, asks the new agent to bring its window forward
// after an install, records the outcome in `ventana` and posts kWorkerFinished. Never throws.
void Trabajar(Ventana& ventana);

using WorkerRoutine = void (*)(Ventana& ventana);

// Shows the window, runs `worker` on its own thread and returns the exit code (0, 1 or 170)
// after the final message. `ventana` carries the options, texts and step table. Throws "No se
// pudo abrir el instalador." or "No se pudo crear la ventana del instalador." when the window
// cannot be set up or the worker cannot be started.
[[nodiscard]] int RunProgressWindow(Ventana& ventana, WorkerRoutine worker);

// The worker's sink for one UTF-8 line: writes it to the log, then moves reportedStep to the
// first row (from index 1 on) whose marker occurs in the line, if that row is further on. Throws
// what the log writer throws.
void ReportWorkerLine(Ventana& ventana, std::string_view line);

// One tick of the animation at `nowMs` (a GetTickCount64 reading): follows reportedStep and
// moves the bar along the step's curve, never backwards.
void AdvanceAnimation(Ventana& ventana, std::uint64_t nowMs);

// What the window shows, the same for its painting and for screen readers: the caption of the
// step on screen, the percentage as painted ("41 %"), and the area of the bar with its caption
// and percentage in client coordinates for a client area `clientWidth` wide.
[[nodiscard]] const wchar_t* ShownCaption(const Ventana& ventana);
[[nodiscard]] std::wstring PercentText(const Ventana& ventana);
[[nodiscard]] RECT ProgressArea(const Ventana& ventana, int clientWidth);

// Sends the agent's window the registered show message and waits up to `timeoutMs` for it.
// True only when the agent answered that its window came forward.
[[nodiscard]] bool ShowAgentWindow(HWND agentWindow, DWORD timeoutMs);

// The first top-level window of the agent's class whose process runs from `agentCopy`.
[[nodiscard]] HWND FindAgentWindow(const std::wstring& agentCopy);

// For up to 8 s, looks for the window of the agent running from `agentCopy` and asks it to come
// forward; true at the first confirmation.
[[nodiscard]] bool BringAgentForward(const std::wstring& agentCopy);

// Records a failure the worker caught: busy or not, its text for the box and the log line.
void RecordWorkerFailure(Ventana& ventana, const std::string& message, bool busy) noexcept;

// A UTF-8 message as text for a box. A message may quote bytes of a damaged file that are not
// UTF-8: those become replacement characters rather than losing the box.
[[nodiscard]] std::wstring DisplayText(const std::string& message);

}  // namespace tavelora
