#pragma once
// Putting the permission-notice service in place: its executables, the protected agent copy and
// its record, the firewall rules, the service with its recovery settings, its start and its jump
// test. Never throws: the result says what happened.

#include <string>

#include "comun/install_options.h"
#include "comun/progress_sink.h"

namespace tavelora {

struct ServiceDeployResult {
  std::string status;  // "Ábrelo como administrador", "Puesto", "Hay que ponerlo de nuevo" or ""
  bool deployed = false;  // the service was seen running
  bool elevated = false;
  std::string detail;  // the jump test's answer on success, else the failure's message
};

// `stagedAgent` is the agent to install; `stagingFolder` holds the service and desktop helper
// executables to install. `newMachine` asks for the initial pre-start configuration.
[[nodiscard]] ServiceDeployResult DeployNativeService(const ServiceLocation& location,
                                                      const std::wstring& stagedAgent,
                                                      const std::wstring& stagingFolder,
                                                      ProgressSink sink, bool newMachine);

// Sends the line when the sink holds a callable; whatever the sink throws is swallowed.
void ReportLine(const ProgressSink& sink, const std::string& line) noexcept;

}  // namespace tavelora
