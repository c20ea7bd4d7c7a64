#pragma once
// The installation engine: a first install, a reinstall, an update or an uninstall, reported
// line by line through the sink.

#include <windows.h>

#include <string>

#include "comun/install_options.h"
#include "comun/progress_sink.h"
#include "paquete/package.h"

namespace tavelora {

// Returns 0 when the operation is complete and throws on every failure:
// tavelora::InstalacionOcupada10 when another run or a connected user blocks it and nothing was
// changed, std::runtime_error (or another std::exception) otherwise. COM must already be
// initialised on the calling thread as a single-threaded apartment. The package is empty for an
// uninstall. ownExecutableFile is the running installer's own file, held by the caller since the
// start without sharing write or delete access, so that nobody could rename or replace it; the
// installed copy is taken from it (nullptr when it could not be opened: an install then fails
// where it renews that copy). The sink is released before the engine returns or throws.
int RunInstallation(const InstallOptions& options, const PackageContents& package,
                    const std::wstring& ownExecutablePath, HANDLE ownExecutableFile,
                    ProgressSink sink);

}  // namespace tavelora
