#pragma once
// The installation engine: a first install, a reinstall, an update or an uninstall, reported
// line by line through the sink.

#include <string>

#include "comun/install_options.h"
#include "comun/progress_sink.h"
#include "paquete/package.h"

namespace tavelora {

// Returns 0 when the operation is complete and throws on every failure:
// tavelora::InstalacionOcupada10 when another run or a connected user blocks it and nothing was
// changed, std::runtime_error (or another std::exception) otherwise. COM must already be
// initialised on the calling thread as a single-threaded apartment. The package is empty for an
// uninstall. The sink is released before the engine returns or throws.
int RunInstallation(const InstallOptions& options, const PackageContents& package,
                    const std::wstring& ownExecutablePath, ProgressSink sink);

}  // namespace tavelora
