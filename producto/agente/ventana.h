#pragma once
// The agent's main window: found by its class, asked through a registered message to come
// forward.

#include <windows.h>

namespace tavelora::producto {

inline constexpr wchar_t kAgentWindowClass[] = L"TaveloraNativo.Agente";
inline constexpr wchar_t kShowWindowMessage[] = L"TaveloraNativo.MostrarVentana.31";
// What the agent answers to that message, so the sender knows a real agent heard it.
inline constexpr LRESULT kShowWindowAnswer = 31;

// Whether the window answers the show message; an agent told to ("ventanaMuda") lets it pass
// unanswered, as an agent without a window of its own would.
void AnswerShowRequests(bool answer);

// Registers the class and creates the window hidden. Throws "No se pudo crear la ventana del
// agente (error " + the Windows error + ").".
[[nodiscard]] HWND CreateAgentWindow(HINSTANCE instance);

}  // namespace tavelora::producto
