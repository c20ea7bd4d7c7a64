#pragma once
// The stand-in's task store, kept where Windows keeps it: each task is its XML definition in a
// file below %SystemRoot%\System32\Tasks, in folders that mirror the Task Scheduler folders, so
// tasks outlive the process that registered them and a file listing shows them.

#include <windows.h>
#include <taskschd.h>

#include <optional>
#include <string>
#include <vector>

namespace tavelora::sustitutos {

// What Task Scheduler answers for a definition it cannot read.
inline constexpr HRESULT kXmlMalFormado = static_cast<HRESULT>(0x8004131AL);
inline constexpr HRESULT kNoEncontrado = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
inline constexpr HRESULT kRutaNoEncontrada = HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
inline constexpr HRESULT kYaExiste = HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
inline constexpr HRESULT kTareaDeshabilitada = static_cast<HRESULT>(0x80041326L);

struct Accion {
  TASK_ACTION_TYPE tipo = TASK_ACTION_EXEC;
  std::wstring id;
  std::wstring ruta;
  std::wstring argumentos;
  std::wstring carpeta;
  bool hayArgumentos = false;
};

struct Disparador {
  TASK_TRIGGER_TYPE2 tipo = TASK_TRIGGER_LOGON;
  std::wstring id;
  bool habilitado = true;
  std::wstring usuario;
};

struct Principal {
  std::wstring id;
  std::wstring usuario;
  std::wstring grupo;  // GroupId: the task runs for every member of that group
  TASK_LOGON_TYPE tipoSesion = TASK_LOGON_NONE;
  TASK_RUNLEVEL_TYPE nivel = TASK_RUNLEVEL_LUA;
};

// Defaults are those of the task schema for an element that is left out.
struct Ajustes {
  TASK_INSTANCES_POLICY instancias = TASK_INSTANCES_IGNORE_NEW;
  bool noIniciarConBateria = true;
  bool pararConBateria = true;
  std::wstring limite = L"PT72H";
  bool habilitada = true;
  bool oculta = false;
};

struct Definicion {
  std::wstring xml;
  std::wstring descripcion;
  std::vector<Disparador> disparadores;
  Principal principal;
  Ajustes ajustes;
  std::vector<Accion> acciones;
};

// "\", "\A" or "\A\B": a Task Scheduler path resolved against a folder's path. Empty when the
// text has an empty, "." or ".." component.
[[nodiscard]] std::optional<std::wstring> ResolverRuta(const std::wstring& carpeta,
                                                       const std::wstring& ruta);

// Parent folder and last component of a resolved path.
[[nodiscard]] std::wstring CarpetaDe(const std::wstring& ruta);
[[nodiscard]] std::wstring NombreDe(const std::wstring& ruta);

// The file system place of a folder or task path.
[[nodiscard]] std::wstring ArchivoDe(const std::wstring& ruta);

[[nodiscard]] bool EsCarpeta(const std::wstring& ruta);
[[nodiscard]] bool EsTarea(const std::wstring& ruta);

// The not-found answer for a task path: its folder missing, or only the task.
[[nodiscard]] HRESULT NoEncontrada(const std::wstring& ruta);

// Creates a folder and the folders above it.
[[nodiscard]] HRESULT CrearCarpeta(const std::wstring& ruta);

// Reads a definition from XML text (kXmlMalFormado when it is not a task).
[[nodiscard]] HRESULT LeerDefinicion(const std::wstring& xml, Definicion& definicion);

[[nodiscard]] HRESULT CargarTarea(const std::wstring& ruta, Definicion& definicion);
[[nodiscard]] HRESULT GuardarTarea(const std::wstring& ruta, const std::wstring& xml);

// Sets the text of an element below Task (e.g. {"Settings", "Enabled"}), creating the elements
// missing on the way, and gives the document back as text.
[[nodiscard]] HRESULT PonerTexto(std::wstring& xml, const std::vector<std::wstring>& camino,
                                 const std::wstring& texto);

// The tasks of a folder, by name.
[[nodiscard]] std::vector<std::wstring> TareasDe(const std::wstring& carpeta);

}  // namespace tavelora::sustitutos
