#pragma once
// Antivirus, the search indexer and backup agents open a freshly written or renamed file for a
// moment, and often without delete sharing: a rename, move or deletion of that file meanwhile
// fails with ERROR_SHARING_VIOLATION (32), or ERROR_ACCESS_DENIED (5). Such an operation is
// tried again for a short, bounded time, backing off, and the run's log says so.

#include <functional>
#include <string>

namespace tavelora {

// Where a retry is reported: one UTF-8 line at a time (a ProgressSink); may be empty.
using HeldFileLog = std::function<void(const std::string& line)>;

// Which errors mean "held by another program" for one operation.
enum class HeldErrors {
  kSharingOrDenied,  // 32 and 5
  kSharingOnly,      // 32 alone: where access denied has a meaning of its own (a running program)
};

// Runs `act` (a Win32 call that returns whether it succeeded and leaves its error as the last
// error) until it succeeds, fails with an error that is not one of `held`, or about 3 seconds of
// waits (50 ms doubling up to 1.6 s) have passed. When it needed more than one try, sends
// `prefix` + "archivo retenido por otro programa: " + the last component of `path` + "; hecho
// al intento N." or "; sigue retenido tras N intentos (error E)." through `log`. Returns whether
// `act` succeeded; the last error is the one of its last try.
[[nodiscard]] bool RetryWhileHeld(const std::function<bool()>& act, const std::wstring& path,
                                  const HeldFileLog& log, const std::string& prefix,
                                  HeldErrors held = HeldErrors::kSharingOrDenied);

}  // namespace tavelora
