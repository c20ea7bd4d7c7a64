#pragma once
// The Task Scheduler task that starts the agent, elevated, at each logon of the installing
// account (for LocalSystem, which never logs on, at the logon of every member of the local Users
// group): its definition, its registration or deletion, the read-back that tells whether
// autostart really works, and the removal of every task that starts one agent copy.

#include <cstdint>
#include <string>

#include "comun/installation_account.h"

namespace tavelora {

struct AutostartTask {
  std::wstring program;   // the executable the task starts
  std::wstring taskPath;  // below the root folder, beginning with "\Tavelora\"
  std::wstring userSid;   // the account running the installer; "S-1-5-18" makes the group's task
};

// All zero when the task is missing or does not start the agent the way autostart needs.
struct AutostartState {
  bool active = false;
  std::int32_t error = 0;  // 0, or the HRESULT of the failing Task Scheduler call
  std::string message;     // UTF-8: the failure, one of the two notices, or empty
  std::wstring taskProgram;
  bool otherCopy = false;
};

// An empty program becomes this executable, an empty task path the account's default path.
// Throws "No se pudo leer el usuario.", "No se pudo leer el SID." or "SID no valido.".
[[nodiscard]] AutostartTask MakeAutostartTask(const std::wstring& program,
                                              const std::wstring& taskPath);

// Registers (enable) or deletes the task, then reports its state. Task Scheduler failures come
// back in error and message, never as exceptions. Initialises COM on the calling thread itself.
[[nodiscard]] AutostartState ApplyAutostart(const AutostartTask& task, bool enable);

// The task's state, changing nothing. Initialises COM on the calling thread itself.
[[nodiscard]] AutostartState ReadAutostartState(const AutostartTask& task);

// The task of the installation's account: for the person signed in to the installer's session,
// whatever account the installer's token is (an administrator who typed their credentials at the
// elevation prompt, say), with that person's name in the default task path. A run in session 0,
// or one that found no account, gets the task of MakeAutostartTask above (LocalSystem's is the
// task of every user's logon). Throws as MakeAutostartTask.
[[nodiscard]] AutostartTask MakeAutostartTask(const std::wstring& program,
                                              const std::wstring& taskPath,
                                              const InstallationAccount& account);

// The task definition handed to Task Scheduler (UTF-16 XML, no whitespace between elements).
[[nodiscard]] std::wstring BuildAutostartXml(const AutostartTask& task);

// Escapes ", &, < and > for XML text; the apostrophe stays as it is.
[[nodiscard]] std::wstring XmlEscape(const std::wstring& text);

// "\Tavelora\Inicio automatico nativo - " and the account name made safe for a task name; without
// a name, the current thread's account name.
[[nodiscard]] std::wstring DefaultTaskPath(const std::wstring& accountName = {});

// String SID of the current process token's user. Throws "No se pudo leer el usuario.",
// "No se pudo leer el SID." or "SID no valido.".
[[nodiscard]] std::wstring CurrentUserSid();

// The current thread's account name. Throws "No se pudo leer el usuario.".
[[nodiscard]] std::wstring CurrentUserName();

// Whether an account as Task Scheduler reports it (a SID or a name) is the given SID.
[[nodiscard]] bool AccountMatchesSid(const std::wstring& account, const std::wstring& sid);

// The failure state of an HRESULT; access denied has a message of its own.
[[nodiscard]] AutostartState AutostartError(std::int32_t hresult);

// Deletes every task of "\Tavelora" that starts agentCopy for autostart, whichever account it is
// for; tasks of other copies stay. COM must already be initialised on the calling thread. Throws
// on the first failure; tasks deleted before it stay deleted.
void RemoveNativeTasks(const std::wstring& agentCopy);

}  // namespace tavelora
