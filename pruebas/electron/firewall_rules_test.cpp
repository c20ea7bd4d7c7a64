// The Electron edition's firewall rules against an in-process double of the firewall's COM
// interfaces (Wine's firewall keeps no rules): the double answers the policy object that the
// code under test creates, lists the rules it is given and records every removal by name.

#include <gtest/gtest.h>

#include <windows.h>
#include <netfw.h>
#include <oleauto.h>

#include <atomic>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "electron/firewall_rules.h"
#include "pruebas/apoyo/intercepcion.h"

namespace tavelora {
namespace {

template <typename I>
class Objeto : public I {
 public:
  Objeto() = default;
  virtual ~Objeto() = default;
  Objeto(const Objeto&) = delete;
  Objeto& operator=(const Objeto&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** salida) override {
    if (salida == nullptr) return E_POINTER;
    *salida = nullptr;
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IDispatch) &&
        !IsEqualIID(riid, __uuidof(I)))
      return E_NOINTERFACE;
    *salida = static_cast<I*>(this);
    this->AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++referencias_); }
  ULONG STDMETHODCALLTYPE Release() override {
    const long quedan = --referencias_;
    if (quedan == 0) delete this;
    return static_cast<ULONG>(quedan);
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                                   UINT*) override {
    return E_NOTIMPL;
  }

 private:
  std::atomic<long> referencias_{1};
};

