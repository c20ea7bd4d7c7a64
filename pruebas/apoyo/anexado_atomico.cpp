#include "pruebas/apoyo/anexado_atomico.h"

#include <windows.h>

#include "pruebas/apoyo/intercepcion.h"

namespace tavelora::pruebas {

namespace {

HANDLE mutex = nullptr;
decltype(WriteFile)* realWriteFile = nullptr;

BOOL WINAPI WriteFileAlFinal(HANDLE file, LPCVOID data, DWORD size, LPDWORD written,
                             LPOVERLAPPED overlapped) {
  WaitForSingleObject(mutex, INFINITE);
  LARGE_INTEGER zero{};
  SetFilePointerEx(file, zero, nullptr, FILE_END);
  const BOOL result = realWriteFile(file, data, size, written, overlapped);
  const DWORD error = GetLastError();
  ReleaseMutex(mutex);
  SetLastError(error);
  return result;
}

}  // namespace

struct AnexadoAtomico::Estado {
  Intercepta<decltype(WriteFile)> escritura{"WriteFile", &WriteFileAlFinal};
};

AnexadoAtomico::AnexadoAtomico() {
  mutex = CreateMutexW(nullptr, FALSE, L"Global\\TaveloraPruebas-anexado-atomico");
  estado_ = std::make_unique<Estado>();
  realWriteFile = estado_->escritura.original();
}

AnexadoAtomico::~AnexadoAtomico() {
  estado_.reset();
  CloseHandle(mutex);
  mutex = nullptr;
}

}  // namespace tavelora::pruebas
