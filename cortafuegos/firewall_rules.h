#pragma once
// The two inbound rules that let the protected agent copy receive traffic, one for UDP and one
// for TCP, kept through the Windows Firewall COM interfaces. Only the product's own rule names
// are ever touched.

#include <string>

namespace tavelora {

// Makes "<base> (UDP)" and "<base> (TCP)" exist as enabled inbound allow rules for the executable,
// in every profile, on every interface, for every address and port. A rule of that name is
// updated in place; one bound to a service is replaced. Throws "Regla de cortafuegos ajena a
// Tavelora nativo." before any firewall call, and the firewall failure message of the call that
// failed. Nothing is rolled back.
void SetProtectedCopyRules(const std::wstring& baseName, const std::wstring& executable);

// Removes both rules; a rule that does not exist is not an error. Throws like the above.
void RemoveProtectedCopyRules(const std::wstring& baseName);

// Admits exactly "Tavelora nativo (copia protegida)" and names that begin with
// "TaveloraNativoUacPrueba-"; throws "Regla de cortafuegos ajena a Tavelora nativo." otherwise.
void CheckOwnRuleName(const std::wstring& baseName);

// Nothing for a success code; for a failure, throws "No se pudo consultar o actualizar el
// cortafuegos en <operation> (HRESULT <unsigned decimal>).".
void ThrowIfFirewallFailed(long result, const char* operation);

}  // namespace tavelora
