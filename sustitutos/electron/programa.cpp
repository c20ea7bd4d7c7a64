// The Electron edition's programs in small form. Started with "--servicio" it is that edition's
// service (it runs under the Service Control Manager, as "TaveloraUac" or any name it is given);
// "--no-parar" makes the service ignore a stop request. Without arguments it is one of the
// edition's running processes: it does nothing until it is ended.

#include <windows.h>

#include <cwchar>

namespace {

SERVICE_STATUS_HANDLE estadoServicio = nullptr;
HANDLE parar = nullptr;
bool ignorarParada = false;

void Informar(DWORD estado) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = estado;
  status.dwControlsAccepted = estado == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
  SetServiceStatus(estadoServicio, &status);
}

DWORD WINAPI Control(DWORD control, DWORD, LPVOID, LPVOID) {
  if (control == SERVICE_CONTROL_STOP) {
    if (ignorarParada) return NO_ERROR;
    Informar(SERVICE_STOP_PENDING);
    SetEvent(parar);
    return NO_ERROR;
  }
  return control == SERVICE_CONTROL_INTERROGATE ? NO_ERROR : ERROR_CALL_NOT_IMPLEMENTED;
}

void WINAPI Principal(DWORD, LPWSTR* argumentos) {
  estadoServicio = RegisterServiceCtrlHandlerExW(argumentos[0], &Control, nullptr);
  if (estadoServicio == nullptr) return;
  parar = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  Informar(SERVICE_RUNNING);
  WaitForSingleObject(parar, INFINITE);
  Informar(SERVICE_STOPPED);
}

}  // namespace

int wmain(int cuenta, wchar_t** argumentos) {
  bool servicio = false;
  for (int i = 1; i < cuenta; ++i) {
    if (std::wcscmp(argumentos[i], L"--servicio") == 0) servicio = true;
    if (std::wcscmp(argumentos[i], L"--no-parar") == 0) ignorarParada = true;
  }
  if (!servicio) {
    Sleep(INFINITE);
    return 0;
  }
  wchar_t nombre[] = L"";  // an own-process service may leave its name empty
  const SERVICE_TABLE_ENTRYW tabla[] = {{nombre, &Principal}, {nullptr, nullptr}};
  return StartServiceCtrlDispatcherW(tabla) ? 0 : 1;
}
