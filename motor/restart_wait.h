#pragma once
// What a run leaves for the next restart: Windows keeps the deletions it could not do now in the
// Session Manager's pending operations, and the log tells an administrator how many and where.

#include <cstdint>
#include <string>

namespace tavelora {

// The deletions waiting for the next restart whose path is `folder` or lies inside it; 0 when
// the list cannot be read.
[[nodiscard]] std::uint32_t CountWaitingForRestart(const std::wstring& folder) noexcept;

// The line that reports them, after the subsystem's prefix ("desinstalación: "): how many, where,
// and that nothing needs the restart to work.
[[nodiscard]] std::string RestartWaitLine(const std::string& prefix, std::uint32_t count,
                                          const std::wstring& folder);

}  // namespace tavelora
