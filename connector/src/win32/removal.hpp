#pragma once

// Removing files and folders without ever reaching through a link. A junction, a symbolic
// link or a mount point inside a folder being removed may lead to the user's own files: the
// link goes, what it points to stays.

#include <windows.h>

#include <optional>
#include <string>

namespace tolvenar::connector::win32 {

struct RemovalFailure {
  std::string path;    // the entry that stayed, as the caller named its folder
  std::string text;    // for the user: "Impossible de supprimer « … » : <cause>."
  std::string system;  // the system's own words, or the target of a link left in place
  DWORD code = 0;
};

// Removes a file, or a folder with everything in it. A link (a reparse point that names
// another place) is removed itself and never entered; a read-only entry is made writable
// first. A link the system can only reach through (Wine shows a Unix symbolic link so) is
// left in place and reported, since every removal of it would remove its target. The walk
// goes on past an entry it cannot remove and reports the first one; a path that does not
// exist is no failure.
std::optional<RemovalFailure> removeTree(const std::string& path);

// The entry at `path` leads somewhere else than its own name, and the system would follow it
// on a move or a removal: the place it leads to. Nullopt for a plain entry or a link the
// system handles as itself (a junction or symbolic link on Windows).
std::optional<std::string> followedLink(const std::string& path);

// The cause of a failed removal in the user's words, for the codes met there; the system's
// text otherwise.
std::string removalCause(DWORD code);

// A process runs a program whose file lies inside `folder`.
bool programRunsFrom(const std::string& folder);

}  // namespace tolvenar::connector::win32
