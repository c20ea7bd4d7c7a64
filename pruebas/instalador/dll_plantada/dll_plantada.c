// A DLL planted beside a program under the name of a system DLL, as an attacker would drop it
// into a download folder. When loaded it leaves "<its name>.marca" in the folder named by the
// variable TAVELORA_MARCAS; every function it exports (all those of the DLL it impersonates)
// answers with a failure.
#include <windows.h>

static void DejarMarca(HINSTANCE instance) {
  wchar_t carpeta[MAX_PATH];
  wchar_t modulo[MAX_PATH];
  const DWORD largoCarpeta = GetEnvironmentVariableW(L"TAVELORA_MARCAS", carpeta, MAX_PATH);
  if (largoCarpeta == 0 || largoCarpeta >= MAX_PATH) return;
  const DWORD largoModulo = GetModuleFileNameW(instance, modulo, MAX_PATH);
  if (largoModulo == 0 || largoModulo >= MAX_PATH) return;
  const wchar_t* nombre = modulo;
  for (const wchar_t* c = modulo; *c != L'\0'; ++c)
    if (*c == L'\\' || *c == L'/') nombre = c + 1;
  wchar_t ruta[2 * MAX_PATH + 16];
  lstrcpyW(ruta, carpeta);
  lstrcatW(ruta, L"\\");
  lstrcatW(ruta, nombre);
  lstrcatW(ruta, L".marca");
  HANDLE archivo = CreateFileW(ruta, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
  if (archivo == INVALID_HANDLE_VALUE) return;
  DWORD escritos = 0;
  WriteFile(archivo, modulo, largoModulo * (DWORD)sizeof(wchar_t), &escritos, NULL);
  CloseHandle(archivo);
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)reserved;
  if (reason == DLL_PROCESS_ATTACH) DejarMarca(instance);
  return TRUE;
}

// Every export of the impersonated DLL points here.
__declspec(dllexport) LONG_PTR TaveloraFuncionPlantada(void) { return (LONG_PTR)0xC0000001L; }