// Every method the double does not model answers E_NOTIMPL.
class SinModeloRegla : public Objeto<INetFwRule> {
 public:
  HRESULT STDMETHODCALLTYPE get_Name(BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_Name(BSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Description(BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_Description(BSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_ApplicationName(BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_ApplicationName(BSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_ServiceName(BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_ServiceName(BSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Protocol(LONG*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_Protocol(LONG) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_LocalPorts(BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_LocalPorts(BSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_RemotePorts(BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_RemotePorts(BSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_LocalAddresses(BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_LocalAddresses(BSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_RemoteAddresses(BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_RemoteAddresses(BSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_IcmpTypesAndCodes(BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_IcmpTypesAndCodes(BSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Direction(NET_FW_RULE_DIRECTION*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_Direction(NET_FW_RULE_DIRECTION) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Interfaces(VARIANT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_Interfaces(VARIANT) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_InterfaceTypes(BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_InterfaceTypes(BSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Enabled(VARIANT_BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_Enabled(VARIANT_BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Grouping(BSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_Grouping(BSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Profiles(LONG*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_Profiles(LONG) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_EdgeTraversal(VARIANT_BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_EdgeTraversal(VARIANT_BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Action(NET_FW_ACTION*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_Action(NET_FW_ACTION) override { return E_NOTIMPL; }
};

class SinModeloReglas : public Objeto<INetFwRules> {
 public:
  HRESULT STDMETHODCALLTYPE get_Count(LONG*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Add(INetFwRule*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Remove(BSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Item(BSTR, INetFwRule**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get__NewEnum(IUnknown**) override { return E_NOTIMPL; }
};

class SinModeloPolitica : public Objeto<INetFwPolicy2> {
 public:
  using Perfil = NET_FW_PROFILE_TYPE2;
  HRESULT STDMETHODCALLTYPE get_CurrentProfileTypes(LONG*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_FirewallEnabled(Perfil, VARIANT_BOOL*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE put_FirewallEnabled(Perfil, VARIANT_BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_ExcludedInterfaces(Perfil, VARIANT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_ExcludedInterfaces(Perfil, VARIANT) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_BlockAllInboundTraffic(Perfil, VARIANT_BOOL*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE put_BlockAllInboundTraffic(Perfil, VARIANT_BOOL) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_NotificationsDisabled(Perfil, VARIANT_BOOL*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE put_NotificationsDisabled(Perfil, VARIANT_BOOL) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE
  get_UnicastResponsesToMulticastBroadcastDisabled(Perfil, VARIANT_BOOL*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE
  put_UnicastResponsesToMulticastBroadcastDisabled(Perfil, VARIANT_BOOL) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_Rules(INetFwRules**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_ServiceRestriction(INetFwServiceRestriction**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE EnableRuleGroup(LONG, BSTR, VARIANT_BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE IsRuleGroupEnabled(LONG, BSTR, VARIANT_BOOL*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE RestoreLocalFirewallDefaults() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_DefaultInboundAction(Perfil, NET_FW_ACTION*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE put_DefaultInboundAction(Perfil, NET_FW_ACTION) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_DefaultOutboundAction(Perfil, NET_FW_ACTION*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE put_DefaultOutboundAction(Perfil, NET_FW_ACTION) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_IsRuleGroupCurrentlyEnabled(BSTR, VARIANT_BOOL*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_LocalPolicyModifyState(NET_FW_MODIFY_STATE*) override {
    return E_NOTIMPL;
  }
};

// What the double's firewall holds and how it misbehaves.
struct Regla {
  std::optional<std::wstring> nombre;
  std::optional<std::wstring> programa;
};
struct Cortafuegos {
  std::vector<Regla> reglas;
  std::vector<std::wstring> quitadas;  // every Remove call, successful or not
  std::set<std::wstring> noSeQuitan;
  bool sinPolitica = false;
  bool sinReglas = false;
  bool sinEnumerar = false;
};
Cortafuegos cortafuegos;

HRESULT DarTexto(const std::optional<std::wstring>& texto, BSTR* salida) {
  *salida = texto ? SysAllocStringLen(texto->data(), static_cast<UINT>(texto->size())) : nullptr;
  return S_OK;
}

class ReglaDoble final : public SinModeloRegla {
 public:
  explicit ReglaDoble(Regla regla) : regla_(std::move(regla)) {}
  HRESULT STDMETHODCALLTYPE get_Name(BSTR* salida) override {
    return DarTexto(regla_.nombre, salida);
  }
  HRESULT STDMETHODCALLTYPE get_ApplicationName(BSTR* salida) override {
    return DarTexto(regla_.programa, salida);
  }

 private:
  Regla regla_;
};

// Lists the rules, with one item that is no rule object first, as a collection may hold.
class Enumerador final : public IEnumVARIANT {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** salida) override {
    *salida = nullptr;
    if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IEnumVARIANT))
      return E_NOINTERFACE;
    *salida = static_cast<IEnumVARIANT*>(this);
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++referencias_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG quedan = --referencias_;
    if (quedan == 0) delete this;
    return quedan;
  }
  HRESULT STDMETHODCALLTYPE Next(ULONG cuantos, VARIANT* salida, ULONG* dados) override {
    if (cuantos != 1) return E_INVALIDARG;
    *dados = 0;
    if (posicion_ > cortafuegos.reglas.size()) return S_FALSE;
    VariantInit(salida);
    if (posicion_ == 0) {
      salida->vt = VT_I4;
      salida->lVal = 7;
    } else {
      salida->vt = VT_DISPATCH;
      salida->pdispVal = new ReglaDoble(cortafuegos.reglas[posicion_ - 1]);
    }
    ++posicion_;
    *dados = 1;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Skip(ULONG) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Reset() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Clone(IEnumVARIANT**) override { return E_NOTIMPL; }

 private:
  ULONG referencias_ = 1;
  std::size_t posicion_ = 0;
};

class ReglasDobles final : public SinModeloReglas {
 public:
  HRESULT STDMETHODCALLTYPE get__NewEnum(IUnknown** salida) override {
    if (cortafuegos.sinEnumerar) return E_NOTIMPL;
    *salida = new Enumerador();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Remove(BSTR nombre) override {
    const std::wstring texto(nombre, SysStringLen(nombre));
    cortafuegos.quitadas.push_back(texto);
    if (cortafuegos.noSeQuitan.contains(texto)) return E_ACCESSDENIED;
    return S_OK;
  }
};

class PoliticaDoble final : public SinModeloPolitica {
 public:
  HRESULT STDMETHODCALLTYPE get_Rules(INetFwRules** salida) override {
    if (cortafuegos.sinReglas) return HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE);
    *salida = new ReglasDobles();
    return S_OK;
  }
};

constexpr CLSID kPolitica = {
    0xe2b3c97f, 0x6ae1, 0x41ac, {0x81, 0x7a, 0xf6, 0xf9, 0x21, 0x66, 0xd7, 0xdd}};

class ReglasElectron : public ::testing::Test {
 protected:
  ReglasElectron() { cortafuegos = {}; }

  std::uint32_t Quitar() {
    lineas_.clear();
    return RemoveElectronFirewallRules(carpeta_,
                                       [this](const std::string& l) { lineas_.push_back(l); });
  }

  const std::wstring carpeta_ = L"C:\\Program Files\\Tavelora";
  std::vector<std::string> lineas_;
  pruebas::Intercepta<decltype(CoCreateInstance)> crear_{
      "CoCreateInstance",
      [](REFCLSID clase, LPUNKNOWN, DWORD contexto, REFIID riid, LPVOID* salida) -> HRESULT {
        *salida = nullptr;
        if (!IsEqualCLSID(clase, kPolitica) || contexto != CLSCTX_INPROC_SERVER)
          return REGDB_E_CLASSNOTREG;
        if (cortafuegos.sinPolitica) return HRESULT_FROM_WIN32(ERROR_SERVICE_DISABLED);
        auto* politica = new PoliticaDoble();
        const HRESULT resultado = politica->QueryInterface(riid, salida);
        politica->Release();
        return resultado;
      }};
};

TEST_F(ReglasElectron, RemovesItsRulesByNameAndLeavesSharedNames) {
  const std::wstring programa = L"C:\\Program Files\\Tavelora\\Tavelora.exe";
  cortafuegos.reglas = {
      {L"Tavelora", programa},  // one per protocol
      {L"Tavelora", L"%ProgramFiles%\\Tavelora\\Tavelora.exe"},
      {L"Tavelora (cuenta)", L"C:\\Users\\luis\\AppData\\Local\\Tavelora\\Tavelora.exe"},
      {L"Compartida", programa},
      {L"Compartida", L"C:\\Program Files\\Tavelora Copias\\copias.exe"},
      {L"Puerto", programa},
      {L"Puerto", std::nullopt},  // a port rule of another program
      {L"Ajena", L"C:\\Program Files\\Tavelora Copias\\copias.exe"},
      {L"Tavelora nativo (copia protegida) (TCP)",
       L"C:\\Program Files\\TaveloraNativo\\agente\\TaveloraAgente.exe"},
      {std::nullopt, programa},  // without a name: skipped
      {L"", programa},
  };
  EXPECT_EQ(Quitar(), 3u);
  EXPECT_EQ(cortafuegos.quitadas,
            (std::vector<std::wstring>{L"Tavelora", L"Tavelora", L"Tavelora (cuenta)"}));
  EXPECT_EQ(lineas_, (std::vector<std::string>{
                         "electron: regla «Compartida» compartida con otro programa: no se toca",
                         "electron: regla «Puerto» compartida con otro programa: no se toca"}));
}

TEST_F(ReglasElectron, NoElectronRulesNothingToSay) {
  cortafuegos.reglas = {{L"Ajena", L"C:\\Otro\\x.exe"}, {L"Puerto", std::nullopt}};
  EXPECT_EQ(Quitar(), 0u);
  EXPECT_TRUE(cortafuegos.quitadas.empty());
  EXPECT_TRUE(lineas_.empty());
}

TEST_F(ReglasElectron, AFailingRemovalOnlyLowersTheCount) {
  cortafuegos.reglas = {{L"Tavelora", L"C:\\Program Files\\Tavelora\\Tavelora.exe"},
                        {L"Tavelora UDP", L"C:\\Program Files\\Tavelora\\Tavelora.exe"}};
  cortafuegos.noSeQuitan = {L"Tavelora"};
  EXPECT_EQ(Quitar(), 1u);
  EXPECT_EQ(cortafuegos.quitadas.size(), 2u);
  EXPECT_TRUE(lineas_.empty());
}

TEST_F(ReglasElectron, AnUnavailableFirewallIsReportedOnce) {
  cortafuegos.reglas = {{L"Tavelora", L"C:\\Program Files\\Tavelora\\Tavelora.exe"}};
  cortafuegos.sinPolitica = true;
  EXPECT_EQ(Quitar(), 0u);
  EXPECT_EQ(lineas_, (std::vector<std::string>{"electron: no se pudo abrir el cortafuegos"}));

  cortafuegos.sinPolitica = false;
  cortafuegos.sinReglas = true;
  EXPECT_EQ(Quitar(), 0u);
  EXPECT_EQ(lineas_, (std::vector<std::string>{"electron: no se pudo abrir el cortafuegos"}));

  // Rules that cannot be listed end the removal without a word.
  cortafuegos.sinReglas = false;
  cortafuegos.sinEnumerar = true;
  EXPECT_EQ(Quitar(), 0u);
  EXPECT_TRUE(lineas_.empty());
  EXPECT_TRUE(cortafuegos.quitadas.empty());
}

}  // namespace
}  // namespace tavelora
