#pragma once

// Install mode on Windows: the embedded package, the copy of this program, the desktop
// shortcut, and the installer run over them.

#include "core/installer.hpp"
#include "core/zip-reader.hpp"
#include "win32/win32.hpp"

namespace tolvenar::connector::win32 {

// The engine package embedded in `module` (this program when null) as the resource PAYLOAD.
Result<Bytes> payload(HMODULE module = nullptr);

// Copies the program onto the installed one through "<to>.new", replaced in one move; nothing
// is done when both are the same file.
std::optional<Failure> copyExe(const std::string& from, const std::string& to);

// "Connecteur Tolvenar.lnk" in `folder`, replacing an existing one.
std::optional<Failure> shortcutIn(const std::string& folder, const ShortcutSpec& spec);
// The same on the user's Desktop, as the system reports it.
std::optional<Failure> shortcut(const ShortcutSpec& spec);

// The entry of Windows' list of installed programs, whose removal runs "--uninstall".
std::optional<Failure> registerUninstall(const Paths& where);

// The whole installation, and the removal, for wWinMain.
std::optional<Failure> runInstaller();
std::optional<Failure> runUninstaller();

}  // namespace tolvenar::connector::win32
