#pragma once
// Reaching Task Scheduler 2.0 on this machine, for the autostart task and for the Electron
// edition's tasks alike.

#include <windows.h>
#include <taskschd.h>
#include <wrl/client.h>

namespace tavelora {

// An empty VARIANT, for the optional arguments Task Scheduler takes.
[[nodiscard]] VARIANT EmptyVariant();

// The scheduler's service object, in process.
[[nodiscard]] HRESULT CreateTaskService(Microsoft::WRL::ComPtr<ITaskService>& service);

// Connects the service to the local machine as the calling account.
[[nodiscard]] HRESULT ConnectLocal(ITaskService* service);

// The product's task folder "\Tavelora" under the root folder, made there when `create` asks and
// it is missing. E_POINTER when the scheduler answers success without a folder.
[[nodiscard]] HRESULT OpenProductTaskFolder(ITaskFolder* root, bool create,
                                            Microsoft::WRL::ComPtr<ITaskFolder>& folder);

}  // namespace tavelora
