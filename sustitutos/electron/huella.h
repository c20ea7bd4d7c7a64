#pragma once
// The footprint the Electron edition leaves on a machine, made piece by piece: its programs,
// service, tasks, processes, per-account installation and Uninstall-type entry, shortcuts,
// firewall rules and data files. Used by the tests and by the tool that places it in a prefix.
// Every function throws std::runtime_error with the failing call when a piece cannot be made.
// COM must be initialised on the calling thread for tasks, shortcuts and rules.

#include <windows.h>

#include <string>
#include <vector>

namespace tavelora::sustitutos::electron {

inline constexpr wchar_t kServicio[] = L"TaveloraUac";

// SHGetFolderPathW of a CSIDL (current value).
[[nodiscard]] std::wstring Carpeta(int csidl);

// Program Files + "\Tavelora".
[[nodiscard]] std::wstring CarpetaProgramas();

// Copies the stand-in program to a path, making the folders on the way.
void CopiarPrograma(const std::wstring& programa, const std::wstring& destino);

// Creates a service of that name that starts "<programa>" --servicio [--no-parar], own process;
// its display name is the name unless one is given.
void CrearServicio(const std::wstring& nombre, const std::wstring& programa, DWORD inicio,
                   bool noParar = false, const std::wstring& nombreVisible = L"");
void IniciarServicio(const std::wstring& nombre);
// State and start type of a service; 0 and 0 when it does not exist.
struct EstadoServicio {
  bool existe = false;
  DWORD estado = 0;
  DWORD inicio = 0;
  std::wstring programa;
  std::wstring nombreVisible;
};
[[nodiscard]] EstadoServicio LeerServicio(const std::wstring& nombre);
// Stops (without waiting long) and deletes the service when it exists.
void QuitarServicio(const std::wstring& nombre);

struct AccionTarea {
  std::wstring ruta;  // Exec: the program; empty with mensaje for a ShowMessage action
  std::wstring argumentos;
  std::wstring mensaje;
};

// Registers a task below "\Tavelora" (creating the folder) with these actions.
void RegistrarTarea(const std::wstring& nombre, const std::vector<AccionTarea>& acciones,
                    bool oculta, bool habilitada);
struct EstadoTarea {
  bool existe = false;
  bool habilitada = false;
};
[[nodiscard]] EstadoTarea LeerTarea(const std::wstring& nombre);
void QuitarTarea(const std::wstring& nombre);

// Starts the program detached and gives its process.
[[nodiscard]] PROCESS_INFORMATION IniciarProceso(const std::wstring& programa);
// Whether a process of that image path runs (compared without case).
[[nodiscard]] std::vector<DWORD> ProcesosDe(const std::wstring& programa);

// A shortcut to a target written by the shell's link object.
void CrearAcceso(const std::wstring& lnk, const std::wstring& destino,
                 const std::wstring& argumentos, const std::wstring& descripcion);

// HKCU "Software\Microsoft\Windows\CurrentVersion\Uninstall\Tavelora" with its UninstallString.
void CrearEntradaCuenta(const std::wstring& desinstalar);

// An inbound firewall rule through the firewall's COM interfaces; the HRESULT of the attempt.
[[nodiscard]] HRESULT AgregarRegla(const std::wstring& nombre, const std::wstring& programa,
                                   LONG protocolo);

// The data files: identity (made on this machine), callers and entries in the machine folder,
// the password verifier in the account's "tavelora" folder.
void EscribirDatos(const std::wstring& carpetaMaquina, const std::wstring& carpetaCuenta,
                   const std::wstring& guidMaquina);

}  // namespace tavelora::sustitutos::electron
