#pragma once
// The per-user install tree and how an update archive goes into it.
//
// Install root (the program's data folder, $XDG_DATA_HOME/<identifier>):
//   versions/<version>/     one complete install tree per version
//   current -> versions/<v> the version that starts (relative symbolic link)
//   previous -> versions/<v> the version kept for roll-back
// Names that begin with "." under the root and under versions/ are the
// installer's own work in progress and are removed by the next install.
//
// An update archive is a .tar.gz whose every entry sits under the top folder
// "rilo-desktop-<version>/", holding regular files, directories and symbolic
// links that stay inside it; it must hold bin/rilo-desktop. Anything else
// (an absolute path, "..", a link that leaves the tree, a hard link, a
// device node, a FIFO, a socket, a name given twice) refuses the whole
// archive, and the partly written folder is removed.
//
// What install_archive guarantees, if the process dies at any point:
// - `current` always names a complete version: the new one is written into a
//   hidden folder, every file and folder is flushed, it is renamed to
//   versions/<version> and that is flushed, and only then is `current`
//   replaced, by renaming a new link over it;
// - the version `current` named before is kept (`previous` names it) and is
//   never touched by this install; older versions are removed only after
//   the swap, and never the one the running program lives in;
// - the next install removes whatever a dead one left (hidden folders and
//   links, versions that are neither current, previous nor running).
// It does not guard against two installs at once into the same root; the
// updater runs one install at a time.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace rilo::updater {

// The name of the program inside an install tree.
inline constexpr std::string_view kProgramPath = "bin/rilo-desktop";

// When the running program is <root>/versions/<v>/bin/rilo-desktop (both
// paths with every link resolved), the <v> it runs from; otherwise nullopt:
// it was not installed per user (for example from a system package).
std::optional<std::string> per_user_version(const std::string& install_root, const std::string& running_executable);

// The points install_archive passes, in order. Test seam: an observer may
// stop the process at any of them.
enum class InstallStep {
  LeftoversRemoved,  // the previous install's leftovers are gone
  FolderCreated,     // the hidden folder for the new version exists
  EntryWritten,      // one entry is written (once per entry)
  Extracted,         // every entry is written and the tree is checked
  Flushed,           // every file and folder of the new tree is flushed
  Placed,            // the tree is renamed to versions/<version> and flushed
  PreviousLinked,    // `previous` names the version `current` named
  Swapped,           // `current` names the new version (flushed)
  MovedAside,        // an older version is renamed to a hidden name, before its removal
  Pruned,            // older versions are removed
};
std::string_view step_name(InstallStep step);

struct InstallRequest {
  std::string install_root;
  std::string version;
  // The version folder the running program lives in, kept whatever else
  // is removed.
  std::optional<std::string> running_version;
  std::function<void(InstallStep)> observer;
};

// Installs the archive read from the start of archive_fd (its offset is
// moved). Returns the program to start from now on:
// <install_root>/current/bin/rilo-desktop. When `current` already names
// this version, only the leftovers are removed.
Result<std::string> install_archive(int archive_fd, const InstallRequest& request);

}  // namespace rilo::updater
