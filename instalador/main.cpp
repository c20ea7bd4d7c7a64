#include <windows.h>
#include <shellapi.h>

#include "base/manejadores.h"
#include "instalador/carga_segura.h"
#include "instalador/entry.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
  tavelora::RestrictDllSearchToSystem32();
  tavelora::Ventana ventana;
  ventana.instance = instance;
  int count = 0;
  // When the command line cannot be split, the run goes on as if no argument had been given.
  tavelora::UniqueLocal<LPWSTR*> arguments(CommandLineToArgvW(GetCommandLineW(), &count));
  if (!arguments) count = 0;
  const int code = tavelora::RunInstaller(ventana, count, arguments.get());
  tavelora::ReleaseWindowResources(ventana);
  return code;
}
