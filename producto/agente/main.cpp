/*
 * Entry point of the agent; its exit code is RunAgent's result.
 */
#include <windows.h>

#include "producto/agente/agente.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
  return tavelora::producto::RunAgent(instance);
}
