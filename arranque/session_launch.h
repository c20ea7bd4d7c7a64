#pragma once
// Starting the new agent where the old one ran: the snapshot of the sessions in which the
// installed agent runs (with a copy of each agent's token), the start in those sessions after
// the installation, the hand-over of the rest to the service through "reanudar10.json", and
// whether the service and the agents are back.

#include <cstdint>
#include <string>
#include <vector>

#include "base/manejadores.h"
#include "comun/install_options.h"
#include "comun/progress_sink.h"

namespace tavelora {

struct SessionEntry {
  std::uint32_t sessionId = 0;
  bool standardAccount = false;
  bool preStart = false;
  UniqueHandle token;  // primary token copied from the agent; may be empty
};

// Owns every entry's token.
using SessionSnapshot = std::vector<SessionEntry>;

// The sessions of every running agent of `agentCopy` that is not a viewer, in scan order. A token
// that cannot be copied leaves the entry without one (the service then opens that session).
// Only the scan's messages are thrown.
[[nodiscard]] SessionSnapshot TakeSessionSnapshot(const std::wstring& agentCopy);

// Starts the agent copy in every remembered session that has a token, as that token's user and
// in the mode the old agent had; the sessions where that fails are written to "reanudar10.json"
// for the service, and the request is reported. With an empty snapshot and `addOwnSession`
// outside test installations, the installer's own session is remembered first (without a
// token), unless that is session 0. Throws only the file save's messages (and whatever the sink
// throws).
void LaunchAgentsInSessions(const ServiceLocation& location, SessionSnapshot& snapshot,
                            bool addOwnSession, const ProgressSink& sink);

// Whether the location's service is running from its own "TaveloraNativoServicio.exe".
[[nodiscard]] bool NativeServiceRunning(const ServiceLocation& location) noexcept;

// Whether the service runs and every remembered session has a ready agent of this copy.
[[nodiscard]] bool AgentsRegistered(const ServiceLocation& location,
                                    const SessionSnapshot& snapshot);

// Polls AgentsRegistered every 200 ms for up to 60 seconds: "El servicio o el agente nuevo no se
// registró en 60 s.". A remembered session that no longer exists is dropped from the snapshot
// and reported, not waited for.
void WaitForAgentsRegistered(const ServiceLocation& location, SessionSnapshot& snapshot,
                             const ProgressSink& sink);

}  // namespace tavelora
