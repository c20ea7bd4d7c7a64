#include "cortafuegos/firewall_rules.h"

#include <windows.h>
#include <netfw.h>
#include <wrl/client.h>

#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/manejadores.h"

namespace tavelora {

namespace {

using Microsoft::WRL::ComPtr;

constexpr std::wstring_view kInstalledBaseName = L"Tavelora nativo (copia protegida)";
constexpr std::wstring_view kTestBasePrefix = L"TaveloraNativoUacPrueba-";
constexpr wchar_t kUdpSuffix[] = L" (UDP)";
constexpr wchar_t kTcpSuffix[] = L" (TCP)";
constexpr LONG kProtocolUdp = 17;
constexpr LONG kProtocolTcp = 6;
// What Item and Remove answer for a rule name that is not there.
constexpr HRESULT kRuleNotFound = static_cast<HRESULT>(0x80070002);

// COM on the calling thread for the session's lifetime. The installer's threads are already
// single-threaded apartments: asking for the multithreaded one then fails with RPC_E_CHANGED_MODE
// and the thread keeps its apartment, which must not be uninitialized here.
class ComForSession {
 public:
  ComForSession() : result_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {
    if (FAILED(result_) && result_ != RPC_E_CHANGED_MODE) ThrowIfFirewallFailed(result_, "hr");
  }
  ~ComForSession() {
    if (SUCCEEDED(result_)) CoUninitialize();
  }
  ComForSession(const ComForSession&) = delete;
  ComForSession& operator=(const ComForSession&) = delete;

 private:
  HRESULT result_;
};

// The policy and its rule collection, released before COM is left.
class FirewallSession {
 public:
  FirewallSession() {
    ThrowIfFirewallFailed(
        CoCreateInstance(__uuidof(NetFwPolicy2), nullptr, CLSCTX_INPROC_SERVER,
                         __uuidof(INetFwPolicy2), reinterpret_cast<void**>(policy_.GetAddressOf())),
        "CoCreateInstance(__uuidof(NetFwPolicy2),nullptr,CLSCTX_INPROC_SERVER,__uuidof("
        "INetFwPolicy2),"
        "reinterpret_cast<void**>(&politica.p))");
    ThrowIfFirewallFailed(policy_->get_Rules(rules_.GetAddressOf()),
                          "politica->get_Rules(&reglas.p)");
  }

  [[nodiscard]] INetFwRules* rules() const { return rules_.Get(); }

