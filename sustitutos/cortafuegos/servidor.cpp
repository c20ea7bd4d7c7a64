// In-process COM server of the firewall policy (NetFwPolicy2) and its rule objects (NetFwRule)
// for the test prefix, where Wine's own are stubs. Rules live where Windows keeps them (see
// reglas_guardadas.h), so they survive between processes and `wine reg query` shows them. A rule
// obtained from the collection is live: each change is written at once, as on Windows.
//
// Any call can be told to fail: TAVELORA_CORTAFUEGOS_FALLO="operation=HRESULT[@n];..." in the
// calling process, operations named after the methods ("Item", "Add", "Remove", "get_Rules",
// "put_Protocol", "get_ServiceName", ...) and "CrearPolitica" / "CrearRegla" for the creation of
// the two classes.

#include <windows.h>
#include <netfw.h>
#include <oleauto.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sustitutos/comun/fallos_pedidos.h"
#include "sustitutos/cortafuegos/reglas_guardadas.h"

namespace tavelora::sustitutos {

namespace {

constexpr wchar_t kVariableFallos[] = L"TAVELORA_CORTAFUEGOS_FALLO";
constexpr HRESULT kNoEncontrada = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);

// Reaches the rule object behind an INetFwRule handed to Add; known to this server only.
// {5A1F6E2C-3B7D-4C09-9E41-7D2B8C6A0F13}
constexpr IID kIidReglaPropia = {
    0x5a1f6e2c, 0x3b7d, 0x4c09, {0x9e, 0x41, 0x7d, 0x2b, 0x8c, 0x6a, 0x0f, 0x13}};

std::atomic<long> vivos{0};

HRESULT Fallo(std::string_view operacion) {
  return static_cast<HRESULT>(FalloPedido(kVariableFallos, operacion));
}

HRESULT DarTexto(const std::wstring& valor, BSTR* salida) {
  if (salida == nullptr) return E_POINTER;
  *salida = SysAllocStringLen(valor.data(), static_cast<UINT>(valor.size()));
  return *salida != nullptr ? S_OK : E_OUTOFMEMORY;
}

std::wstring DeBstr(BSTR valor) {
  return valor == nullptr ? std::wstring() : std::wstring(valor, SysStringLen(valor));
}

// Reference counting and the module's object count, shared by every class here.
class Contado {
 public:
  Contado() { ++vivos; }
  virtual ~Contado() { --vivos; }
  ULONG Sumar() { return ++referencias_; }
  ULONG Restar() {
    const ULONG quedan = --referencias_;
    if (quedan == 0) delete this;
    return quedan;
  }

 private:
  std::atomic<ULONG> referencias_{1};
};

#define TAVELORA_IUNKNOWN_CONTADO              \
  ULONG STDMETHODCALLTYPE AddRef() override {  \
    return Sumar();                            \
  }                                            \
  ULONG STDMETHODCALLTYPE Release() override { \
    return Restar();                           \
  }

#define TAVELORA_IDISPATCH_VACIO                                                                  \
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* cuantos) override {                            \
    if (cuantos == nullptr) return E_POINTER;                                                     \
    *cuantos = 0;                                                                                 \
    return S_OK;                                                                                  \
  }                                                                                               \
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override {                       \
    return E_NOTIMPL;                                                                             \
  }                                                                                               \
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {      \
    return E_NOTIMPL;                                                                             \
  }                                                                                               \
  HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, \
                                   UINT*) override {                                              \
    return E_NOTIMPL;                                                                             \
  }

class Regla final : public INetFwRule, public Contado {
 public:
  Regla(DatosRegla datos, std::wstring id) : datos_(std::move(datos)), id_(std::move(id)) {}

