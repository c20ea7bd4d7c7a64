#pragma once
// Driving the product's programs from a test the way the installer does: by their events,
// window, service and files.

#include <windows.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/manejadores.h"

namespace tavelora::pruebas {

// Computed here on its own, so that a wrong name in the agent cannot hide behind a shared helper.
[[nodiscard]] std::wstring NombreCerrojo(const std::wstring& copiaAgente);

enum class Estado { falta, apagado, encendido };
// Opens "Global\TaveloraNativo-<tipo>10-<pid>" for SYNCHRONIZE and tests it without waiting.
[[nodiscard]] Estado LeerEstado(const wchar_t* tipo, DWORD pid);

// Polls every 20 ms until the condition holds or the time is up; the condition's last answer.
bool EsperarQue(const std::function<bool()>& condicion, DWORD limiteMs);

void CopiarPrograma(const std::wstring& nombre, const std::wstring& carpetaDestino);
void CrearCarpeta(const std::wstring& ruta);

// An agent started from a copy of TaveloraAgente.exe. When the object goes it is asked to close
// and, if it does not, terminated.
class AgenteEnPrueba {
 public:
  // With `sesion`, the agent runs in that session (one opened beside Wine's, see
  // sustitutos/comun/sesiones.h).
  AgenteEnPrueba(const std::wstring& rutaPrograma, const std::vector<std::wstring>& argumentos,
                 std::optional<DWORD> sesion = std::nullopt);
  ~AgenteEnPrueba();
  AgenteEnPrueba(const AgenteEnPrueba&) = delete;
  AgenteEnPrueba& operator=(const AgenteEnPrueba&) = delete;

  [[nodiscard]] DWORD pid() const { return pid_; }
  [[nodiscard]] HANDLE proceso() const { return proceso_.get(); }
  [[nodiscard]] bool EsperarListo(DWORD limiteMs = 10000) const;
  // Sets its "cerrar" event the way the installer does; false when it cannot be opened.
  bool PedirCierre() const;
  [[nodiscard]] bool EsperarFin(DWORD limiteMs, DWORD* codigo = nullptr) const;

 private:
  UniqueHandle proceso_;
  DWORD pid_ = 0;
};

// Process ids of running TaveloraAgente.exe started from exactly that path.
[[nodiscard]] std::vector<DWORD> AgentesDe(const std::wstring& copiaAgente);

// Asks every agent of that copy to close and terminates the ones still there after 10 seconds:
// for agents a test did not start itself.
void CerrarAgentesDe(const std::wstring& copiaAgente);

// A service of the real Service Control Manager for a test installation's service folder,
// deleted (after being stopped, or its process ended) when the object goes.
class ServicioEnPrueba {
 public:
  ServicioEnPrueba(const std::wstring& carpeta, const std::wstring& nombre,
                   const std::wstring& tuberia, const std::wstring& masArgumentos = L"");
  ~ServicioEnPrueba();
  ServicioEnPrueba(const ServicioEnPrueba&) = delete;
  ServicioEnPrueba& operator=(const ServicioEnPrueba&) = delete;

  [[nodiscard]] SC_HANDLE handle() const { return servicio_.get(); }
  [[nodiscard]] SERVICE_STATUS_PROCESS Estado() const;
  bool Iniciar() const;
  bool EsperarEstado(DWORD estado, DWORD limiteMs) const;
  bool Detener(DWORD limiteMs = 10000) const;

 private:
  UniqueServiceHandle scm_;
  UniqueServiceHandle servicio_;
};

}  // namespace tavelora::pruebas