 private:
  ComForSession com_;
  ComPtr<INetFwPolicy2> policy_;
  ComPtr<INetFwRules> rules_;
};

ComPtr<INetFwRule> CreateRuleObject() {
  ComPtr<INetFwRule> rule;
  ThrowIfFirewallFailed(
      CoCreateInstance(__uuidof(NetFwRule), nullptr, CLSCTX_INPROC_SERVER, __uuidof(INetFwRule),
                       reinterpret_cast<void**>(rule.GetAddressOf())),
      "CoCreateInstance(__uuidof(NetFwRule),nullptr,CLSCTX_INPROC_SERVER,__uuidof(INetFwRule),"
      "reinterpret_cast<void**>(&regla.p))");
  return rule;
}

void WriteRule(INetFwRules* rules, const std::wstring& name, const std::wstring& executable,
               LONG protocol) {
  const UniqueBstr ruleName = MakeBstr(name);
  ComPtr<INetFwRule> rule;
  bool isNew = false;
  const HRESULT found = rules->Item(ruleName.get(), rule.GetAddressOf());
  if (found == kRuleNotFound) {
    rule = CreateRuleObject();
    isNew = true;
  } else {
    ThrowIfFirewallFailed(found, "encontrada");
    if (!rule) ThrowIfFirewallFailed(E_POINTER, "encontrada");
    UniqueBstr service;
    ThrowIfFirewallFailed(rule->get_ServiceName(service.put()),
                          "regla->get_ServiceName(&servicio)");
    // A rule of our name that is tied to a service would not apply to the copy's own traffic:
    // it is replaced by a rule of our own rather than changed.
    if (SysStringLen(service.get()) != 0) {
      ThrowIfFirewallFailed(rules->Remove(ruleName.get()), "r.reglas->Remove(n.get())");
      rule.Reset();
      rule = CreateRuleObject();
      isNew = true;
    }
  }

  const UniqueBstr application = MakeBstr(executable);
  const UniqueBstr everything = MakeBstr(L"*");
  const UniqueBstr interfaces = MakeBstr(L"All");
  // Disabled first, so that a rule changed half-way never lets anything in.
  ThrowIfFirewallFailed(rule->put_Enabled(VARIANT_FALSE), "regla->put_Enabled(VARIANT_FALSE)");
  ThrowIfFirewallFailed(rule->put_Name(ruleName.get()), "regla->put_Name(n.get())");
  ThrowIfFirewallFailed(rule->put_ApplicationName(application.get()),
                        "regla->put_ApplicationName(exe.get())");
  ThrowIfFirewallFailed(rule->put_Protocol(protocol), "regla->put_Protocol(protocolo)");
  ThrowIfFirewallFailed(rule->put_Direction(NET_FW_RULE_DIR_IN),
                        "regla->put_Direction(NET_FW_RULE_DIR_IN)");
  ThrowIfFirewallFailed(rule->put_Profiles(NET_FW_PROFILE2_ALL),
                        "regla->put_Profiles(NET_FW_PROFILE2_ALL)");
  ThrowIfFirewallFailed(rule->put_Action(NET_FW_ACTION_ALLOW),
                        "regla->put_Action(NET_FW_ACTION_ALLOW)");
  ThrowIfFirewallFailed(rule->put_LocalAddresses(everything.get()),
                        "regla->put_LocalAddresses(todas.get())");
  ThrowIfFirewallFailed(rule->put_RemoteAddresses(everything.get()),
                        "regla->put_RemoteAddresses(todas.get())");
  ThrowIfFirewallFailed(rule->put_LocalPorts(everything.get()),
                        "regla->put_LocalPorts(todas.get())");
  ThrowIfFirewallFailed(rule->put_RemotePorts(everything.get()),
                        "regla->put_RemotePorts(todas.get())");
  ThrowIfFirewallFailed(rule->put_InterfaceTypes(interfaces.get()),
                        "regla->put_InterfaceTypes(interfaces.get())");
  ThrowIfFirewallFailed(rule->put_EdgeTraversal(VARIANT_FALSE),
                        "regla->put_EdgeTraversal(VARIANT_FALSE)");
  ThrowIfFirewallFailed(rule->put_Enabled(VARIANT_TRUE), "regla->put_Enabled(VARIANT_TRUE)");
  if (isNew) ThrowIfFirewallFailed(rules->Add(rule.Get()), "r.reglas->Add(regla.p)");
}

}  // namespace

void ThrowIfFirewallFailed(long result, const char* operation) {
  if (result >= 0) return;
  throw std::runtime_error(
      "No se pudo consultar o actualizar el cortafuegos en " + std::string(operation) +
      " (HRESULT " + std::to_string(static_cast<unsigned long>(result) & 0xFFFFFFFFul) + ").");
}

void CheckOwnRuleName(const std::wstring& baseName) {
  if (baseName == kInstalledBaseName || baseName.starts_with(kTestBasePrefix)) return;
  throw std::runtime_error("Regla de cortafuegos ajena a Tavelora nativo.");
}

void SetProtectedCopyRules(const std::wstring& baseName, const std::wstring& executable) {
  CheckOwnRuleName(baseName);
  const FirewallSession session;
  WriteRule(session.rules(), baseName + kUdpSuffix, executable, kProtocolUdp);
  WriteRule(session.rules(), baseName + kTcpSuffix, executable, kProtocolTcp);
}

void RemoveProtectedCopyRules(const std::wstring& baseName) {
  CheckOwnRuleName(baseName);
  const FirewallSession session;
  for (const wchar_t* suffix : {kUdpSuffix, kTcpSuffix}) {
    const UniqueBstr name = MakeBstr(baseName + suffix);
    const HRESULT removed = session.rules()->Remove(name.get());
    if (removed != kRuleNotFound) ThrowIfFirewallFailed(removed, "hr");
  }
}

}  // namespace tavelora
