#include "sustitutos/electron/huella.h"
#include "sustitutos/comun/crear_proceso.h"

#include <netfw.h>
#include <objbase.h>
#include <objidl.h>
#include <shlobj.h>
#include <shobjidl.h>
#include <taskschd.h>
#include <tlhelp32.h>
#include <wrl/client.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavelora::sustitutos::electron {

namespace {

using Microsoft::WRL::ComPtr;

constexpr CLSID kClaseTareas = {
    0x0f87369f, 0xa4e5, 0x4cfc, {0xbd, 0x3e, 0x73, 0xe6, 0x15, 0x45, 0x72, 0xdd}};
constexpr CLSID kClasePolitica = {
    0xe2b3c97f, 0x6ae1, 0x41ac, {0x81, 0x7a, 0xf6, 0xf9, 0x21, 0x66, 0xd7, 0xdd}};
// The firewall rule object, {2C5BC43E-3369-4C33-AB0C-BE9469677AF4}.
constexpr CLSID kClaseRegla = {
    0x2c5bc43e, 0x3369, 0x4c33, {0xab, 0x0c, 0xbe, 0x94, 0x69, 0x67, 0x7a, 0xf4}};

constexpr wchar_t kClaveCuenta[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tavelora";

[[noreturn]] void Fallo(const std::string& que, unsigned long codigo) {
  throw std::runtime_error(que + " (" + std::to_string(codigo) + ")");
}

void Comprobar(HRESULT resultado, const char* que) {
  if (FAILED(resultado)) Fallo(que, static_cast<unsigned long>(resultado));
}

std::string Estrecho(const std::wstring& texto) {
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, texto.c_str(), static_cast<int>(texto.size()),
                                        nullptr, 0, nullptr, nullptr);
  std::string salida(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, texto.c_str(), static_cast<int>(texto.size()), salida.data(),
                      bytes, nullptr, nullptr);
  return salida;
}

std::wstring EscaparXml(const std::wstring& texto) {
  std::wstring salida;
  for (wchar_t c : texto) {
    if (c == L'&')
      salida += L"&amp;";
    else if (c == L'<')
      salida += L"&lt;";
    else if (c == L'>')
      salida += L"&gt;";
    else
      salida += c;
  }
  return salida;
}

struct Bstr {
  explicit Bstr(const std::wstring& texto)
      : valor(SysAllocStringLen(texto.data(), static_cast<UINT>(texto.size()))) {}
  ~Bstr() { SysFreeString(valor); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  BSTR valor;
};

VARIANT Vacio() {
  VARIANT v;
  VariantInit(&v);
  return v;
}

ComPtr<ITaskFolder> CarpetaTareas(const wchar_t* ruta) {
  ComPtr<ITaskService> servicio;
  Comprobar(CoCreateInstance(kClaseTareas, nullptr, CLSCTX_INPROC_SERVER,
                             IID_PPV_ARGS(servicio.GetAddressOf())),
            "CoCreateInstance(TaskScheduler)");
  Comprobar(servicio->Connect(Vacio(), Vacio(), Vacio(), Vacio()), "ITaskService::Connect");
  ComPtr<ITaskFolder> carpeta;
  Comprobar(servicio->GetFolder(Bstr(ruta).valor, carpeta.GetAddressOf()),
            "ITaskService::GetFolder");
  return carpeta;
}

void EscribirTexto(const std::wstring& ruta, const std::string& texto) {
  SHCreateDirectoryExW(nullptr, ruta.substr(0, ruta.rfind(L'\\')).c_str(), nullptr);
  HANDLE archivo = CreateFileW(ruta.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (archivo == INVALID_HANDLE_VALUE) Fallo("CreateFileW", GetLastError());
  DWORD escritos = 0;
  const BOOL bien =
      WriteFile(archivo, texto.data(), static_cast<DWORD>(texto.size()), &escritos, nullptr);
  CloseHandle(archivo);
  if (!bien) Fallo("WriteFile", GetLastError());
}

}  // namespace

std::wstring Carpeta(int csidl) {
  wchar_t ruta[MAX_PATH] = {};
  if (FAILED(SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, ruta))) return L"";
  return ruta;
}

std::wstring CarpetaProgramas() {
  return Carpeta(CSIDL_PROGRAM_FILES) + L"\\Tavelora";
}

void CopiarPrograma(const std::wstring& programa, const std::wstring& destino) {
  SHCreateDirectoryExW(nullptr, destino.substr(0, destino.rfind(L'\\')).c_str(), nullptr);
  if (!CopyFileW(programa.c_str(), destino.c_str(), FALSE)) Fallo("CopyFileW", GetLastError());
}

void CrearServicio(const std::wstring& nombre, const std::wstring& programa, DWORD inicio,
                   bool noParar, const std::wstring& nombreVisible) {
  SC_HANDLE gestor = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE);
  if (gestor == nullptr) Fallo("OpenSCManagerW", GetLastError());
  const std::wstring linea = L"\"" + programa + L"\" --servicio" + (noParar ? L" --no-parar" : L"");
  SC_HANDLE servicio = CreateServiceW(
      gestor, nombre.c_str(), nombreVisible.empty() ? nombre.c_str() : nombreVisible.c_str(),
      SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, inicio, SERVICE_ERROR_NORMAL, linea.c_str(),
      nullptr, nullptr, nullptr, nullptr, nullptr);
  const DWORD error = GetLastError();
  CloseServiceHandle(gestor);
  if (servicio == nullptr) Fallo("CreateServiceW", error);
  CloseServiceHandle(servicio);
}

