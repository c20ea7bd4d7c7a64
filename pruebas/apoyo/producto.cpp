#include "pruebas/apoyo/producto.h"

#include <bcrypt.h>
#include <shlobj.h>
#include <tlhelp32.h>

#include <stdexcept>

#include "base/text.h"
#include "pruebas/apoyo/procesos.h"
#include "sustitutos/comun/crear_proceso.h"
#include "sustitutos/comun/sesiones.h"

namespace tavelora::pruebas {

std::wstring NombreCerrojo(const std::wstring& copiaAgente) {
  wchar_t completa[MAX_PATH * 4];
  const DWORD largo = GetFullPathNameW(copiaAgente.c_str(), MAX_PATH * 4, completa, nullptr);
  std::string utf8 = Utf16ToUtf8(std::wstring(completa, largo));
  for (char& c : utf8)
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
  UCHAR resumen[32] = {};
  BCRYPT_ALG_HANDLE algoritmo = nullptr;
  BCryptOpenAlgorithmProvider(&algoritmo, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
  BCryptHash(algoritmo, nullptr, 0, reinterpret_cast<PUCHAR>(utf8.data()),
             static_cast<ULONG>(utf8.size()), resumen, sizeof resumen);
  BCryptCloseAlgorithmProvider(algoritmo, 0);
  std::wstring nombre = L"Global\\TaveloraNativo-mantenimiento10-";
  static constexpr wchar_t kHex[] = L"0123456789abcdef";
  for (int i = 0; i < 12; ++i) {
    nombre += kHex[resumen[i] >> 4];
    nombre += kHex[resumen[i] & 15];
  }
  return nombre;
}

Estado LeerEstado(const wchar_t* tipo, DWORD pid) {
  const std::wstring nombre =
      std::wstring(L"Global\\TaveloraNativo-") + tipo + L"10-" + DecimalText(pid);
  UniqueHandle evento(OpenEventW(SYNCHRONIZE, FALSE, nombre.c_str()));
  if (!evento) return Estado::falta;
  return WaitForSingleObject(evento.get(), 0) == WAIT_OBJECT_0 ? Estado::encendido
                                                               : Estado::apagado;
}

bool EsperarQue(const std::function<bool()>& condicion, DWORD limiteMs) {
  const ULONGLONG fin = GetTickCount64() + limiteMs;
  for (;;) {
    if (condicion()) return true;
    if (GetTickCount64() >= fin) return condicion();
    Sleep(20);
  }
}

void CrearCarpeta(const std::wstring& ruta) {
  const int resultado = SHCreateDirectoryExW(nullptr, ruta.c_str(), nullptr);
  if (resultado != ERROR_SUCCESS && resultado != ERROR_ALREADY_EXISTS)
    throw std::runtime_error("cannot create a test folder");
}

void CopiarPrograma(const std::wstring& nombre, const std::wstring& carpetaDestino) {
  CrearCarpeta(carpetaDestino);
  if (!CopyFileW((CarpetaDeLasPruebas() + L"\\" + nombre).c_str(),
                 (carpetaDestino + L"\\" + nombre).c_str(), FALSE))
    throw std::runtime_error("cannot copy a program of the build");
}

AgenteEnPrueba::AgenteEnPrueba(const std::wstring& rutaPrograma,
                               const std::vector<std::wstring>& argumentos,
                               std::optional<DWORD> sesion) {
  std::wstring linea = Citar(rutaPrograma);
  for (const std::wstring& argumento : argumentos) linea += L" " + Citar(argumento);
  STARTUPINFOW inicio{};
  inicio.cb = sizeof inicio;
  PROCESS_INFORMATION proceso{};
  if (!tavelora::sustitutos::CrearProcesoReintentando(rutaPrograma.c_str(), linea.data(), FALSE,
                                                      sesion ? CREATE_SUSPENDED : 0, nullptr,
                                                      nullptr, &inicio, &proceso))
    throw std::runtime_error("cannot start the agent");
  UniqueHandle hilo(proceso.hThread);
  proceso_.reset(proceso.hProcess);
  pid_ = proceso.dwProcessId;
  if (sesion && (!tavelora::sustitutos::PonerEnSesion(proceso_.get(), *sesion) ||
                 ResumeThread(hilo.get()) == static_cast<DWORD>(-1))) {
    TerminateProcess(proceso_.get(), 99);
    throw std::runtime_error("cannot start the agent in that session");
  }
}

AgenteEnPrueba::~AgenteEnPrueba() {
  if (EsperarFin(0)) return;
  PedirCierre();
  if (!EsperarFin(10000)) {
    TerminateProcess(proceso_.get(), 99);
    WaitForSingleObject(proceso_.get(), 5000);
  }
}

bool AgenteEnPrueba::EsperarListo(DWORD limiteMs) const {
  return EsperarQue(
             [this] { return LeerEstado(L"listo", pid_) == Estado::encendido || EsperarFin(0); },
             limiteMs) &&
         !EsperarFin(0);
}

bool AgenteEnPrueba::PedirCierre() const {
  const std::wstring nombre = L"Global\\TaveloraNativo-cerrar10-" + DecimalText(pid_);
  UniqueHandle cerrar(OpenEventW(EVENT_MODIFY_STATE, FALSE, nombre.c_str()));
  return cerrar && SetEvent(cerrar.get());
}

bool AgenteEnPrueba::EsperarFin(DWORD limiteMs, DWORD* codigo) const {
  if (WaitForSingleObject(proceso_.get(), limiteMs) != WAIT_OBJECT_0) return false;
  if (codigo != nullptr) GetExitCodeProcess(proceso_.get(), codigo);
  return true;
}

std::vector<DWORD> AgentesDe(const std::wstring& copiaAgente) {
  std::vector<DWORD> pids;
  UniqueHandle instantanea(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  PROCESSENTRY32W entrada{};
  entrada.dwSize = sizeof entrada;
  for (BOOL hay = Process32FirstW(instantanea.get(), &entrada); hay;
       hay = Process32NextW(instantanea.get(), &entrada)) {
    if (lstrcmpiW(entrada.szExeFile, L"TaveloraAgente.exe") != 0) continue;
    UniqueHandle proceso(
        OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entrada.th32ProcessID));
    wchar_t imagen[MAX_PATH * 4];
    DWORD largo = MAX_PATH * 4;
    if (proceso && QueryFullProcessImageNameW(proceso.get(), 0, imagen, &largo) &&
        lstrcmpiW(imagen, copiaAgente.c_str()) == 0)
      pids.push_back(entrada.th32ProcessID);
  }
  return pids;
}

void CerrarAgentesDe(const std::wstring& copiaAgente) {
  for (DWORD pid : AgentesDe(copiaAgente)) {
    UniqueHandle proceso(OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid));
    UniqueHandle cerrar(
        OpenEventW(EVENT_MODIFY_STATE, FALSE,
                   (L"Global\\TaveloraNativo-cerrar10-" + DecimalText(pid)).c_str()));
    if (cerrar) SetEvent(cerrar.get());
    if (proceso && WaitForSingleObject(proceso.get(), 10000) != WAIT_OBJECT_0) {
      TerminateProcess(proceso.get(), 99);
      WaitForSingleObject(proceso.get(), 5000);
    }
  }
}

ServicioEnPrueba::ServicioEnPrueba(const std::wstring& carpeta, const std::wstring& nombre,
                                   const std::wstring& tuberia, const std::wstring& masArgumentos)
    : scm_(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS)) {
  if (!scm_) throw std::runtime_error("cannot open the SCM");
  const std::wstring binario = L"\"" + carpeta + L"\\TaveloraNativoServicio.exe\" --nombre \"" +
                               nombre + L"\" --tuberia \"" + tuberia + L"\"" + masArgumentos;
  servicio_.reset(CreateServiceW(scm_.get(), nombre.c_str(), nombre.c_str(), SERVICE_ALL_ACCESS,
                                 SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                                 SERVICE_ERROR_NORMAL, binario.c_str(), nullptr, nullptr, nullptr,
                                 nullptr, nullptr));
  if (!servicio_) throw std::runtime_error("cannot create the test service");
}

