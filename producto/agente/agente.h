#pragma once
// The agent's life: publish its states, answer its window message, reserve its rest while the
// installer maintains its installation, and leave when asked to.

#include <windows.h>

namespace tavelora::producto {

// Exit codes: 0 closed on request, 2 could not start (the reason is in "agente.log").
[[nodiscard]] int RunAgent(HINSTANCE instance);

}  // namespace tavelora::producto
