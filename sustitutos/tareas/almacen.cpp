#include "sustitutos/tareas/almacen.h"

#include <msxml2.h>
#include <wrl/client.h>

#include <algorithm>
#include <cwctype>

namespace tavelora::sustitutos {

namespace {

using Microsoft::WRL::ComPtr;

// MSXML 3's document; the toolchain declares the interfaces but defines none of their GUIDs.
constexpr CLSID kDocumentoMsxml3 = {
    0xf5078f32, 0xc551, 0x11d3, {0x89, 0xb9, 0x00, 0x00, 0xf8, 0x1f, 0xe2, 0x21}};
constexpr IID kInterfazDocumento = {
    0x2933bf81, 0x7b36, 0x11d2, {0xb2, 0x0e, 0x00, 0xc0, 0x4f, 0x98, 0x3e, 0x60}};
constexpr wchar_t kEspacioTareas[] = L"http://schemas.microsoft.com/windows/2004/02/mit/task";
constexpr DWORD kLimiteArchivo = 1 << 20;

struct Bstr {
  explicit Bstr(const std::wstring& texto)
      : valor(SysAllocStringLen(texto.data(), static_cast<UINT>(texto.size()))) {}
  ~Bstr() { SysFreeString(valor); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  BSTR valor;
};

std::wstring Tomar(BSTR texto) {
  std::wstring resultado = texto != nullptr ? std::wstring(texto, SysStringLen(texto)) : L"";
  SysFreeString(texto);
  return resultado;
}

ComPtr<IXMLDOMDocument> Documento(const std::wstring& xml) {
  ComPtr<IXMLDOMDocument> documento;
  if (FAILED(CoCreateInstance(kDocumentoMsxml3, nullptr, CLSCTX_INPROC_SERVER, kInterfazDocumento,
                              reinterpret_cast<void**>(documento.GetAddressOf()))))
    return nullptr;
  documento->put_async(VARIANT_FALSE);
  documento->put_resolveExternals(VARIANT_FALSE);
  documento->put_validateOnParse(VARIANT_FALSE);
  // Text handed over is already UTF-16, whatever its declaration says: the parser is given the
  // document from its first element on.
  std::wstring cuerpo = xml;
  if (cuerpo.rfind(L"<?xml", 0) == 0) {
    const std::size_t fin = cuerpo.find(L"?>");
    if (fin != std::wstring::npos) cuerpo.erase(0, fin + 2);
  }
  VARIANT_BOOL cargado = VARIANT_FALSE;
  const Bstr texto(cuerpo);
  if (FAILED(documento->loadXML(texto.valor, &cargado)) || cargado != VARIANT_TRUE) return nullptr;
  return documento;
}

std::wstring NombreLocal(IXMLDOMNode* nodo) {
  BSTR nombre = nullptr;
  nodo->get_baseName(&nombre);
  return Tomar(nombre);
}

std::vector<ComPtr<IXMLDOMNode>> Hijos(IXMLDOMNode* padre) {
  std::vector<ComPtr<IXMLDOMNode>> hijos;
  ComPtr<IXMLDOMNode> nodo;
  padre->get_firstChild(nodo.GetAddressOf());
  while (nodo) {
    DOMNodeType tipo{};
    if (SUCCEEDED(nodo->get_nodeType(&tipo)) && tipo == NODE_ELEMENT) hijos.push_back(nodo);
    ComPtr<IXMLDOMNode> siguiente;
    nodo->get_nextSibling(siguiente.GetAddressOf());
    nodo = siguiente;
  }
  return hijos;
}

ComPtr<IXMLDOMNode> Hijo(IXMLDOMNode* padre, const wchar_t* nombre) {
  if (padre == nullptr) return nullptr;
  for (const ComPtr<IXMLDOMNode>& hijo : Hijos(padre)) {
    if (NombreLocal(hijo.Get()) == nombre) return hijo;
  }
  return nullptr;
}

std::wstring Texto(IXMLDOMNode* nodo) {
  if (nodo == nullptr) return L"";
  BSTR texto = nullptr;
  nodo->get_text(&texto);
  return Tomar(texto);
}

std::wstring TextoDe(IXMLDOMNode* padre, const wchar_t* nombre) {
  return Texto(Hijo(padre, nombre).Get());
}

std::wstring Atributo(IXMLDOMNode* nodo, const wchar_t* nombre) {
  ComPtr<IXMLDOMNamedNodeMap> atributos;
  ComPtr<IXMLDOMNode> atributo;
  const Bstr clave(nombre);
  if (FAILED(nodo->get_attributes(atributos.GetAddressOf())) || !atributos ||
      FAILED(atributos->getNamedItem(clave.valor, atributo.GetAddressOf())) || !atributo)
    return L"";
  return Texto(atributo.Get());
}

bool Booleano(IXMLDOMNode* padre, const wchar_t* nombre, bool siFalta) {
  const ComPtr<IXMLDOMNode> nodo = Hijo(padre, nombre);
  if (!nodo) return siFalta;
  const std::wstring texto = Texto(nodo.Get());
  return texto == L"true" || texto == L"1";
}

bool TipoDisparador(const std::wstring& nombre, TASK_TRIGGER_TYPE2& tipo) {
  static const std::pair<const wchar_t*, TASK_TRIGGER_TYPE2> kTipos[] = {
      {L"EventTrigger", TASK_TRIGGER_EVENT},
      {L"TimeTrigger", TASK_TRIGGER_TIME},
      {L"CalendarTrigger", TASK_TRIGGER_DAILY},
      {L"IdleTrigger", TASK_TRIGGER_IDLE},
      {L"RegistrationTrigger", TASK_TRIGGER_REGISTRATION},
      {L"BootTrigger", TASK_TRIGGER_BOOT},
      {L"LogonTrigger", TASK_TRIGGER_LOGON},
      {L"SessionStateChangeTrigger", TASK_TRIGGER_SESSION_STATE_CHANGE}};
  for (const auto& [texto, valor] : kTipos) {
    if (nombre == texto) {
      tipo = valor;
      return true;
    }
  }
  return false;
}

bool TipoAccion(const std::wstring& nombre, TASK_ACTION_TYPE& tipo) {
  static const std::pair<const wchar_t*, TASK_ACTION_TYPE> kTipos[] = {
      {L"Exec", TASK_ACTION_EXEC},
      {L"ComHandler", TASK_ACTION_COM_HANDLER},
      {L"SendEmail", TASK_ACTION_SEND_EMAIL},
      {L"ShowMessage", TASK_ACTION_SHOW_MESSAGE}};
  for (const auto& [texto, valor] : kTipos) {
    if (nombre == texto) {
      tipo = valor;
      return true;
    }
  }
  return false;
}

TASK_LOGON_TYPE TipoSesion(const std::wstring& texto) {
  if (texto == L"Password") return TASK_LOGON_PASSWORD;
  if (texto == L"S4U") return TASK_LOGON_S4U;
  if (texto == L"InteractiveToken") return TASK_LOGON_INTERACTIVE_TOKEN;
  if (texto == L"Group") return TASK_LOGON_GROUP;
  if (texto == L"ServiceAccount") return TASK_LOGON_SERVICE_ACCOUNT;
  if (texto == L"InteractiveTokenOrPassword") return TASK_LOGON_INTERACTIVE_TOKEN_OR_PASSWORD;
  return TASK_LOGON_NONE;
}

TASK_INSTANCES_POLICY Instancias(const std::wstring& texto) {
  if (texto == L"Parallel") return TASK_INSTANCES_PARALLEL;
  if (texto == L"Queue") return TASK_INSTANCES_QUEUE;
  if (texto == L"StopExisting") return TASK_INSTANCES_STOP_EXISTING;
  return TASK_INSTANCES_IGNORE_NEW;
}

std::wstring CarpetaRaiz() {
  wchar_t sistema[MAX_PATH] = {};
  const UINT largo = GetSystemDirectoryW(sistema, MAX_PATH);
  return std::wstring(sistema, largo < MAX_PATH ? largo : 0) + L"\\Tasks";
}

}  // namespace

std::optional<std::wstring> ResolverRuta(const std::wstring& carpeta, const std::wstring& ruta) {
  std::wstring completa = !ruta.empty() && ruta[0] == L'\\' ? ruta : carpeta + L"\\" + ruta;
  std::wstring resultado;
  std::size_t inicio = 0;
  while (inicio <= completa.size()) {
    std::size_t fin = completa.find(L'\\', inicio);
    if (fin == std::wstring::npos) fin = completa.size();
    const std::wstring parte = completa.substr(inicio, fin - inicio);
    // Leading, doubled and trailing separators collapse, as Task Scheduler accepts them.
    if (parte == L"." || parte == L"..") return std::nullopt;
    if (!parte.empty()) resultado += L"\\" + parte;
    inicio = fin + 1;
  }
  return resultado.empty() ? L"\\" : resultado;
}

std::wstring CarpetaDe(const std::wstring& ruta) {
  const std::size_t barra = ruta.find_last_of(L'\\');
  return barra == 0 || barra == std::wstring::npos ? L"\\" : ruta.substr(0, barra);
}

std::wstring NombreDe(const std::wstring& ruta) {
  return ruta.substr(ruta.find_last_of(L'\\') + 1);
}

std::wstring ArchivoDe(const std::wstring& ruta) {
  return ruta == L"\\" ? CarpetaRaiz() : CarpetaRaiz() + ruta;
}

bool EsCarpeta(const std::wstring& ruta) {
  const DWORD atributos = GetFileAttributesW(ArchivoDe(ruta).c_str());
  return atributos != INVALID_FILE_ATTRIBUTES && (atributos & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool EsTarea(const std::wstring& ruta) {
  const DWORD atributos = GetFileAttributesW(ArchivoDe(ruta).c_str());
  return ruta != L"\\" && atributos != INVALID_FILE_ATTRIBUTES &&
         (atributos & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

HRESULT NoEncontrada(const std::wstring& ruta) {
  return EsCarpeta(CarpetaDe(ruta)) ? kNoEncontrado : kRutaNoEncontrada;
}

HRESULT CrearCarpeta(const std::wstring& ruta) {
  std::wstring camino = CarpetaRaiz();
  CreateDirectoryW(camino.c_str(), nullptr);
  std::size_t inicio = 1;
  while (inicio < ruta.size()) {
    std::size_t fin = ruta.find(L'\\', inicio);
    if (fin == std::wstring::npos) fin = ruta.size();
    camino += L"\\" + ruta.substr(inicio, fin - inicio);
    if (!CreateDirectoryW(camino.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
      return HRESULT_FROM_WIN32(GetLastError());
    inicio = fin + 1;
  }
  return S_OK;
}

HRESULT LeerDefinicion(const std::wstring& xml, Definicion& definicion) {
  const ComPtr<IXMLDOMDocument> documento = Documento(xml);
  ComPtr<IXMLDOMElement> raiz;
  if (!documento || FAILED(documento->get_documentElement(raiz.GetAddressOf())) || !raiz ||
      NombreLocal(raiz.Get()) != L"Task")
    return kXmlMalFormado;
  definicion = Definicion{};
  definicion.xml = xml;
  definicion.descripcion = TextoDe(Hijo(raiz.Get(), L"RegistrationInfo").Get(), L"Description");

  if (const ComPtr<IXMLDOMNode> disparadores = Hijo(raiz.Get(), L"Triggers")) {
    for (const ComPtr<IXMLDOMNode>& nodo : Hijos(disparadores.Get())) {
      Disparador disparador;
      if (!TipoDisparador(NombreLocal(nodo.Get()), disparador.tipo)) return kXmlMalFormado;
      disparador.id = Atributo(nodo.Get(), L"id");
      disparador.habilitado = Booleano(nodo.Get(), L"Enabled", true);
      disparador.usuario = TextoDe(nodo.Get(), L"UserId");
      definicion.disparadores.push_back(disparador);
    }
  }

  const ComPtr<IXMLDOMNode> principal = Hijo(Hijo(raiz.Get(), L"Principals").Get(), L"Principal");
  if (principal) {
    definicion.principal.id = Atributo(principal.Get(), L"id");
    definicion.principal.usuario = TextoDe(principal.Get(), L"UserId");
    definicion.principal.grupo = TextoDe(principal.Get(), L"GroupId");
    definicion.principal.tipoSesion = TipoSesion(TextoDe(principal.Get(), L"LogonType"));
    // A group's principal has no logon type of its own; Task Scheduler reports it as a group's.
    if (definicion.principal.tipoSesion == TASK_LOGON_NONE && !definicion.principal.grupo.empty())
      definicion.principal.tipoSesion = TASK_LOGON_GROUP;
    definicion.principal.nivel = TextoDe(principal.Get(), L"RunLevel") == L"HighestAvailable"
                                     ? TASK_RUNLEVEL_HIGHEST
                                     : TASK_RUNLEVEL_LUA;
  }

  if (const ComPtr<IXMLDOMNode> ajustes = Hijo(raiz.Get(), L"Settings")) {
    Ajustes& a = definicion.ajustes;
    if (const ComPtr<IXMLDOMNode> nodo = Hijo(ajustes.Get(), L"MultipleInstancesPolicy"))
      a.instancias = Instancias(Texto(nodo.Get()));
    a.noIniciarConBateria = Booleano(ajustes.Get(), L"DisallowStartIfOnBatteries", true);
    a.pararConBateria = Booleano(ajustes.Get(), L"StopIfGoingOnBatteries", true);
    if (const ComPtr<IXMLDOMNode> nodo = Hijo(ajustes.Get(), L"ExecutionTimeLimit"))
      a.limite = Texto(nodo.Get());
    a.habilitada = Booleano(ajustes.Get(), L"Enabled", true);
    a.oculta = Booleano(ajustes.Get(), L"Hidden", false);
  }

  const ComPtr<IXMLDOMNode> acciones = Hijo(raiz.Get(), L"Actions");
  if (!acciones) return kXmlMalFormado;  // a task must do something
  for (const ComPtr<IXMLDOMNode>& nodo : Hijos(acciones.Get())) {
    Accion accion;
    if (!TipoAccion(NombreLocal(nodo.Get()), accion.tipo)) return kXmlMalFormado;
    accion.id = Atributo(nodo.Get(), L"id");
    accion.ruta = TextoDe(nodo.Get(), L"Command");
    const ComPtr<IXMLDOMNode> argumentos = Hijo(nodo.Get(), L"Arguments");
    accion.hayArgumentos = argumentos != nullptr;
    accion.argumentos = Texto(argumentos.Get());
    accion.carpeta = TextoDe(nodo.Get(), L"WorkingDirectory");
    definicion.acciones.push_back(accion);
  }
  if (definicion.acciones.empty()) return kXmlMalFormado;
  return S_OK;
}

// A task being written, not yet in place: never listed.
constexpr wchar_t kGuardando[] = L".~guardando-";

HRESULT CargarTarea(const std::wstring& ruta, Definicion& definicion) {
  // Windows' Task Scheduler serves several clients at once: one reading a task never stops
  // another from replacing or deleting it.
  const HANDLE archivo = CreateFileW(ArchivoDe(ruta).c_str(), GENERIC_READ,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, 0, nullptr);
  if (archivo == INVALID_HANDLE_VALUE) return NoEncontrada(ruta);
  std::string bytes(kLimiteArchivo, '\0');
  DWORD leidos = 0;
  const BOOL ok = ReadFile(archivo, bytes.data(), kLimiteArchivo, &leidos, nullptr);
  CloseHandle(archivo);
  if (!ok) return HRESULT_FROM_WIN32(GetLastError());
  bytes.resize(leidos);
  std::wstring xml;
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xFE) {
    xml.assign(reinterpret_cast<const wchar_t*>(bytes.data() + 2), (bytes.size() - 2) / 2);
  } else {
    const int largo =
        MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    xml.resize(static_cast<std::size_t>(largo));
    MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), xml.data(),
                        largo);
  }
  return LeerDefinicion(xml, definicion);
}

HRESULT GuardarTarea(const std::wstring& ruta, const std::wstring& xml) {
  // Written beside the task and moved into place, so that a client reading at the same time
  // sees the old task or the new one, never half of one.
  const std::wstring destino = ArchivoDe(ruta);
  const std::wstring temporal = destino + kGuardando + std::to_wstring(GetCurrentProcessId());
  const HANDLE archivo = CreateFileW(temporal.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL, nullptr);
  if (archivo == INVALID_HANDLE_VALUE) return HRESULT_FROM_WIN32(GetLastError());
  // UTF-16 with its byte-order mark, as Windows writes task files.
  std::wstring texto = L"\xFEFF" + xml;
  DWORD escritos = 0;
  const DWORD largo = static_cast<DWORD>(texto.size() * sizeof(wchar_t));
  const BOOL ok = WriteFile(archivo, texto.data(), largo, &escritos, nullptr);
  const DWORD error = GetLastError();
  CloseHandle(archivo);
  if (!ok || escritos != largo) {
    DeleteFileW(temporal.c_str());
    return HRESULT_FROM_WIN32(ok ? ERROR_WRITE_FAULT : error);
  }
  if (!MoveFileExW(temporal.c_str(), destino.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    const DWORD fallo = GetLastError();
    DeleteFileW(temporal.c_str());
    return HRESULT_FROM_WIN32(fallo);
  }
  return S_OK;
}

HRESULT PonerTexto(std::wstring& xml, const std::vector<std::wstring>& camino,
                   const std::wstring& texto) {
  const ComPtr<IXMLDOMDocument> documento = Documento(xml);
  ComPtr<IXMLDOMElement> raiz;
  if (!documento || FAILED(documento->get_documentElement(raiz.GetAddressOf())) || !raiz)
    return kXmlMalFormado;
  ComPtr<IXMLDOMNode> nodo = raiz;
  for (const std::wstring& nombre : camino) {
    ComPtr<IXMLDOMNode> hijo = Hijo(nodo.Get(), nombre.c_str());
    if (!hijo) {
      VARIANT tipo;
      VariantInit(&tipo);
      tipo.vt = VT_I4;
      tipo.lVal = NODE_ELEMENT;
      const Bstr etiqueta(nombre);
      const Bstr espacio(kEspacioTareas);
      ComPtr<IXMLDOMNode> nuevo;
      if (FAILED(
              documento->createNode(tipo, etiqueta.valor, espacio.valor, nuevo.GetAddressOf())) ||
          FAILED(nodo->appendChild(nuevo.Get(), hijo.GetAddressOf())) || !hijo)
        return E_FAIL;
    }
    nodo = hijo;
  }
  const Bstr valor(texto);
  if (FAILED(nodo->put_text(valor.valor))) return E_FAIL;
  BSTR resultado = nullptr;
  if (FAILED(documento->get_xml(&resultado))) return E_FAIL;
  xml = L"<?xml version=\"1.0\" encoding=\"UTF-16\"?>" + Tomar(resultado);
  return S_OK;
}

std::vector<std::wstring> TareasDe(const std::wstring& carpeta) {
  std::vector<std::wstring> nombres;
  WIN32_FIND_DATAW entrada{};
  const HANDLE busqueda = FindFirstFileW((ArchivoDe(carpeta) + L"\\*").c_str(), &entrada);
  if (busqueda == INVALID_HANDLE_VALUE) return nombres;
  do {
    if ((entrada.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
        std::wstring(entrada.cFileName).find(kGuardando) == std::wstring::npos)
      nombres.push_back(entrada.cFileName);
  } while (FindNextFileW(busqueda, &entrada));
  FindClose(busqueda);
  std::sort(nombres.begin(), nombres.end(), [](const std::wstring& a, const std::wstring& b) {
    return CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) == CSTR_LESS_THAN;
  });
  return nombres;
}

}  // namespace tavelora::sustitutos
