// Loads each DLL named on its command line by name, with the default search order, as a program
// that does not restrict its DLL search would. With no argument it only starts and exits: what
// is loaded then is what the system loads for any program.
#include <windows.h>
#include <shellapi.h>

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE previous, PWSTR line, int show) {
  (void)instance; (void)previous; (void)line; (void)show;
  int cantidad = 0;
  LPWSTR* argumentos = CommandLineToArgvW(GetCommandLineW(), &cantidad);
  int fallos = 0;
  for (int i = 1; argumentos != NULL && i < cantidad; ++i)
    if (LoadLibraryW(argumentos[i]) == NULL) ++fallos;
  // The same system DLLs the installer imports statically.
  GetSysColor(COLOR_WINDOW);
  GetStockObject(WHITE_BRUSH);
  LocalFree(argumentos);
  return fallos;
}