ServicioEnPrueba::~ServicioEnPrueba() {
  const SERVICE_STATUS_PROCESS estado = Estado();
  const bool parado = estado.dwCurrentState == SERVICE_STOPPED ||
                      (estado.dwCurrentState == SERVICE_RUNNING && Detener());
  if (!parado && estado.dwProcessId != 0) {
    // A service stuck starting cannot be stopped: its process is ended instead.
    UniqueHandle proceso(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, estado.dwProcessId));
    if (proceso) {
      TerminateProcess(proceso.get(), 99);
      WaitForSingleObject(proceso.get(), 5000);
    }
  }
  DeleteService(servicio_.get());
}

SERVICE_STATUS_PROCESS ServicioEnPrueba::Estado() const {
  SERVICE_STATUS_PROCESS estado{};
  DWORD necesario = 0;
  QueryServiceStatusEx(servicio_.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&estado),
                       sizeof estado, &necesario);
  return estado;
}

bool ServicioEnPrueba::Iniciar() const {
  return StartServiceW(servicio_.get(), 0, nullptr);
}

bool ServicioEnPrueba::EsperarEstado(DWORD estado, DWORD limiteMs) const {
  return EsperarQue([&] { return Estado().dwCurrentState == estado; }, limiteMs);
}

bool ServicioEnPrueba::Detener(DWORD limiteMs) const {
  SERVICE_STATUS estado{};
  ControlService(servicio_.get(), SERVICE_CONTROL_STOP, &estado);
  return EsperarEstado(SERVICE_STOPPED, limiteMs);
}

}  // namespace tavelora::pruebas
