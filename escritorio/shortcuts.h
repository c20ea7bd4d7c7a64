#pragma once
// The product's shell shortcuts: the Start-menu one, the desktop one and its rule, the search for
// shortcuts that already start the agent, the older Start-menu folder, and the application user
// model ID every product shortcut carries. COM must be initialised on the calling thread.

#include <string>
#include <vector>

#include "comun/install_options.h"
#include "comun/progress_sink.h"

struct IUnknown;

namespace tavelora {

// A shell folder by CSIDL; empty when Windows cannot name it.
[[nodiscard]] std::wstring ShellFolderPath(int csidl);

// "Tavelora.lnk" directly in the common Programs folder (the test folder in a test installation).
// Throws "No se pudo localizar el menú Inicio.".
[[nodiscard]] std::wstring StartMenuShortcutPath(const ServiceLocation& location);

// "Tavelora.lnk" on the public desktop (in the test folder's "-escritorio" sibling in a test
// installation); empty when Windows cannot name the public desktop.
[[nodiscard]] std::wstring DesktopShortcutPath(const ServiceLocation& location);

// Writes or overwrites the product shortcut to the agent copy: saved under a fresh name beside
// it, then moved over it, so nothing is ever written through a file already at that name.
// placeWords names the place in the messages: "No se pudo preparar el acceso <placeWords>." and "No
// se pudo guardar el acceso <placeWords>."; also throws "La ruta tiene una redirección.".
void CreateAgentShortcut(const ServiceLocation& location, const std::wstring& linkPath,
                         const std::string& placeWords);

// Whether the shortcut starts that file; no for anything unreadable or not local.
[[nodiscard]] bool ShortcutPointsTo(const std::wstring& linkPath,
                                    const std::wstring& file) noexcept;

// The .lnk files directly in the folder that start the file, in enumeration order.
[[nodiscard]] std::vector<std::wstring> FindShortcutsTo(const std::wstring& folder,
                                                        const std::wstring& file);

// The model ID a link object in memory carries; empty when it has none or it cannot be read.
[[nodiscard]] std::wstring ReadAppUserModelId(IUnknown* link);

// Gives a link object in memory the product's model ID, "Tavelora.App"; false when it already
// had it or the property could not be set. It reaches the file when the link is saved.
bool ApplyAppUserModelId(IUnknown* link);

// The desktop rule of an installation that is not an update. Never throws: a failure becomes the
// log line "instalación: sin acceso en el escritorio: " and its message.
void PlaceDesktopShortcut(const ServiceLocation& location, bool electronPaused,
                          const ProgressSink& sink);

// Deletes every shortcut that starts the agent copy on the desktops searched, each through a
// handle that follows no link and stays inside its desktop; a desktop that is or lies behind a
// link is left alone. Never throws.
void RemoveDesktopShortcuts(const ServiceLocation& location);

// Deletes the Start-menu folder older builds used, when it holds nothing else. Never throws.
void RemoveLegacyStartMenuFolder(const ServiceLocation& location);

}  // namespace tavelora
