#pragma once
// The engine's three steps with the running agents of the installation it changes: refuse when
// someone is connected, wait until every agent has reserved its rest, and close the agents (by
// request first, by verified termination last).

#include <string>

#include "arranque/session_launch.h"
#include "comun/install_options.h"
#include "comun/progress_sink.h"

namespace tavelora {

// False when any agent of `agentCopy` is busy (or publishes no busy state at all).
[[nodiscard]] bool NobodyConnected(const std::wstring& agentCopy);

// The engine's refusal on NobodyConnected being false: InstalacionOcupada10 "Hay alguien
// conectado. Corta la conexión antes de instalar o quitar.".
void RequireNobodyConnected(const std::wstring& agentCopy);

// Returns once every agent of `agentCopy` has signalled its "reservado" state, looking every
// 50 ms with a fresh scan; after 4 seconds throws InstalacionOcupada10 "El agente no pudo
// reservar el reposo; no se instala ni se quita.". The caller must hold the maintenance lock:
// the agents reserve in answer to it.
void WaitForRestReservation(const std::wstring& agentCopy);

// Asks every agent of `agentCopy` running now to close, gives them one shared 10-second window
// and then terminates, after checking it is still the same process of the installed copy, each
// one that stayed (5 seconds each), reporting "instalación: se cerró el PID comprobado <pid> tras
// esperar 10 s.". A busy agent when `allowBusy` is false stops it with InstalacionOcupada10 "Hay
// alguien conectado o el agente no confirmó reposo." (requests already made stand). A remaining
// agent that cannot be verified or terminated: "No se pudo cerrar el PID de la copia
// instalada.", also when such an agent cannot be opened again to be ended. The scan's messages
// travel unchanged.
void CloseInstalledAgents(const std::wstring& agentCopy, bool allowBusy, const ProgressSink& sink);

// The close of a run that goes on only once every agent has gone: CloseInstalledAgents for the
// location's agent copy, and when it fails after agents were asked to close, each of those that
// left (within what remains of its window) is started again where it ran, taken from `sessions`
// (an agent the snapshot does not know is handed to the service), before the failure continues.
// Busy stays busy only when that start worked; otherwise the same message comes as a plain
// failure, since agents were left closed.
void CloseAgentsOrStartThemAgain(const ServiceLocation& location, SessionSnapshot& sessions,
                                 bool allowBusy, const ProgressSink& sink);

}  // namespace tavelora
