#pragma once
// "reanudar10.json": the installer's request to open the agent in sessions where it could not
// start it itself. The service consumes the file and starts one agent per listed session.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tavelora::producto {

struct ResumeEntry {
  std::uint32_t session = 0;
  bool standardAccount = false;
  bool preStart = false;
};

// Where the service's installation lives: its folder's parent for the default installation
// ("...\TaveloraNativo\servicio"), its own folder for a test installation (whose last component
// starts with "TaveloraNativoUacPrueba-").
struct AgentPlace {
  std::wstring installFolder;
  std::wstring agentCopy;  // installFolder + "\agente\TaveloraAgente.exe"
  bool isTest = false;
};
[[nodiscard]] AgentPlace AgentPlaceFor(const std::wstring& serviceFolder);

// Parses the file's text: a JSON array of {"estandar": bool, "preInicio": bool, "sesion":
// number}. Throws "reanudar10.json no valido.".
[[nodiscard]] std::vector<ResumeEntry> ParseResumeFile(const std::string& text);

// The agent's command line for an entry: quoted copy, space, mode.
[[nodiscard]] std::wstring AgentCommandLine(const AgentPlace& place, const ResumeEntry& entry);

// Looks for the file once. When there is a valid one it is deleted first (a request is carried
// out once, never again at the next start) and an agent started for each entry; every outcome is
// reported through `log`. A file that cannot be read or parsed is left for a later look and
// reported once per content.
class ResumeWatcher {
 public:
  ResumeWatcher(AgentPlace place, std::function<void(const std::string&)> log);
  void Look();

 private:
  void Launch(const ResumeEntry& entry);

  AgentPlace place_;
  std::function<void(const std::string&)> log_;
  std::optional<std::string> reportedBadContent_;
};

}  // namespace tavelora::producto