void IniciarServicio(const std::wstring& nombre) {
  SC_HANDLE gestor = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE servicio =
      gestor ? OpenServiceW(gestor, nombre.c_str(), SERVICE_START | SERVICE_QUERY_STATUS) : nullptr;
  const bool bien = servicio != nullptr && StartServiceW(servicio, 0, nullptr);
  const DWORD error = GetLastError();
  // Running once it answers: the SCM reports START_PENDING until the program says so. A fresh
  // prefix on a busy machine can take seconds to start the program.
  bool enMarcha = false;
  for (int i = 0; bien && !enMarcha && i < 600; ++i) {
    SERVICE_STATUS estado{};
    enMarcha = QueryServiceStatus(servicio, &estado) && estado.dwCurrentState == SERVICE_RUNNING;
    if (!enMarcha) Sleep(50);
  }
  if (servicio) CloseServiceHandle(servicio);
  if (gestor) CloseServiceHandle(gestor);
  if (!bien) Fallo("StartServiceW", error);
  if (!enMarcha) Fallo("StartServiceW (sin llegar a estar en marcha en 30 s)", ERROR_TIMEOUT);
}

EstadoServicio LeerServicio(const std::wstring& nombre) {
  EstadoServicio leido;
  SC_HANDLE gestor = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (gestor == nullptr) return leido;
  SC_HANDLE servicio =
      OpenServiceW(gestor, nombre.c_str(), SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG);
  if (servicio != nullptr) {
    leido.existe = true;
    SERVICE_STATUS estado{};
    if (QueryServiceStatus(servicio, &estado)) leido.estado = estado.dwCurrentState;
    DWORD bytes = 0;
    QueryServiceConfigW(servicio, nullptr, 0, &bytes);
    std::vector<std::uint64_t> memoria(bytes / 8 + 1);
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(memoria.data());
    if (QueryServiceConfigW(servicio, config, static_cast<DWORD>(memoria.size() * 8), &bytes)) {
      leido.inicio = config->dwStartType;
      leido.programa = config->lpBinaryPathName ? config->lpBinaryPathName : L"";
      leido.nombreVisible = config->lpDisplayName ? config->lpDisplayName : L"";
    }
    CloseServiceHandle(servicio);
  }
  CloseServiceHandle(gestor);
  return leido;
}

void QuitarServicio(const std::wstring& nombre) {
  SC_HANDLE gestor = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (gestor == nullptr) return;
  SC_HANDLE servicio =
      OpenServiceW(gestor, nombre.c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE);
  if (servicio != nullptr) {
    SERVICE_STATUS estado{};
    ControlService(servicio, SERVICE_CONTROL_STOP, &estado);
    for (int i = 0; i < 40 && QueryServiceStatus(servicio, &estado) &&
                    estado.dwCurrentState != SERVICE_STOPPED;
         ++i)
      Sleep(50);
    DeleteService(servicio);
    CloseServiceHandle(servicio);
  }
  CloseServiceHandle(gestor);
}

