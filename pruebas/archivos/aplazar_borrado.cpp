// Helper of the restart test: puts a copy of itself in <folder> as retenido.exe and keeps it
// running (Windows lets a running program be renamed, never deleted), then deletes the folder
// with postponing allowed inside the protected tree given second (the folder itself when there is
// none), which it protects first. Exit 0 when the call succeeded with something left waiting for
// the restart; 4 when the deletion failed.

#include <windows.h>
#include <shlobj.h>

#include <cstdio>
#include <exception>
#include <string>

#include "archivos/file_operations.h"
#include "archivos/protected_folders.h"
#include "base/manejadores.h"
#include "sustitutos/comun/crear_proceso.h"

int wmain(int argc, wchar_t** argv) {
  if (argc == 3 && std::wstring(argv[1]) == L"--retener") {
    const tavelora::UniqueHandle enMarcha(OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[2]));
    if (enMarcha) SetEvent(enMarcha.get());
    Sleep(INFINITE);
    return 0;
  }
  if (argc != 2 && argc != 3) return 2;
  const std::wstring carpeta = argv[1];
  const std::wstring arbol = argc == 3 ? argv[2] : carpeta;
  const std::wstring programa = carpeta + L"\\retenido.exe";
  SHCreateDirectoryExW(nullptr, carpeta.c_str(), nullptr);
  wchar_t propio[MAX_PATH] = {};
  if (GetModuleFileNameW(nullptr, propio, MAX_PATH) == 0 ||
      !CopyFileW(propio, programa.c_str(), FALSE))
    return 3;
  // On Windows the program's file is held from the moment CreateProcessW returns; Wine maps it
  // only once the new process runs, so the deletion waits until the program says it runs.
  const std::wstring nombreEvento =
      L"Local\\TaveloraRetenidoEnMarcha-" + std::to_wstring(GetCurrentProcessId());
  const tavelora::UniqueHandle enMarcha(CreateEventW(nullptr, TRUE, FALSE, nombreEvento.c_str()));
  if (!enMarcha) return 3;
  std::wstring linea = L"\"" + programa + L"\" --retener " + nombreEvento;
  STARTUPINFOW inicio{};
  inicio.cb = sizeof inicio;
  PROCESS_INFORMATION datos{};
  if (!tavelora::sustitutos::CrearProcesoReintentando(programa.c_str(), linea.data(), FALSE, 0,
                                                      nullptr, nullptr, &inicio, &datos))
    return 3;
  const tavelora::UniqueHandle retenido(datos.hProcess);
  const tavelora::UniqueHandle hilo(datos.hThread);
  const HANDLE esperados[] = {enMarcha.get(), retenido.get()};
  if (WaitForMultipleObjects(2, esperados, FALSE, 60000) != WAIT_OBJECT_0) {
    std::fprintf(stderr, "the held program did not start\n");
    TerminateProcess(retenido.get(), 0);
    return 3;
  }
  int codigo = 0;
  try {
    codigo = tavelora::DeleteTree(carpeta, tavelora::ProtectTree(arbol, false)) ? 0 : 5;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    codigo = 4;
  }
  TerminateProcess(retenido.get(), 0);
  WaitForSingleObject(retenido.get(), 5000);
  return codigo;
}
