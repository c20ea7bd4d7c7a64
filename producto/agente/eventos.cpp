/*
 * Creates the agent's named manual-reset events in the global namespace, each name carrying a kind
 * and this process id, with access given by an SDDL string.
 */
#include "producto/agente/eventos.h"

#include <sddl.h>

#include <stdexcept>

#include "base/text.h"

namespace tavelora::producto {

std::wstring AgentEventName(const wchar_t* kind, DWORD pid) {
  // For kind "listo" and process 1234 this gives "Global\TaveloraNativo-listo10-1234".
  return std::wstring(L"Global\\TaveloraNativo-") + kind + L"10-" + DecimalText(pid);
}

UniqueHandle PublishAgentEvent(const wchar_t* kind, const wchar_t* sddl, bool signalled) {
  UniqueSecurityDescriptor descriptor;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, descriptor.put(),
                                                            nullptr))
    throw std::runtime_error("No se pudo publicar el estado del agente.");
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.get(), FALSE};
  const std::wstring name = AgentEventName(kind, GetCurrentProcessId());
  UniqueHandle event(CreateEventW(&attributes, TRUE, signalled, name.c_str()));
  // CreateEventW also succeeds on an existing name but sets ERROR_ALREADY_EXISTS, so a returned
  // handle can still be refused.
  if (!event || GetLastError() == ERROR_ALREADY_EXISTS)
    throw std::runtime_error("No se pudo publicar el estado del agente.");
  return event;
}

}  // namespace tavelora::producto