void RegistrarTarea(const std::wstring& nombre, const std::vector<AccionTarea>& acciones,
                    bool oculta, bool habilitada) {
  std::wstring xml =
      L"<?xml version=\"1.0\" encoding=\"UTF-16\"?>"
      L"<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">"
      L"<RegistrationInfo><Description>Tavelora</Description></RegistrationInfo>"
      L"<Triggers><LogonTrigger><Enabled>true</Enabled></LogonTrigger></Triggers>"
      L"<Settings><Enabled>";
  xml += habilitada ? L"true" : L"false";
  xml += L"</Enabled><Hidden>";
  xml += oculta ? L"true" : L"false";
  xml += L"</Hidden></Settings><Actions Context=\"Author\">";
  for (const AccionTarea& accion : acciones) {
    if (accion.ruta.empty()) {
      xml += L"<ShowMessage><Title>Tavelora</Title><Body>" + EscaparXml(accion.mensaje) +
             L"</Body></ShowMessage>";
      continue;
    }
    xml += L"<Exec><Command>" + EscaparXml(accion.ruta) + L"</Command>";
    if (!accion.argumentos.empty())
      xml += L"<Arguments>" + EscaparXml(accion.argumentos) + L"</Arguments>";
    xml += L"</Exec>";
  }
  xml += L"</Actions></Task>";
  ComPtr<IRegisteredTask> tarea;
  Comprobar(CarpetaTareas(L"\\")->RegisterTask(
                Bstr(L"\\Tavelora\\" + nombre).valor, Bstr(xml).valor, TASK_CREATE_OR_UPDATE,
                Vacio(), Vacio(), TASK_LOGON_INTERACTIVE_TOKEN, Vacio(), tarea.GetAddressOf()),
            "ITaskFolder::RegisterTask");
}

EstadoTarea LeerTarea(const std::wstring& nombre) {
  EstadoTarea leida;
  try {
    ComPtr<IRegisteredTask> tarea;
    if (FAILED(CarpetaTareas(L"\\Tavelora")->GetTask(Bstr(nombre).valor, tarea.GetAddressOf())))
      return leida;
    leida.existe = true;
    VARIANT_BOOL habilitada = VARIANT_FALSE;
    leida.habilitada = SUCCEEDED(tarea->get_Enabled(&habilitada)) && habilitada == VARIANT_TRUE;
  } catch (const std::exception&) {
  }
  return leida;
}

void QuitarTarea(const std::wstring& nombre) {
  try {
    CarpetaTareas(L"\\Tavelora")->DeleteTask(Bstr(nombre).valor, 0);
  } catch (const std::exception&) {
  }
}

PROCESS_INFORMATION IniciarProceso(const std::wstring& programa) {
  std::wstring linea = L"\"" + programa + L"\"";
  STARTUPINFOW inicio{};
  inicio.cb = sizeof inicio;
  PROCESS_INFORMATION proceso{};
  if (!tavelora::sustitutos::CrearProcesoReintentando(programa.c_str(), linea.data(), FALSE,
                                                      DETACHED_PROCESS, nullptr, nullptr, &inicio,
                                                      &proceso))
    Fallo("CreateProcessW", GetLastError());
  CloseHandle(proceso.hThread);
  proceso.hThread = nullptr;
  return proceso;
}

std::vector<DWORD> ProcesosDe(const std::wstring& programa) {
  std::vector<DWORD> hallados;
  HANDLE foto = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (foto == INVALID_HANDLE_VALUE) return hallados;
  PROCESSENTRY32W entrada{};
  entrada.dwSize = sizeof entrada;
  for (BOOL hay = Process32FirstW(foto, &entrada); hay; hay = Process32NextW(foto, &entrada)) {
    HANDLE proceso = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entrada.th32ProcessID);
    if (proceso == nullptr) continue;
    wchar_t imagen[MAX_PATH * 4] = {};
    DWORD largo = MAX_PATH * 4;
    if (QueryFullProcessImageNameW(proceso, 0, imagen, &largo) &&
        CompareStringOrdinal(imagen, -1, programa.c_str(), -1, TRUE) == CSTR_EQUAL) {
      DWORD codigo = 0;
      if (GetExitCodeProcess(proceso, &codigo) && codigo == STILL_ACTIVE)
        hallados.push_back(entrada.th32ProcessID);
    }
    CloseHandle(proceso);
  }
  CloseHandle(foto);
  return hallados;
}

void CrearAcceso(const std::wstring& lnk, const std::wstring& destino,
                 const std::wstring& argumentos, const std::wstring& descripcion) {
  ComPtr<IShellLinkW> enlace;
  ComPtr<IPersistFile> archivo;
  Comprobar(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER,
                             IID_PPV_ARGS(enlace.GetAddressOf())),
            "CoCreateInstance(ShellLink)");
  // S_FALSE only says that the target does not exist yet.
  Comprobar(enlace->SetPath(destino.c_str()), "IShellLinkW::SetPath");
  enlace->SetArguments(argumentos.c_str());
  enlace->SetDescription(descripcion.c_str());
  enlace->SetIconLocation(destino.c_str(), 0);
  Comprobar(enlace.As(&archivo), "IPersistFile");
  SHCreateDirectoryExW(nullptr, lnk.substr(0, lnk.rfind(L'\\')).c_str(), nullptr);
  Comprobar(archivo->Save(lnk.c_str(), TRUE), "IPersistFile::Save");
}

