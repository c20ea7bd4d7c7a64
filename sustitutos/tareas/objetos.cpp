// The Task Scheduler objects of the stand-in: the service, folders, registered tasks and the
// read side of a definition (actions, principal, triggers, settings), over the task store.
//
// A test makes a call fail by naming it in the environment variable TAVELORA_TAREAS_FALLO of
// the process: "ITaskFolder::RegisterTask=0x80070005;IRegisteredTask::get_Name=0x80004005".

#include <windows.h>
#include <taskschd.h>
#include <wrl/client.h>

#include <cwchar>
#include <memory>
#include <string>
#include <vector>

#include "sustitutos/tareas/almacen.h"
#include "sustitutos/tareas/sin_modelo.h"
#include "sustitutos/comun/crear_proceso.h"

namespace tavelora::sustitutos {

namespace {

using Microsoft::WRL::ComPtr;

constexpr HRESULT kSinConectar = HRESULT_FROM_WIN32(ERROR_ONLY_IF_CONNECTED);
constexpr LONG kValidarSolo = 0x1;  // TASK_VALIDATE_ONLY
constexpr LONG kCrear = 0x2;        // TASK_CREATE
constexpr LONG kActualizar = 0x4;   // TASK_UPDATE

// The HRESULT a test asked this call to fail with, or S_OK.
HRESULT FalloPedido(const wchar_t* llamada) {
  wchar_t pedido[4096] = {};
  const DWORD largo = GetEnvironmentVariableW(L"TAVELORA_TAREAS_FALLO", pedido, 4096);
  if (largo == 0 || largo >= 4096) return S_OK;
  const std::wstring lista = pedido;
  const std::wstring clave = std::wstring(llamada) + L"=";
  std::size_t inicio = 0;
  while (inicio < lista.size()) {
    std::size_t fin = lista.find(L';', inicio);
    if (fin == std::wstring::npos) fin = lista.size();
    const std::wstring entrada = lista.substr(inicio, fin - inicio);
    if (entrada.rfind(clave, 0) == 0)
      return static_cast<HRESULT>(std::wcstoul(entrada.c_str() + clave.size(), nullptr, 16));
    inicio = fin + 1;
  }
  return S_OK;
}

#define FALLO_PEDIDO(llamada) \
  if (const HRESULT fallo = FalloPedido(llamada); FAILED(fallo)) return fallo;

HRESULT DarTexto(const std::wstring& texto, BSTR* salida) {
  if (salida == nullptr) return E_POINTER;
  *salida = SysAllocStringLen(texto.data(), static_cast<UINT>(texto.size()));
  return *salida != nullptr ? S_OK : E_OUTOFMEMORY;
}

HRESULT DarBooleano(bool valor, VARIANT_BOOL* salida) {
  if (salida == nullptr) return E_POINTER;
  *salida = valor ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

template <typename Interfaz, typename Clase>
HRESULT Dar(Clase* objeto, Interfaz** salida) {
  if (salida == nullptr) {
    objeto->Release();
    return E_POINTER;
  }
  *salida = objeto;
  return S_OK;
}

std::wstring TextoDe(BSTR texto) {
  return texto != nullptr ? std::wstring(texto, SysStringLen(texto)) : std::wstring();
}

// A string from a VARIANT argument; empty for VT_EMPTY, VT_NULL or anything else.
std::wstring TextoDe(const VARIANT& valor) {
  return valor.vt == VT_BSTR ? TextoDe(valor.bstrVal) : std::wstring();
}

class ObjetoAccion final : public SinModeloExecAction<> {
 public:
  explicit ObjetoAccion(Accion datos) : datos_(std::move(datos)) {}

  HRESULT STDMETHODCALLTYPE get_Id(BSTR* id) override { return DarTexto(datos_.id, id); }
  HRESULT STDMETHODCALLTYPE get_Type(TASK_ACTION_TYPE* tipo) override {
    if (tipo == nullptr) return E_POINTER;
    *tipo = datos_.tipo;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Path(BSTR* ruta) override {
    FALLO_PEDIDO(L"IExecAction::get_Path");
    return DarTexto(datos_.ruta, ruta);
  }
  HRESULT STDMETHODCALLTYPE get_Arguments(BSTR* argumentos) override {
    FALLO_PEDIDO(L"IExecAction::get_Arguments");
    if (argumentos == nullptr) return E_POINTER;
    // Windows answers a missing element with a null string.
    if (!datos_.hayArgumentos) {
      *argumentos = nullptr;
      return S_OK;
    }
    return DarTexto(datos_.argumentos, argumentos);
  }
  HRESULT STDMETHODCALLTYPE get_WorkingDirectory(BSTR* carpeta) override {
    return DarTexto(datos_.carpeta, carpeta);
  }

 protected:
  bool Responde(REFIID riid) const override {
    return IsEqualIID(riid, __uuidof(IAction)) ||
           (datos_.tipo == TASK_ACTION_EXEC && IsEqualIID(riid, __uuidof(IExecAction)));
  }

 private:
  Accion datos_;
};

class Acciones final : public SinModeloActionCollection<> {
 public:
  explicit Acciones(std::vector<Accion> acciones) : acciones_(std::move(acciones)) {}

  HRESULT STDMETHODCALLTYPE get_Count(LONG* cuenta) override {
    FALLO_PEDIDO(L"IActionCollection::get_Count");
    if (cuenta == nullptr) return E_POINTER;
    *cuenta = static_cast<LONG>(acciones_.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Item(LONG indice, IAction** accion) override {
    FALLO_PEDIDO(L"IActionCollection::get_Item");
    if (indice < 1 || static_cast<std::size_t>(indice) > acciones_.size()) return E_INVALIDARG;
    return Dar<IAction>(new ObjetoAccion(acciones_[static_cast<std::size_t>(indice) - 1]), accion);
  }

 private:
  std::vector<Accion> acciones_;
};

// One object for every trigger type; it answers ILogonTrigger only for a logon trigger.
class ObjetoDisparador final : public SinModeloLogonTrigger<> {
 public:
  explicit ObjetoDisparador(Disparador datos) : datos_(std::move(datos)) {}

  HRESULT STDMETHODCALLTYPE get_Type(TASK_TRIGGER_TYPE2* tipo) override {
    if (tipo == nullptr) return E_POINTER;
    *tipo = datos_.tipo;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Id(BSTR* id) override { return DarTexto(datos_.id, id); }
  HRESULT STDMETHODCALLTYPE get_Enabled(VARIANT_BOOL* habilitado) override {
    return DarBooleano(datos_.habilitado, habilitado);
  }
  HRESULT STDMETHODCALLTYPE get_UserId(BSTR* usuario) override {
    return DarTexto(datos_.usuario, usuario);
  }

 protected:
  bool Responde(REFIID riid) const override {
    return IsEqualIID(riid, __uuidof(ITrigger)) ||
           (datos_.tipo == TASK_TRIGGER_LOGON && IsEqualIID(riid, __uuidof(ILogonTrigger)));
  }

 private:
  Disparador datos_;
};

class Disparadores final : public SinModeloTriggerCollection<> {
 public:
  explicit Disparadores(std::vector<Disparador> lista) : lista_(std::move(lista)) {}

  HRESULT STDMETHODCALLTYPE get_Count(LONG* cuenta) override {
    if (cuenta == nullptr) return E_POINTER;
    *cuenta = static_cast<LONG>(lista_.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Item(LONG indice, ITrigger** disparador) override {
    if (indice < 1 || static_cast<std::size_t>(indice) > lista_.size()) return E_INVALIDARG;
    return Dar<ITrigger>(new ObjetoDisparador(lista_[static_cast<std::size_t>(indice) - 1]),
                         disparador);
  }

 private:
  std::vector<Disparador> lista_;
};

class ObjetoPrincipal final : public SinModeloPrincipal<> {
 public:
  explicit ObjetoPrincipal(Principal datos) : datos_(std::move(datos)) {}

  HRESULT STDMETHODCALLTYPE get_Id(BSTR* id) override { return DarTexto(datos_.id, id); }
  HRESULT STDMETHODCALLTYPE get_UserId(BSTR* usuario) override {
    return DarTexto(datos_.usuario, usuario);
  }
  HRESULT STDMETHODCALLTYPE get_GroupId(BSTR* grupo) override {
    return DarTexto(datos_.grupo, grupo);
  }
  HRESULT STDMETHODCALLTYPE get_LogonType(TASK_LOGON_TYPE* tipo) override {
    if (tipo == nullptr) return E_POINTER;
    *tipo = datos_.tipoSesion;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_RunLevel(TASK_RUNLEVEL_TYPE* nivel) override {
    if (nivel == nullptr) return E_POINTER;
    *nivel = datos_.nivel;
    return S_OK;
  }

 private:
  Principal datos_;
};

class ObjetoAjustes final : public SinModeloTaskSettings<> {
 public:
  explicit ObjetoAjustes(Ajustes datos) : datos_(std::move(datos)) {}

  HRESULT STDMETHODCALLTYPE get_MultipleInstances(TASK_INSTANCES_POLICY* politica) override {
    if (politica == nullptr) return E_POINTER;
    *politica = datos_.instancias;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_StopIfGoingOnBatteries(VARIANT_BOOL* valor) override {
    return DarBooleano(datos_.pararConBateria, valor);
  }
  HRESULT STDMETHODCALLTYPE get_DisallowStartIfOnBatteries(VARIANT_BOOL* valor) override {
    return DarBooleano(datos_.noIniciarConBateria, valor);
  }
  HRESULT STDMETHODCALLTYPE get_ExecutionTimeLimit(BSTR* limite) override {
    return DarTexto(datos_.limite, limite);
  }
  HRESULT STDMETHODCALLTYPE get_Enabled(VARIANT_BOOL* valor) override {
    return DarBooleano(datos_.habilitada, valor);
  }
  HRESULT STDMETHODCALLTYPE get_Hidden(VARIANT_BOOL* valor) override {
    return DarBooleano(datos_.oculta, valor);
  }

 private:
  Ajustes datos_;
};

class DefinicionTarea final : public SinModeloTaskDefinition<> {
 public:
  explicit DefinicionTarea(Definicion datos) : datos_(std::move(datos)) {}

  HRESULT STDMETHODCALLTYPE get_Triggers(ITriggerCollection** disparadores) override {
    return Dar<ITriggerCollection>(new Disparadores(datos_.disparadores), disparadores);
  }
  HRESULT STDMETHODCALLTYPE get_Settings(ITaskSettings** ajustes) override {
    return Dar<ITaskSettings>(new ObjetoAjustes(datos_.ajustes), ajustes);
  }
  HRESULT STDMETHODCALLTYPE get_Principal(IPrincipal** principal) override {
    return Dar<IPrincipal>(new ObjetoPrincipal(datos_.principal), principal);
  }
  HRESULT STDMETHODCALLTYPE get_Actions(IActionCollection** acciones) override {
    FALLO_PEDIDO(L"ITaskDefinition::get_Actions");
    return Dar<IActionCollection>(new Acciones(datos_.acciones), acciones);
  }
  HRESULT STDMETHODCALLTYPE get_XmlText(BSTR* xml) override { return DarTexto(datos_.xml, xml); }

 private:
  Definicion datos_;
};

class TareaRegistrada final : public SinModeloRegisteredTask<> {
 public:
  TareaRegistrada(std::wstring ruta, Definicion definicion)
      : ruta_(std::move(ruta)), definicion_(std::move(definicion)) {}

  HRESULT STDMETHODCALLTYPE get_Name(BSTR* nombre) override {
    FALLO_PEDIDO(L"IRegisteredTask::get_Name");
    return DarTexto(NombreDe(ruta_), nombre);
  }
  HRESULT STDMETHODCALLTYPE get_Path(BSTR* ruta) override { return DarTexto(ruta_, ruta); }
  HRESULT STDMETHODCALLTYPE get_State(TASK_STATE* estado) override {
    if (estado == nullptr) return E_POINTER;
    *estado = definicion_.ajustes.habilitada ? TASK_STATE_READY : TASK_STATE_DISABLED;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Enabled(VARIANT_BOOL* habilitada) override {
    FALLO_PEDIDO(L"IRegisteredTask::get_Enabled");
    return DarBooleano(definicion_.ajustes.habilitada, habilitada);
  }
  HRESULT STDMETHODCALLTYPE put_Enabled(VARIANT_BOOL habilitada) override {
    FALLO_PEDIDO(L"IRegisteredTask::put_Enabled");
    std::wstring xml = definicion_.xml;
    HRESULT resultado = PonerTexto(xml, {L"Settings", L"Enabled"},
                                   habilitada != VARIANT_FALSE ? L"true" : L"false");
    if (SUCCEEDED(resultado)) resultado = GuardarTarea(ruta_, xml);
    if (SUCCEEDED(resultado)) resultado = LeerDefinicion(xml, definicion_);
    return resultado;
  }
  // Starts the task's programs now, as Task Scheduler would; no running instance is tracked.
  HRESULT STDMETHODCALLTYPE Run(VARIANT, IRunningTask** instancia) override {
    FALLO_PEDIDO(L"IRegisteredTask::Run");
    if (instancia != nullptr) *instancia = nullptr;
    if (!definicion_.ajustes.habilitada) return kTareaDeshabilitada;
    for (const Accion& accion : definicion_.acciones) {
      if (accion.tipo != TASK_ACTION_EXEC) continue;
      std::wstring linea = L"\"" + accion.ruta + L"\"";
      if (!accion.argumentos.empty()) linea += L" " + accion.argumentos;
      STARTUPINFOW inicio{};
      inicio.cb = sizeof inicio;
      PROCESS_INFORMATION proceso{};
      if (!tavelora::sustitutos::CrearProcesoReintentando(
              accion.ruta.c_str(), linea.data(), FALSE, DETACHED_PROCESS, nullptr,
              accion.carpeta.empty() ? nullptr : accion.carpeta.c_str(), &inicio, &proceso))
        return HRESULT_FROM_WIN32(GetLastError());
      CloseHandle(proceso.hThread);
      CloseHandle(proceso.hProcess);
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Stop(LONG) override {
    FALLO_PEDIDO(L"IRegisteredTask::Stop");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Definition(ITaskDefinition** definicion) override {
    FALLO_PEDIDO(L"IRegisteredTask::get_Definition");
    return Dar<ITaskDefinition>(new DefinicionTarea(definicion_), definicion);
  }
  HRESULT STDMETHODCALLTYPE get_Xml(BSTR* xml) override { return DarTexto(definicion_.xml, xml); }

 private:
  std::wstring ruta_;
  Definicion definicion_;
};

class TareasRegistradas final : public SinModeloRegisteredTaskCollection<> {
 public:
  explicit TareasRegistradas(std::vector<std::pair<std::wstring, Definicion>> tareas)
      : tareas_(std::move(tareas)) {}

  HRESULT STDMETHODCALLTYPE get_Count(LONG* cuenta) override {
    FALLO_PEDIDO(L"IRegisteredTaskCollection::get_Count");
    if (cuenta == nullptr) return E_POINTER;
    *cuenta = static_cast<LONG>(tareas_.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Item(VARIANT indice, IRegisteredTask** tarea) override {
    FALLO_PEDIDO(L"IRegisteredTaskCollection::get_Item");
    VARIANT numero;
    VariantInit(&numero);
    if (FAILED(VariantChangeType(&numero, &indice, 0, VT_I4))) return E_INVALIDARG;
    if (numero.lVal < 1 || static_cast<std::size_t>(numero.lVal) > tareas_.size())
      return E_INVALIDARG;
    const auto& [ruta, definicion] = tareas_[static_cast<std::size_t>(numero.lVal) - 1];
    return Dar<IRegisteredTask>(new TareaRegistrada(ruta, definicion), tarea);
  }

 private:
  std::vector<std::pair<std::wstring, Definicion>> tareas_;
};

class Carpeta final : public SinModeloTaskFolder<> {
 public:
  explicit Carpeta(std::wstring ruta) : ruta_(std::move(ruta)) {}

  HRESULT STDMETHODCALLTYPE get_Name(BSTR* nombre) override {
    return DarTexto(ruta_ == L"\\" ? L"\\" : NombreDe(ruta_), nombre);
  }
  HRESULT STDMETHODCALLTYPE get_Path(BSTR* ruta) override { return DarTexto(ruta_, ruta); }

  HRESULT STDMETHODCALLTYPE GetFolder(BSTR ruta, ITaskFolder** carpeta) override {
    FALLO_PEDIDO(L"ITaskFolder::GetFolder");
    return AbrirCarpeta(ruta_, TextoDe(ruta), carpeta);
  }

  HRESULT STDMETHODCALLTYPE CreateFolder(BSTR ruta, VARIANT, ITaskFolder** carpeta) override {
    FALLO_PEDIDO(L"ITaskFolder::CreateFolder");
    const auto nueva = ResolverRuta(ruta_, TextoDe(ruta));
    if (!nueva || *nueva == L"\\") return E_INVALIDARG;
    if (EsCarpeta(*nueva) || EsTarea(*nueva)) return kYaExiste;
    if (const HRESULT resultado = CrearCarpeta(*nueva); FAILED(resultado)) return resultado;
    return Dar<ITaskFolder>(new Carpeta(*nueva), carpeta);
  }

  HRESULT STDMETHODCALLTYPE DeleteFolder(BSTR ruta, LONG) override {
    FALLO_PEDIDO(L"ITaskFolder::DeleteFolder");
    const auto carpeta = ResolverRuta(ruta_, TextoDe(ruta));
    if (!carpeta || *carpeta == L"\\") return E_INVALIDARG;
    if (!EsCarpeta(*carpeta)) return NoEncontrada(*carpeta);
    if (!RemoveDirectoryW(ArchivoDe(*carpeta).c_str())) return HRESULT_FROM_WIN32(GetLastError());
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE GetTask(BSTR ruta, IRegisteredTask** tarea) override {
    FALLO_PEDIDO(L"ITaskFolder::GetTask");
    const auto completa = ResolverRuta(ruta_, TextoDe(ruta));
    if (!completa || *completa == L"\\") return E_INVALIDARG;
    if (!EsTarea(*completa)) return NoEncontrada(*completa);
    Definicion definicion;
    if (const HRESULT resultado = CargarTarea(*completa, definicion); FAILED(resultado))
      return resultado;
    return Dar<IRegisteredTask>(new TareaRegistrada(*completa, std::move(definicion)), tarea);
  }

  HRESULT STDMETHODCALLTYPE GetTasks(LONG opciones, IRegisteredTaskCollection** tareas) override {
    FALLO_PEDIDO(L"ITaskFolder::GetTasks");
    if (!EsCarpeta(ruta_)) return NoEncontrada(ruta_);
    std::vector<std::pair<std::wstring, Definicion>> lista;
    for (const std::wstring& nombre : TareasDe(ruta_)) {
      const std::wstring completa = ruta_ == L"\\" ? L"\\" + nombre : ruta_ + L"\\" + nombre;
      Definicion definicion;
      if (FAILED(CargarTarea(completa, definicion))) continue;
      if (definicion.ajustes.oculta && (opciones & TASK_ENUM_HIDDEN) == 0) continue;
      lista.emplace_back(completa, std::move(definicion));
    }
    return Dar<IRegisteredTaskCollection>(new TareasRegistradas(std::move(lista)), tareas);
  }

  HRESULT STDMETHODCALLTYPE DeleteTask(BSTR nombre, LONG) override {
    FALLO_PEDIDO(L"ITaskFolder::DeleteTask");
    const auto completa = ResolverRuta(ruta_, TextoDe(nombre));
    if (!completa || *completa == L"\\") return E_INVALIDARG;
    if (!EsTarea(*completa)) return NoEncontrada(*completa);
    if (!DeleteFileW(ArchivoDe(*completa).c_str())) return HRESULT_FROM_WIN32(GetLastError());
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE RegisterTask(BSTR ruta, BSTR xml, LONG opciones, VARIANT usuario,
                                         VARIANT, TASK_LOGON_TYPE tipoSesion, VARIANT,
                                         IRegisteredTask** tarea) override {
    FALLO_PEDIDO(L"ITaskFolder::RegisterTask");
    if (tarea != nullptr) *tarea = nullptr;
    const auto completa = ResolverRuta(ruta_, TextoDe(ruta));
    if (!completa || *completa == L"\\") return E_INVALIDARG;
    std::wstring texto = TextoDe(xml);
    Definicion definicion;
    if (const HRESULT resultado = LeerDefinicion(texto, definicion); FAILED(resultado))
      return resultado;
    // The account and logon type given to the call replace those of the definition.
    const std::wstring cuenta = TextoDe(usuario);
    if (!cuenta.empty() &&
        FAILED(PonerTexto(texto, {L"Principals", L"Principal", L"UserId"}, cuenta)))
      return kXmlMalFormado;
    static const wchar_t* const kTiposSesion[] = {L"",
                                                  L"Password",
                                                  L"S4U",
                                                  L"InteractiveToken",
                                                  L"Group",
                                                  L"ServiceAccount",
                                                  L"InteractiveTokenOrPassword"};
    if (tipoSesion > TASK_LOGON_NONE && tipoSesion <= TASK_LOGON_INTERACTIVE_TOKEN_OR_PASSWORD &&
        definicion.principal.tipoSesion != tipoSesion &&
        FAILED(PonerTexto(texto, {L"Principals", L"Principal", L"LogonType"},
                          kTiposSesion[tipoSesion])))
      return kXmlMalFormado;
    if (FAILED(LeerDefinicion(texto, definicion))) return kXmlMalFormado;
    if ((opciones & kValidarSolo) != 0) return S_OK;

    const bool existe = EsTarea(*completa);
    if (existe && (opciones & kActualizar) == 0) return kYaExiste;
    if (!existe && (opciones & kCrear) == 0) return NoEncontrada(*completa);
    if (EsCarpeta(*completa)) return kYaExiste;
    if (const HRESULT resultado = CrearCarpeta(CarpetaDe(*completa)); FAILED(resultado))
      return resultado;
    if (const HRESULT resultado = GuardarTarea(*completa, texto); FAILED(resultado))
      return resultado;
    if (tarea == nullptr) return S_OK;
    return Dar<IRegisteredTask>(new TareaRegistrada(*completa, std::move(definicion)), tarea);
  }

  static HRESULT AbrirCarpeta(const std::wstring& base, const std::wstring& ruta,
                              ITaskFolder** carpeta) {
    const auto completa = ResolverRuta(base, ruta);
    if (!completa) return E_INVALIDARG;
    if (*completa == L"\\") {
      // The root always exists, as on Windows.
      if (const HRESULT resultado = CrearCarpeta(L"\\"); FAILED(resultado)) return resultado;
    } else if (!EsCarpeta(*completa)) {
      return kNoEncontrado;
    }
    return Dar<ITaskFolder>(new Carpeta(*completa), carpeta);
  }

 private:
  std::wstring ruta_;
};

class Servicio final : public SinModeloTaskService<> {
 public:
  HRESULT STDMETHODCALLTYPE Connect(VARIANT, VARIANT, VARIANT, VARIANT) override {
    FALLO_PEDIDO(L"ITaskService::Connect");
    conectado_ = true;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Connected(VARIANT_BOOL* conectado) override {
    return DarBooleano(conectado_, conectado);
  }
  HRESULT STDMETHODCALLTYPE get_HighestVersion(DWORD* version) override {
    if (version == nullptr) return E_POINTER;
    *version = 0x00010006;  // 1.6, as Windows 10 reports
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetFolder(BSTR ruta, ITaskFolder** carpeta) override {
    FALLO_PEDIDO(L"ITaskService::GetFolder");
    if (!conectado_) return kSinConectar;
    return Carpeta::AbrirCarpeta(L"\\", TextoDe(ruta), carpeta);
  }

 private:
  bool conectado_ = false;
};

class Fabrica final : public IClassFactory {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** salida) override {
    if (salida == nullptr) return E_POINTER;
    *salida = nullptr;
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IClassFactory))
      return E_NOINTERFACE;
    *salida = static_cast<IClassFactory*>(this);
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* exterior, REFIID riid,
                                           void** salida) override {
    if (salida == nullptr) return E_POINTER;
    *salida = nullptr;
    FALLO_PEDIDO(L"IClassFactory::CreateInstance");
    if (exterior != nullptr) return CLASS_E_NOAGGREGATION;
    Servicio* servicio = new Servicio();
    const HRESULT resultado = servicio->QueryInterface(riid, salida);
    servicio->Release();
    return resultado;
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

Fabrica fabrica;

constexpr CLSID kClaseTaskScheduler = {
    0x0f87369f, 0xa4e5, 0x4cfc, {0xbd, 0x3e, 0x73, 0xe6, 0x15, 0x45, 0x72, 0xdd}};

}  // namespace

}  // namespace tavelora::sustitutos

extern "C" HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID clase, REFIID riid, void** salida) {
  if (salida == nullptr) return E_POINTER;
  *salida = nullptr;
  if (!IsEqualCLSID(clase, tavelora::sustitutos::kClaseTaskScheduler))
    return CLASS_E_CLASSNOTAVAILABLE;
  return tavelora::sustitutos::fabrica.QueryInterface(riid, salida);
}

extern "C" HRESULT STDAPICALLTYPE DllCanUnloadNow() {
  return tavelora::sustitutos::objetosVivos == 0 ? S_OK : S_FALSE;
}
