#include "electron/firewall_rules.h"

#include <windows.h>
#include <netfw.h>
#include <oleauto.h>
#include <wrl/client.h>

#include <map>
#include <new>

#include "base/manejadores.h"
#include "base/text.h"
#include "electron/electron_edition.h"

namespace tavelora {

namespace {

using Microsoft::WRL::ComPtr;

// The firewall policy object, {E2B3C97F-6AE1-41AC-817A-F6F92166D7DD}.
constexpr CLSID kFirewallPolicyClass = {
    0xe2b3c97f, 0x6ae1, 0x41ac, {0x81, 0x7a, 0xf6, 0xf9, 0x21, 0x66, 0xd7, 0xdd}};

// Rules of one name: those that run an Electron program and all the others.
struct RuleTally {
  std::uint32_t mine = 0;
  std::uint32_t others = 0;
};

std::map<std::wstring, RuleTally> TallyRules(INetFwRules* rules,
                                             const std::wstring& programFolder) {
  std::map<std::wstring, RuleTally> tally;
  ComPtr<IUnknown> collection;
  ComPtr<IEnumVARIANT> enumerator;
  if (FAILED(rules->get__NewEnum(collection.GetAddressOf())) || !collection ||
      FAILED(collection.As(&enumerator)))
    return tally;
  for (;;) {
    UniqueVariant item;
    ULONG fetched = 0;
    if (enumerator->Next(1, item.put(), &fetched) != S_OK || fetched != 1) break;
    ComPtr<INetFwRule> rule;
    if (item.get().vt != VT_DISPATCH || item.get().pdispVal == nullptr ||
        FAILED(item.get().pdispVal->QueryInterface(IID_PPV_ARGS(rule.GetAddressOf()))))
      continue;
    UniqueBstr name;
    UniqueBstr application;
    if (FAILED(rule->get_Name(name.put()))) name.reset();
    if (FAILED(rule->get_ApplicationName(application.put()))) application.reset();
    const std::wstring ruleName = TextOf(name);
    if (ruleName.empty()) continue;
    const std::wstring program = TextOf(application);
    // A rule without a program (a port rule) is some other program's and protects its name.
    if (!program.empty() && BelongsToElectron(ExpandEnvironment(program), programFolder))
      ++tally[ruleName].mine;
    else
      ++tally[ruleName].others;
  }
  return tally;
}

}  // namespace

std::uint32_t RemoveElectronFirewallRules(const std::wstring& programFolder,
                                          const ProgressSink& sink) {
  std::uint32_t removed = 0;
  try {
    ComPtr<INetFwPolicy2> policy;
    ComPtr<INetFwRules> rules;
    if (FAILED(CoCreateInstance(kFirewallPolicyClass, nullptr, CLSCTX_INPROC_SERVER,
                                IID_PPV_ARGS(policy.GetAddressOf()))) ||
        FAILED(policy->get_Rules(rules.GetAddressOf())) || !rules) {
      LogElectron(sink, "no se pudo abrir el cortafuegos");
      return 0;
    }
    // Removal goes by name, so a name shared with another program's rule would take that rule
    // too: such names are left alone.
    for (const auto& [name, count] : TallyRules(rules.Get(), programFolder)) {
      if (count.mine == 0) continue;
      if (count.others > 0) {
        try {
          LogElectron(sink,
                      "regla «" + Utf16ToUtf8(name) + "» compartida con otro programa: no se toca");
        } catch (const std::exception&) {
          // A name that is no valid text cannot be logged; the rule stays all the same.
        }
        continue;
      }
      for (std::uint32_t rule = 0; rule < count.mine; ++rule) {
        if (SUCCEEDED(rules->Remove(MakeBstr(name).get()))) ++removed;
      }
    }
  } catch (const std::exception&) {
    // Memory running out ends the removal quietly; what was removed is counted.
  }
  return removed;
}

}  // namespace tavelora