void CrearEntradaCuenta(const std::wstring& desinstalar) {
  HKEY clave = nullptr;
  LSTATUS estado = RegCreateKeyExW(HKEY_CURRENT_USER, kClaveCuenta, 0, nullptr, 0, KEY_SET_VALUE,
                                   nullptr, &clave, nullptr);
  if (estado != ERROR_SUCCESS) Fallo("RegCreateKeyExW", static_cast<unsigned long>(estado));
  const auto bytes = static_cast<DWORD>((desinstalar.size() + 1) * sizeof(wchar_t));
  estado = RegSetValueExW(clave, L"UninstallString", 0, REG_EXPAND_SZ,
                          reinterpret_cast<const BYTE*>(desinstalar.c_str()), bytes);
  if (estado == ERROR_SUCCESS) {
    const wchar_t visible[] = L"Tavelora";
    estado = RegSetValueExW(clave, L"DisplayName", 0, REG_SZ,
                            reinterpret_cast<const BYTE*>(visible), sizeof visible);
  }
  RegCloseKey(clave);
  if (estado != ERROR_SUCCESS) Fallo("RegSetValueExW", static_cast<unsigned long>(estado));
}

HRESULT AgregarRegla(const std::wstring& nombre, const std::wstring& programa, LONG protocolo) {
  ComPtr<INetFwPolicy2> politica;
  ComPtr<INetFwRules> reglas;
  ComPtr<INetFwRule> regla;
  HRESULT resultado = CoCreateInstance(kClasePolitica, nullptr, CLSCTX_INPROC_SERVER,
                                       IID_PPV_ARGS(politica.GetAddressOf()));
  if (SUCCEEDED(resultado)) resultado = politica->get_Rules(reglas.GetAddressOf());
  if (SUCCEEDED(resultado))
    resultado = CoCreateInstance(kClaseRegla, nullptr, CLSCTX_INPROC_SERVER,
                                 IID_PPV_ARGS(regla.GetAddressOf()));
  if (SUCCEEDED(resultado)) resultado = regla->put_Name(Bstr(nombre).valor);
  if (SUCCEEDED(resultado) && !programa.empty())
    resultado = regla->put_ApplicationName(Bstr(programa).valor);
  if (SUCCEEDED(resultado)) resultado = regla->put_Protocol(protocolo);
  if (SUCCEEDED(resultado)) resultado = regla->put_Direction(NET_FW_RULE_DIR_IN);
  if (SUCCEEDED(resultado)) resultado = regla->put_Action(NET_FW_ACTION_ALLOW);
  if (SUCCEEDED(resultado)) resultado = regla->put_Enabled(VARIANT_TRUE);
  if (SUCCEEDED(resultado)) resultado = reglas->Add(regla.Get());
  return resultado;
}

void EscribirDatos(const std::wstring& carpetaMaquina, const std::wstring& carpetaCuenta,
                   const std::wstring& guidMaquina) {
  EscribirTexto(carpetaMaquina + L"\\identidad.json",
                "{\"id\":\"604118273\",\"llave\":\"k3y-de-la-electron-0123456789\","
                "\"lanPrivada\":\"TUlJRXZRSUJBREFOQmdrcWhraUc5dzBC\","
                "\"lanPublica\":\"TUlJQklqQU5CZ2txaGtpRzl3MEJ=\",\"equipo\":\"" +
                    Estrecho(guidMaquina) + "\",\"version\":\"1.8.3\"}");
  EscribirTexto(carpetaMaquina + L"\\llamantes.json",
                "{\"318552047\":{\"huella\":\"9f2c41ab77d0e3f5\",\"ultima\":1717171717,"
                "\"nombre\":\"Soporte\"},\"1234\":{\"huella\":\"corta\"}}");
  EscribirTexto(carpetaMaquina + L"\\entradas.json",
                "[{\"id\":\"318552047\",\"cuando\":\"2024-05-31T16:08:37Z\"}]");
  EscribirTexto(carpetaCuenta + L"\\acceso.json",
                "{\"alg\":\"scrypt\",\"sal\":\"c2FsLWRlLXBydWViYQ==\","
                "\"clave\":\"Y2xhdmUtZGVyaXZhZGEtZGUtcHJ1ZWJh\",\"N\":16384,\"r\":8,\"p\":1}");
}

}  // namespace tavelora::sustitutos::electron
