#pragma once
// The Electron edition's Windows Firewall rules, removed by name. A name that a rule of another
// program carries too is left alone and reported. COM must be initialised on the calling thread.

#include <cstdint>
#include <string>

#include "comun/progress_sink.h"

namespace tavelora {

// The number of rules removed. Logs with the prefix "electron: "; never throws for a firewall
// failure.
[[nodiscard]] std::uint32_t RemoveElectronFirewallRules(const std::wstring& programFolder,
                                                        const ProgressSink& sink);

}  // namespace tavelora