  [[nodiscard]] const DatosRegla& datos() const { return datos_; }
  void Unir(std::wstring id) { id_ = std::move(id); }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** salida) override {
    if (salida == nullptr) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IDispatch || iid == __uuidof(INetFwRule) ||
        iid == kIidReglaPropia) {
      *salida = static_cast<INetFwRule*>(this);
      AddRef();
      return S_OK;
    }
    *salida = nullptr;
    return E_NOINTERFACE;
  }
  TAVELORA_IUNKNOWN_CONTADO
  TAVELORA_IDISPATCH_VACIO

  HRESULT STDMETHODCALLTYPE get_Name(BSTR* v) override {
    return Leer("get_Name", datos_.nombre, v);
  }
  HRESULT STDMETHODCALLTYPE put_Name(BSTR v) override {
    if (SysStringLen(v) == 0) return Fallo("put_Name") ? Fallo("put_Name") : E_INVALIDARG;
    return PonerTexto("put_Name", &DatosRegla::nombre, v);
  }
  HRESULT STDMETHODCALLTYPE get_Description(BSTR* v) override {
    return Leer("get_Description", datos_.descripcion, v);
  }
  HRESULT STDMETHODCALLTYPE put_Description(BSTR v) override {
    return PonerTexto("put_Description", &DatosRegla::descripcion, v);
  }
  HRESULT STDMETHODCALLTYPE get_ApplicationName(BSTR* v) override {
    return Leer("get_ApplicationName", datos_.aplicacion, v);
  }
  HRESULT STDMETHODCALLTYPE put_ApplicationName(BSTR v) override {
    return PonerTexto("put_ApplicationName", &DatosRegla::aplicacion, v);
  }
  HRESULT STDMETHODCALLTYPE get_ServiceName(BSTR* v) override {
    return Leer("get_ServiceName", datos_.servicio, v);
  }
  HRESULT STDMETHODCALLTYPE put_ServiceName(BSTR v) override {
    return PonerTexto("put_ServiceName", &DatosRegla::servicio, v);
  }
  HRESULT STDMETHODCALLTYPE get_Protocol(LONG* v) override {
    return LeerValor("get_Protocol", datos_.protocolo, v);
  }
  HRESULT STDMETHODCALLTYPE put_Protocol(LONG v) override {
    if (v < 0 || v > 256) return Fallo("put_Protocol") ? Fallo("put_Protocol") : E_INVALIDARG;
    return Cambiar("put_Protocol", [v](DatosRegla& d) { d.protocolo = v; });
  }
  HRESULT STDMETHODCALLTYPE get_LocalPorts(BSTR* v) override {
    return Leer("get_LocalPorts", datos_.puertosLocales, v);
  }
  HRESULT STDMETHODCALLTYPE put_LocalPorts(BSTR v) override {
    return PonerTexto("put_LocalPorts", &DatosRegla::puertosLocales, v);
  }
  HRESULT STDMETHODCALLTYPE get_RemotePorts(BSTR* v) override {
    return Leer("get_RemotePorts", datos_.puertosRemotos, v);
  }
  HRESULT STDMETHODCALLTYPE put_RemotePorts(BSTR v) override {
    return PonerTexto("put_RemotePorts", &DatosRegla::puertosRemotos, v);
  }
  HRESULT STDMETHODCALLTYPE get_LocalAddresses(BSTR* v) override {
    return Leer("get_LocalAddresses", datos_.direccionesLocales, v);
  }
  HRESULT STDMETHODCALLTYPE put_LocalAddresses(BSTR v) override {
    return PonerTexto("put_LocalAddresses", &DatosRegla::direccionesLocales, v);
  }
  HRESULT STDMETHODCALLTYPE get_RemoteAddresses(BSTR* v) override {
    return Leer("get_RemoteAddresses", datos_.direccionesRemotas, v);
  }
  HRESULT STDMETHODCALLTYPE put_RemoteAddresses(BSTR v) override {
    return PonerTexto("put_RemoteAddresses", &DatosRegla::direccionesRemotas, v);
  }
  HRESULT STDMETHODCALLTYPE get_IcmpTypesAndCodes(BSTR* v) override {
    return Leer("get_IcmpTypesAndCodes", datos_.icmp, v);
  }
  HRESULT STDMETHODCALLTYPE put_IcmpTypesAndCodes(BSTR v) override {
    return PonerTexto("put_IcmpTypesAndCodes", &DatosRegla::icmp, v);
  }
  HRESULT STDMETHODCALLTYPE get_Direction(NET_FW_RULE_DIRECTION* v) override {
    return LeerValor("get_Direction", datos_.direccion, v);
  }
  HRESULT STDMETHODCALLTYPE put_Direction(NET_FW_RULE_DIRECTION v) override {
    if (v != NET_FW_RULE_DIR_IN && v != NET_FW_RULE_DIR_OUT)
      return Fallo("put_Direction") ? Fallo("put_Direction") : E_INVALIDARG;
    return Cambiar("put_Direction", [v](DatosRegla& d) { d.direccion = v; });
  }
  // Named interfaces are not kept: a rule here always applies to every interface.
  HRESULT STDMETHODCALLTYPE get_Interfaces(VARIANT* v) override {
    if (const HRESULT fallo = Fallo("get_Interfaces")) return fallo;
    if (v == nullptr) return E_POINTER;
    VariantInit(v);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Interfaces(VARIANT v) override {
    if (const HRESULT fallo = Fallo("put_Interfaces")) return fallo;
    return V_VT(&v) == VT_EMPTY ? S_OK : E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_InterfaceTypes(BSTR* v) override {
    return Leer("get_InterfaceTypes", datos_.tiposInterfaz, v);
  }
  HRESULT STDMETHODCALLTYPE put_InterfaceTypes(BSTR v) override {
    return PonerTexto("put_InterfaceTypes", &DatosRegla::tiposInterfaz, v);
  }
  HRESULT STDMETHODCALLTYPE get_Enabled(VARIANT_BOOL* v) override {
    return LeerValor("get_Enabled", datos_.activa ? VARIANT_TRUE : VARIANT_FALSE, v);
  }
  HRESULT STDMETHODCALLTYPE put_Enabled(VARIANT_BOOL v) override {
    return Cambiar("put_Enabled", [v](DatosRegla& d) { d.activa = v != VARIANT_FALSE; });
  }
  HRESULT STDMETHODCALLTYPE get_Grouping(BSTR* v) override {
    return Leer("get_Grouping", datos_.grupo, v);
  }
  HRESULT STDMETHODCALLTYPE put_Grouping(BSTR v) override {
    return PonerTexto("put_Grouping", &DatosRegla::grupo, v);
  }
  HRESULT STDMETHODCALLTYPE get_Profiles(LONG* v) override {
    return LeerValor("get_Profiles", datos_.perfiles, v);
  }
  HRESULT STDMETHODCALLTYPE put_Profiles(LONG v) override {
    return Cambiar("put_Profiles", [v](DatosRegla& d) { d.perfiles = v; });
  }
  HRESULT STDMETHODCALLTYPE get_EdgeTraversal(VARIANT_BOOL* v) override {
    return LeerValor("get_EdgeTraversal", datos_.cruceBorde ? VARIANT_TRUE : VARIANT_FALSE, v);
  }
  HRESULT STDMETHODCALLTYPE put_EdgeTraversal(VARIANT_BOOL v) override {
    return Cambiar("put_EdgeTraversal", [v](DatosRegla& d) { d.cruceBorde = v != VARIANT_FALSE; });
  }
  HRESULT STDMETHODCALLTYPE get_Action(NET_FW_ACTION* v) override {
    return LeerValor("get_Action", datos_.accion, v);
  }
  HRESULT STDMETHODCALLTYPE put_Action(NET_FW_ACTION v) override {
    if (v != NET_FW_ACTION_ALLOW && v != NET_FW_ACTION_BLOCK)
      return Fallo("put_Action") ? Fallo("put_Action") : E_INVALIDARG;
    return Cambiar("put_Action", [v](DatosRegla& d) { d.accion = v; });
  }

 private:
  HRESULT Leer(const char* operacion, const std::wstring& valor, BSTR* salida) const {
    if (const HRESULT fallo = Fallo(operacion)) return fallo;
    return DarTexto(valor, salida);
  }
  template <typename T, typename U>
  HRESULT LeerValor(const char* operacion, T valor, U* salida) const {
    if (const HRESULT fallo = Fallo(operacion)) return fallo;
    if (salida == nullptr) return E_POINTER;
    *salida = valor;
    return S_OK;
  }
  template <typename Cambio>
  HRESULT Cambiar(const char* operacion, Cambio cambio) {
    if (const HRESULT fallo = Fallo(operacion)) return fallo;
    DatosRegla nuevos = datos_;
    cambio(nuevos);
    if (!id_.empty()) {
      const HRESULT guardado = GuardarExistente(id_, nuevos);
      if (FAILED(guardado)) return guardado;
    }
    datos_ = std::move(nuevos);
    return S_OK;
  }
  // The stored form separates fields with "|": a value holding one could not be read back.
  HRESULT PonerTexto(const char* operacion, std::wstring DatosRegla::*campo, BSTR valor) {
    std::wstring texto = DeBstr(valor);
    if (texto.find(L'|') != std::wstring::npos)
      return Fallo(operacion) ? Fallo(operacion) : E_INVALIDARG;
    return Cambiar(operacion, [&](DatosRegla& d) { d.*campo = std::move(texto); });
  }

  DatosRegla datos_;
  std::wstring id_;  // empty until the rule is in the store
};

class Enumerador final : public IEnumVARIANT, public Contado {
 public:
  Enumerador(std::vector<ReglaGuardada> reglas, std::size_t posicion)
      : reglas_(std::move(reglas)), posicion_(posicion) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** salida) override {
    if (salida == nullptr) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IEnumVARIANT) {
      *salida = static_cast<IEnumVARIANT*>(this);
      AddRef();
      return S_OK;
    }
    *salida = nullptr;
    return E_NOINTERFACE;
  }
  TAVELORA_IUNKNOWN_CONTADO

  HRESULT STDMETHODCALLTYPE Next(ULONG cuantos, VARIANT* elementos, ULONG* dados) override {
    if (const HRESULT fallo = Fallo("Next")) return fallo;
    if (elementos == nullptr) return E_POINTER;
    ULONG i = 0;
    for (; i < cuantos && posicion_ < reglas_.size(); ++i, ++posicion_) {
      VariantInit(&elementos[i]);
      V_VT(&elementos[i]) = VT_DISPATCH;
      V_DISPATCH(&elementos[i]) = new Regla(reglas_[posicion_].datos, reglas_[posicion_].id);
    }
    if (dados != nullptr) *dados = i;
    return i == cuantos ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Skip(ULONG cuantos) override {
    posicion_ = std::min(reglas_.size(), posicion_ + cuantos);
    return posicion_ < reglas_.size() ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Reset() override {
    posicion_ = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Clone(IEnumVARIANT** copia) override {
    if (copia == nullptr) return E_POINTER;
    *copia = new Enumerador(reglas_, posicion_);
    return S_OK;
  }

 private:
  std::vector<ReglaGuardada> reglas_;
  std::size_t posicion_;
};

class Reglas final : public INetFwRules, public Contado {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** salida) override {
    if (salida == nullptr) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IDispatch || iid == __uuidof(INetFwRules)) {
      *salida = static_cast<INetFwRules*>(this);
      AddRef();
      return S_OK;
    }
    *salida = nullptr;
    return E_NOINTERFACE;
  }
  TAVELORA_IUNKNOWN_CONTADO
  TAVELORA_IDISPATCH_VACIO

  HRESULT STDMETHODCALLTYPE get_Count(LONG* cuantas) override {
    if (const HRESULT fallo = Fallo("get_Count")) return fallo;
    if (cuantas == nullptr) return E_POINTER;
    *cuantas = static_cast<LONG>(ReglasGuardadas().size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Add(INetFwRule* regla) override {
    if (const HRESULT fallo = Fallo("Add")) return fallo;
    if (regla == nullptr) return E_POINTER;
    Regla* propia = nullptr;
    if (FAILED(regla->QueryInterface(kIidReglaPropia, reinterpret_cast<void**>(&propia))))
      return E_INVALIDARG;
    HRESULT resultado = E_INVALIDARG;
    if (!propia->datos().nombre.empty()) {
      std::wstring id;
      resultado = GuardarNueva(propia->datos(), id);
      if (SUCCEEDED(resultado)) propia->Unir(std::move(id));
    }
    propia->Release();
    return resultado;
  }
  // One call removes one rule, the first of that name.
  HRESULT STDMETHODCALLTYPE Remove(BSTR nombre) override {
    if (const HRESULT fallo = Fallo("Remove")) return fallo;
    const std::wstring buscado = DeBstr(nombre);
    for (const ReglaGuardada& guardada : ReglasGuardadas())
      if (guardada.datos.nombre == buscado) return BorrarGuardada(guardada.id);
    return kNoEncontrada;
  }
  HRESULT STDMETHODCALLTYPE Item(BSTR nombre, INetFwRule** regla) override {
    if (const HRESULT fallo = Fallo("Item")) return fallo;
    if (regla == nullptr) return E_POINTER;
    *regla = nullptr;
    const std::wstring buscado = DeBstr(nombre);
    for (ReglaGuardada& guardada : ReglasGuardadas()) {
      if (guardada.datos.nombre != buscado) continue;
      *regla = new Regla(std::move(guardada.datos), std::move(guardada.id));
      return S_OK;
    }
    return kNoEncontrada;
  }
  HRESULT STDMETHODCALLTYPE get__NewEnum(IUnknown** enumerador) override {
    if (const HRESULT fallo = Fallo("get__NewEnum")) return fallo;
    if (enumerador == nullptr) return E_POINTER;
    *enumerador = static_cast<IEnumVARIANT*>(new Enumerador(ReglasGuardadas(), 0));
    return S_OK;
  }
};

class Politica final : public INetFwPolicy2, public Contado {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** salida) override {
    if (salida == nullptr) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IDispatch || iid == __uuidof(INetFwPolicy2)) {
      *salida = static_cast<INetFwPolicy2*>(this);
      AddRef();
      return S_OK;
    }
    *salida = nullptr;
    return E_NOINTERFACE;
  }
  TAVELORA_IUNKNOWN_CONTADO
  TAVELORA_IDISPATCH_VACIO

  HRESULT STDMETHODCALLTYPE get_Rules(INetFwRules** reglas) override {
    if (const HRESULT fallo = Fallo("get_Rules")) return fallo;
    if (reglas == nullptr) return E_POINTER;
    *reglas = new Reglas();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CurrentProfileTypes(LONG* perfiles) override {
    if (perfiles == nullptr) return E_POINTER;
    *perfiles = NET_FW_PROFILE2_PRIVATE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_FirewallEnabled(NET_FW_PROFILE_TYPE2,
                                                VARIANT_BOOL* activo) override {
    if (activo == nullptr) return E_POINTER;
    *activo = VARIANT_TRUE;
    return S_OK;
  }
  // The rest of the policy is not kept by this stand-in.
  HRESULT STDMETHODCALLTYPE put_FirewallEnabled(NET_FW_PROFILE_TYPE2, VARIANT_BOOL) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_ExcludedInterfaces(NET_FW_PROFILE_TYPE2, VARIANT*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE put_ExcludedInterfaces(NET_FW_PROFILE_TYPE2, VARIANT) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_BlockAllInboundTraffic(NET_FW_PROFILE_TYPE2,
                                                       VARIANT_BOOL*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE put_BlockAllInboundTraffic(NET_FW_PROFILE_TYPE2,
                                                       VARIANT_BOOL) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_NotificationsDisabled(NET_FW_PROFILE_TYPE2,
                                                      VARIANT_BOOL*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE put_NotificationsDisabled(NET_FW_PROFILE_TYPE2, VARIANT_BOOL) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE
  get_UnicastResponsesToMulticastBroadcastDisabled(NET_FW_PROFILE_TYPE2, VARIANT_BOOL*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE
  put_UnicastResponsesToMulticastBroadcastDisabled(NET_FW_PROFILE_TYPE2, VARIANT_BOOL) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_ServiceRestriction(INetFwServiceRestriction**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE EnableRuleGroup(LONG, BSTR, VARIANT_BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE IsRuleGroupEnabled(LONG, BSTR, VARIANT_BOOL*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE RestoreLocalFirewallDefaults() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_DefaultInboundAction(NET_FW_PROFILE_TYPE2,
                                                     NET_FW_ACTION*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE put_DefaultInboundAction(NET_FW_PROFILE_TYPE2, NET_FW_ACTION) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_DefaultOutboundAction(NET_FW_PROFILE_TYPE2,
                                                      NET_FW_ACTION*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE put_DefaultOutboundAction(NET_FW_PROFILE_TYPE2,
                                                      NET_FW_ACTION) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_IsRuleGroupCurrentlyEnabled(BSTR, VARIANT_BOOL*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_LocalPolicyModifyState(NET_FW_MODIFY_STATE*) override {
    return E_NOTIMPL;
  }
};

class Fabrica final : public IClassFactory, public Contado {
 public:
  explicit Fabrica(bool politica) : politica_(politica) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** salida) override {
    if (salida == nullptr) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IClassFactory) {
      *salida = static_cast<IClassFactory*>(this);
      AddRef();
      return S_OK;
    }
    *salida = nullptr;
    return E_NOINTERFACE;
  }
  TAVELORA_IUNKNOWN_CONTADO

  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* exterior, REFIID iid, void** salida) override {
    if (salida == nullptr) return E_POINTER;
    *salida = nullptr;
    if (exterior != nullptr) return CLASS_E_NOAGGREGATION;
    if (const HRESULT fallo = Fallo(politica_ ? "CrearPolitica" : "CrearRegla")) return fallo;
    IUnknown* objeto = politica_
                           ? static_cast<IUnknown*>(static_cast<INetFwPolicy2*>(new Politica()))
                           : static_cast<IUnknown*>(
                                 static_cast<INetFwRule*>(new Regla(DatosRegla{}, std::wstring())));
    const HRESULT resultado = objeto->QueryInterface(iid, salida);
    objeto->Release();
    return resultado;
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL bloquear) override {
    vivos += bloquear ? 1 : -1;
    return S_OK;
  }

 private:
  bool politica_;
};

}  // namespace

}  // namespace tavelora::sustitutos

extern "C" HRESULT STDMETHODCALLTYPE DllGetClassObject(REFCLSID clase, REFIID iid, void** salida) {
  using tavelora::sustitutos::Fabrica;
  if (salida == nullptr) return E_POINTER;
  *salida = nullptr;
  const bool politica = clase == __uuidof(NetFwPolicy2);
  if (!politica && clase != __uuidof(NetFwRule)) return CLASS_E_CLASSNOTAVAILABLE;
  auto* fabrica = new Fabrica(politica);
  const HRESULT resultado = fabrica->QueryInterface(iid, salida);
  fabrica->Release();
  return resultado;
}

extern "C" HRESULT STDMETHODCALLTYPE DllCanUnloadNow() {
  return tavelora::sustitutos::vivos == 0 ? S_OK : S_FALSE;
}
