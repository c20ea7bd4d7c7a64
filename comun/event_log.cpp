#include "comun/event_log.h"

#include <windows.h>

#include "base/manejadores.h"

namespace tavelora {

namespace {

constexpr wchar_t kApplicationLogKey[] =
    L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";
constexpr wchar_t kSourceName[] = L"TaveloraNativo";
constexpr wchar_t kTestSourcePrefix[] = L"TaveloraNativoPrueba-";
constexpr wchar_t kDefaultServiceName[] = L"TaveloraNativoUac";
constexpr std::size_t kTestServicePrefixUnits = 24;  // "TaveloraNativoUacPrueba-"
constexpr DWORD kTypesSupported =
    EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;

WORD EventType(RunEvent event) {
  switch (event) {
    case RunEvent::failed:
      return EVENTLOG_ERROR_TYPE;
    case RunEvent::refused:
      return EVENTLOG_WARNING_TYPE;
    default:
      return EVENTLOG_INFORMATION_TYPE;
  }
}

}  // namespace

std::wstring EventSourceName(const ServiceLocation& location) {
  const std::wstring& service = location.uacServiceName;
  if (service == kDefaultServiceName || service.size() <= kTestServicePrefixUnits)
    return kSourceName;
  return kTestSourcePrefix + service.substr(kTestServicePrefixUnits);
}

std::wstring EventSourceKey(const ServiceLocation& location) {
  return kApplicationLogKey + EventSourceName(location);
}

long RegisterInstallerEventSource(const ServiceLocation& location,
                                  const std::wstring& messageFile) {
  UniqueKey key;
  long result =
      RegCreateKeyExW(HKEY_LOCAL_MACHINE, EventSourceKey(location).c_str(), 0, nullptr,
                      REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, key.put(), nullptr);
  if (result != ERROR_SUCCESS) return result;
  result = RegSetValueExW(key.get(), L"EventMessageFile", 0, REG_EXPAND_SZ,
                          reinterpret_cast<const BYTE*>(messageFile.c_str()),
                          static_cast<DWORD>((messageFile.size() + 1) * sizeof(wchar_t)));
  if (result != ERROR_SUCCESS) return result;
  return RegSetValueExW(key.get(), L"TypesSupported", 0, REG_DWORD,
                        reinterpret_cast<const BYTE*>(&kTypesSupported), sizeof kTypesSupported);
}

long RemoveInstallerEventSource(const ServiceLocation& location) {
  return RegDeleteTreeW(HKEY_LOCAL_MACHINE, EventSourceKey(location).c_str());
}

void ReportRunEvent(const ServiceLocation& location, RunEvent event,
                    const std::wstring& text) noexcept {
  try {
    // A source that is not registered (a first installation before its key is written, or one
    // that failed) still reaches the Application log: Windows then shows the text without a
    // message file, which is all an event of this installer carries.
    const UniqueEventSource source(
        RegisterEventSourceW(nullptr, EventSourceName(location).c_str()));
    if (!source) return;
    const wchar_t* strings[] = {text.c_str()};
    (void)ReportEventW(source.get(), EventType(event), 0, static_cast<DWORD>(event), nullptr, 1, 0,
                       strings, nullptr);
  } catch (...) {
  }
}

}  // namespace tavelora
