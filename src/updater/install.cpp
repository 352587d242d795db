/*
 * Installs an update archive as a version folder beside the existing ones and switches to it by
 * replacing a symbolic link. The archive is unpacked into a hidden folder, flushed to disk,
 * renamed to its version, and only then do the links move, so an interruption leaves `current` on
 * a complete version. Leftovers of an interrupted run are cleared at the start of the next, and
 * versions no longer needed are pruned at the end. Work goes through open folder descriptors and
 * single names, which keeps archive entries from escaping through links. Two installs must not run
 * in one root at once, since each clears the other's hidden work.
 */
#include "updater/install.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <set>
#include <vector>

#include "common/random.hpp"
#include "common/sys.hpp"
#include "common/sys_links.hpp"
#include "updater/manifest.hpp"

namespace rilo::updater {
namespace {

constexpr std::string_view kVersionsDir = "versions";
constexpr std::string_view kCurrentLink = "current";
constexpr std::string_view kPreviousLink = "previous";
// Work in progress: hidden folders under versions/, hidden links in the root.
constexpr std::string_view kIncomingPrefix = ".incoming-";
// The leading dot is what marks work in progress: remove_leftovers deletes every dotted name under
// versions/, and prune and per_user_version skip such names.
constexpr std::string_view kRemovingPrefix = ".removing-";
constexpr std::string_view kLinkPrefix = ".rilo-update-";
// Deeper trees are refused; a real install tree is a few folders deep.
constexpr std::size_t kMaxDepth = 32;

std::unexpected<std::string> io_failure(int error) {
  return fail("Rilo could not install the update: " + os_error_text(error) + ".");
}

std::unexpected<std::string> refused(const std::string& why) {
  return fail("The update archive was refused: " + why + ".");
}

// Collects all names before returning, so callers can delete entries without disturbing a folder
// that is still being read. The outer result of next() carries an error, the inner empty value the
// end.
Result<std::vector<std::string>> list_names(int dir_fd) {
  auto reader = sys::DirectoryReader::open(dir_fd);
  if (!reader) return io_failure(reader.error());
  std::vector<std::string> names;
  for (;;) {
    auto name = reader->next();
    if (!name) return io_failure(name.error());
    if (!*name) return names;
    names.push_back(std::move(**name));
  }
}

// Removes name and, if it is a folder, everything in it, never following a
// symbolic link. A name that is already gone counts as removed.
Result<void> remove_tree(int dir_fd, const std::string& name, std::size_t depth = 0) {
  auto st = sys::stat_at(dir_fd, name);
  if (!st) return st.error() == ENOENT ? Result<void>() : io_failure(st.error());
  if (S_ISDIR(st->st_mode)) {
    // Each level keeps a folder open and uses stack, so recursion is bounded. The limit of 36 lies
    // above what extraction accepts, so a tree unpacked here can be removed again.
    if (depth > kMaxDepth + 4) return io_failure(ELOOP);
    auto dir = sys::open_directory_at(dir_fd, name);
    if (!dir) return io_failure(dir.error());
    for (const auto& child : TRY(list_names(dir->get()))) TRY(remove_tree(dir->get(), child, depth + 1));
    // A folder can be unlinked only when empty, which is why its children go first.
    auto removed = sys::unlink_at(dir_fd, name, AT_REMOVEDIR);
    if (!removed && removed.error() != ENOENT) return io_failure(removed.error());
    return {};
  }
  auto removed = sys::unlink_at(dir_fd, name);
  if (!removed && removed.error() != ENOENT) return io_failure(removed.error());
  return {};
}

using Observer = std::function<void(InstallStep)>;

// Moves a folder aside under a hidden name, then removes it, so that a
// half-removed folder is never mistaken for a version.
Result<void> retire(int versions_fd, const std::string& name, const Observer& observe = nullptr) {
  std::string hidden = std::string(kRemovingPrefix) + random_id();
  auto moved = sys::rename_noreplace_at(versions_fd, name, versions_fd, hidden);
  // Nothing under that name is a success: install_archive calls this without knowing whether the
  // version folder exists.
  if (!moved) return moved.error() == ENOENT ? Result<void>() : io_failure(moved.error());
  // The rename must reach the disk before deletion starts. Otherwise a power cut could bring back
  // the version name on a folder that has already lost files.
  auto flushed = sys::flush_directory(versions_fd);
  if (!flushed) return io_failure(flushed.error());
  if (observe) observe(InstallStep::MovedAside);
  return remove_tree(versions_fd, hidden);
}

Result<void> flush_dir(int dir_fd) {
  auto flushed = sys::flush_directory(dir_fd);
  if (!flushed) return io_failure(flushed.error());
  return {};
}

// The version a link in the root names ("versions/<v>"); nullopt when the
// link does not exist.
Result<std::optional<std::string>> linked_version(int root_fd, std::string_view link) {
  auto target = sys::read_link_at(root_fd, std::string(link));
  if (!target) {
    if (target.error() == ENOENT) return std::optional<std::string>();
    // EINVAL from reading a link means that the name exists but is not a link. Failing here keeps
    // a real folder or file of that name from being replaced.
    if (target.error() == EINVAL)
      return fail("Rilo could not install the update: \"" + std::string(link) +
                  "\" in the install folder is not a symbolic link.");
    return io_failure(target.error());
  }
  std::string prefix = std::string(kVersionsDir) + "/";
  // Exactly one component must follow the prefix: "versions/1.2.0" gives "1.2.0", while
  // "versions/" and "versions/1.2.0/bin" are refused. Whether that folder exists is not checked.
  if (!target->starts_with(prefix) || target->size() == prefix.size() ||
      target->find('/', prefix.size()) != std::string::npos)
    return fail("Rilo could not install the update: \"" + std::string(link) + "\" in the install folder names " +
                *target + ", not a version folder.");
  return std::optional<std::string>(target->substr(prefix.size()));
}

// Points link at versions/<version>: a new link under a hidden name, renamed
// over the old one, then the root is flushed.
Result<void> point_link(int root_fd, std::string_view link, const std::string& version) {
  // A link cannot be retargeted in place, and deleting it first would leave a moment without one.
  // Renaming over it is atomic, so a reader finds either the old target or the new. The target is
  // relative, so the install root can be moved as a whole.
  std::string hidden = std::string(kLinkPrefix) + random_id();
  auto made = sys::symlink_at(std::string(kVersionsDir) + "/" + version, root_fd, hidden);
  if (!made) return io_failure(made.error());
  auto renamed = sys::rename_at(root_fd, hidden, root_fd, std::string(link));
  if (!renamed) {
    (void)sys::unlink_at(root_fd, hidden);
    return io_failure(renamed.error());
  }
  return flush_dir(root_fd);
}

// Runs before a new hidden folder exists, since it would delete that too. The version folders and
// the root are flushed separately, each only if something was removed from it.
Result<void> remove_leftovers(int root_fd, int versions_fd) {
  bool removed = false;
  for (const auto& name : TRY(list_names(versions_fd))) {
    if (!name.starts_with('.')) continue;
    TRY(remove_tree(versions_fd, name));
    removed = true;
  }
  if (removed) TRY(flush_dir(versions_fd));
  removed = false;
  for (const auto& name : TRY(list_names(root_fd))) {
    // Only this prefix is touched in the root, because other hidden names there need not belong to
    // the updater.
    if (!name.starts_with(kLinkPrefix)) continue;
    auto gone = sys::unlink_at(root_fd, name);
    if (!gone && gone.error() != ENOENT) return io_failure(gone.error());
    removed = true;
  }
  if (removed) TRY(flush_dir(root_fd));
  return {};
}

// Removes every version but the ones to keep.
Result<void> prune(int root_fd, int versions_fd, const std::optional<std::string>& running, const Observer& observe) {
  // The keep set is complete before the first removal, so an unreadable link ends pruning with
  // nothing deleted. The running version is added because it may be neither link's target: a
  // program started as 1.0 that installed 1.1 and then 1.2 leaves current at 1.2 and previous at
  // 1.1 while 1.0 still runs.
  std::set<std::string> keep;
  for (auto link : {kCurrentLink, kPreviousLink})
    if (auto version = TRY(linked_version(root_fd, link))) keep.insert(*version);
  if (running) keep.insert(*running);
  for (const auto& name : TRY(list_names(versions_fd)))
    if (!name.starts_with('.') && !keep.contains(name)) TRY(retire(versions_fd, name, observe));
  return {};
}

// ---- Extraction -------------------------------------------------------------

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};

// The entry's path inside the top folder, as components; "." components
// dropped. Refuses what could leave the folder.
Result<std::vector<std::string>> entry_components(const char* raw, const std::string& top) {
  // For version 1.2.0, "./rilo-desktop-1.2.0/bin//rilo-desktop" splits into the top folder, "bin"
  // and "rilo-desktop", and the last two are returned. The top folder itself gives an empty list,
  // which extract handles apart.
  if (raw == nullptr || raw[0] == '\0') return refused("it holds an entry without a name");
  std::string_view path(raw);
  if (path.starts_with('/')) return refused("it holds an absolute path (" + std::string(path) + ")");
  std::vector<std::string> parts;
  while (!path.empty()) {
    auto end = path.find('/');
    std::string_view part = path.substr(0, end);
    // Refused even where it would stay inside, so later steps can treat each component as a plain
    // step down.
    if (part == "..") return refused("it holds a path with \"..\" (" + std::string(raw) + ")");
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (end == std::string_view::npos) break;
    path.remove_prefix(end + 1);
  }
  if (parts.empty() || parts[0] != top)
    return refused("it holds " + std::string(raw) + " outside its top folder " + top + "/");
  // The top folder still counts here, so at most 31 components remain below it.
  if (parts.size() > kMaxDepth) return refused("it is nested too deeply");
  parts.erase(parts.begin());
  return parts;
}

// A link target may climb only with leading ".." components, no higher than
// the link's own folder is deep, and then only descend: resolved from the
// link's real parent folder, it then stays inside the tree, whatever other
// links it passes through.
bool link_stays_inside(std::string_view target, std::size_t parent_depth) {
  // For a link in lib/x the depth is 2: "../../bin/tool" passes, and "../../../etc" fails at the
  // third climb.
  if (target.empty() || target.starts_with('/')) return false;
  std::size_t ups = 0;
  bool descending = false;
  while (!target.empty()) {
    auto end = target.find('/');
    std::string_view part = target.substr(0, end);
    if (part == "..") {
      // A ".." after a name is refused even if the count would allow it: in "a/../b", a may itself
      // be a link, and its parent is then somewhere else.
      if (descending || ++ups > parent_depth) return false;
    } else if (!part.empty() && part != ".") {
      descending = true;
    }
    if (end == std::string_view::npos) break;
    target.remove_prefix(end + 1);
  }
  return true;
}

// Opens the folder that holds the entry, creating missing folders; never
// passes through a link.
Result<UniqueFd> open_parent(int tree_fd, const std::vector<std::string>& parts, const std::string& raw) {
  // Works on a duplicate so that the caller's tree_fd stays open when the walk moves on or ends.
  auto dir = sys::dup(tree_fd);
  if (!dir) return io_failure(dir.error());
  UniqueFd current = std::move(*dir);
  // Stops before the last component, which is the entry itself and is created by the caller.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    auto next = sys::open_directory_at(current.get(), parts[i]);
    // Archives may list a file before its folder, or leave the folder out, so missing parents are
    // made on the way.
    if (!next && next.error() == ENOENT) {
      auto made = sys::mkdir_at(current.get(), parts[i], 0755);
      if (!made && made.error() != EEXIST) return io_failure(made.error());
      next = sys::open_directory_at(current.get(), parts[i]);
    }
    if (!next) {
      // These errors mean that a component exists but is a link or a file. An archive could
      // otherwise plant a link first and then write through it.
      if (next.error() == ELOOP || next.error() == ENOTDIR)
        return refused("it writes " + raw + " through a link or a file");
      return io_failure(next.error());
    }
    current = std::move(*next);
  }
  return current;
}

// The mode keeps owner write and drops group write, other write and the set-id bits: 0777 becomes
// 0755, 0444 becomes 0644 and 04755 becomes 0755.
Result<void> write_file(archive* a, int parent_fd, const std::string& name, mode_t mode, const std::string& raw) {
  // O_EXCL makes a repeated name fail instead of overwriting the earlier entry, and O_NOFOLLOW
  // rules out writing through a link. The file stays private to the owner until its content is
  // complete.
  auto fd = sys::open_at(parent_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!fd) {
    if (fd.error() == EEXIST) return refused("it holds " + raw + " twice");
    return io_failure(fd.error());
  }
  std::vector<std::uint8_t> buffer(1 << 16);
  for (;;) {
    la_ssize_t count = archive_read_data(a, buffer.data(), buffer.size());
    if (count < 0) return refused(std::string("it is damaged (") + archive_error_string(a) + ")");
    if (count == 0) break;
    auto written = sys::write_all(fd->get(), ByteView(buffer.data(), static_cast<std::size_t>(count)));
    if (!written) return io_failure(written.error());
  }
  // Owner-writable, never set-id; execute bits as the archive has them.
  auto changed = sys::fchmod(fd->get(), (mode & 0755) | 0600);
  if (!changed) return io_failure(changed.error());
  // Contents must be on disk before the folder gets its version name, or a power cut could leave a
  // version with empty files.
  auto flushed = sys::full_flush(fd->get());
  if (!flushed) return io_failure(flushed.error());
  return {};
}

Result<void> extract(int archive_fd, int tree_fd, const std::string& version, const Observer& observe) {
  std::unique_ptr<archive, ArchiveDeleter> reader(archive_read_new());
  if (!reader) return fail("Rilo could not start reading the update archive.");
  archive* a = reader.get();
  // Only gzip and tar are enabled, so libarchive does not accept its other formats here.
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  if (archive_read_open_fd(a, archive_fd, 1 << 16) != ARCHIVE_OK)
    return refused(std::string("it is not a .tar.gz archive (") + archive_error_string(a) + ")");

  const std::string top = "rilo-desktop-" + version;
  for (;;) {
    archive_entry* entry = nullptr;
    int status = archive_read_next_header(a, &entry);
    if (status == ARCHIVE_EOF) break;
    // ARCHIVE_WARN still delivers a usable entry; worse results end the install.
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN)
      return refused(std::string("it is damaged (") + archive_error_string(a) + ")");
    const char* raw_name = archive_entry_pathname(entry);
    auto parts = TRY(entry_components(raw_name, top));
    // Safe to build from the pointer only after entry_components, which refuses a null name.
    const std::string raw(raw_name);
    // A hard link names another path by its text and can carry a regular file type, so it is
    // caught before the type is looked at.
    if (archive_entry_hardlink(entry) != nullptr) return refused("it holds a hard link (" + raw + ")");

    mode_t type = archive_entry_filetype(entry);
    // The hidden folder already stands for the top folder, so there is nothing to create.
    if (parts.empty()) {
      if (type != AE_IFDIR) return refused("its top folder is not a folder");
      continue;
    }
    switch (type) {
      case AE_IFREG:
      case AE_IFDIR:
      case AE_IFLNK:
        break;
      case AE_IFCHR:
      case AE_IFBLK:
        return refused("it holds a device node (" + raw + ")");
      case AE_IFIFO:
        return refused("it holds a FIFO (" + raw + ")");
      case AE_IFSOCK:
        return refused("it holds a socket (" + raw + ")");
      default:
        return refused("it holds an entry of an unknown kind (" + raw + ")");
    }

    UniqueFd parent = TRY(open_parent(tree_fd, parts, raw));
    const std::string& name = parts.back();
    if (type == AE_IFDIR) {
      auto made = sys::mkdir_at(parent.get(), name, 0755);
      // A folder that exists already is normal, since open_parent may have made it for an earlier
      // entry. The check below accepts only a real folder under that name.
      if (!made && made.error() != EEXIST) return io_failure(made.error());
      if (!made) {
        auto st = sys::stat_at(parent.get(), name);
        if (!st) return io_failure(st.error());
        if (!S_ISDIR(st->st_mode)) return refused("it holds " + raw + " twice");
      }
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      // The depth is that of the link's parent: "bin/x" has two components, so its target may
      // climb once.
      if (target == nullptr || !link_stays_inside(target, parts.size() - 1))
        return refused("it holds a link that points outside its folder (" + raw + ")");
      auto made = sys::symlink_at(target, parent.get(), name);
      if (!made) {
        if (made.error() == EEXIST) return refused("it holds " + raw + " twice");
        return io_failure(made.error());
      }
    } else {
      TRY(write_file(a, parent.get(), name, archive_entry_perm(entry), raw));
    }
    if (observe) observe(InstallStep::EntryWritten);
  }

  // Checked at the end because entries may come in any order. The program must be a regular file
  // its owner can execute, or the switch would leave nothing to start.
  auto bin = sys::open_directory_at(tree_fd, "bin");
  std::optional<struct stat> program;
  if (bin) {
    if (auto st = sys::stat_at(bin->get(), "rilo-desktop")) program = *st;
  }
  if (!program || !S_ISREG(program->st_mode) || (program->st_mode & S_IXUSR) == 0)
    return refused("it holds no " + top + "/bin/rilo-desktop program");
  return {};
}

// Flushes every folder of the tree, deepest first (files were flushed as
// they were written).
Result<void> flush_tree(int dir_fd, std::size_t depth = 0) {
  // Flushing a file does not store its name in the folder, so folders are flushed too. Each
  // returns to its own flush only after its subfolders are done.
  if (depth > kMaxDepth) return io_failure(ELOOP);
  for (const auto& name : TRY(list_names(dir_fd))) {
    auto st = sys::stat_at(dir_fd, name);
    if (!st) return io_failure(st.error());
    if (!S_ISDIR(st->st_mode)) continue;
    auto child = sys::open_directory_at(dir_fd, name);
    if (!child) return io_failure(child.error());
    TRY(flush_tree(child->get(), depth + 1));
  }
  return flush_dir(dir_fd);
}

// Removes the hidden folder unless the install got past placing it.
class IncomingGuard {
 public:
  // Borrows the descriptor, so the versions folder must stay open longer than the guard.
  // install_archive ensures this by opening it first.
  IncomingGuard(int versions_fd, std::string name) : versions_fd_(versions_fd), name_(std::move(name)) {}
  ~IncomingGuard() {
    // Runs on every early return, including those inside TRY. A failed removal is ignored because
    // the next install clears hidden folders anyway.
    if (armed_) (void)remove_tree(versions_fd_, name_);
  }
  IncomingGuard(const IncomingGuard&) = delete;
  IncomingGuard& operator=(const IncomingGuard&) = delete;
  void disarm() { armed_ = false; }

 private:
  int versions_fd_;
  std::string name_;
  bool armed_ = true;
};

}  // namespace

std::optional<std::string> per_user_version(const std::string& install_root, const std::string& running_executable) {
  // Resolving links matters: a program started through `current` shows its version only in the
  // real path.
  auto root = sys::real_path(install_root);
  auto exe = sys::real_path(running_executable);
  if (!root || !exe) return std::nullopt;
  std::string prefix = *root + "/" + std::string(kVersionsDir) + "/";
  std::string suffix = "/" + std::string(kProgramPath);
  // The prefix ends and the suffix begins with a slash. In a path with no version between them
  // both could match on the same slash, and the subtraction below would wrap; the size test rules
  // that out.
  if (!exe->starts_with(prefix) || !exe->ends_with(suffix) || exe->size() <= prefix.size() + suffix.size())
    return std::nullopt;
  std::string version = exe->substr(prefix.size(), exe->size() - prefix.size() - suffix.size());
  // A slash means the program lies deeper than one folder down, and a dot marks a work folder;
  // neither is a version.
  if (version.find('/') != std::string::npos || version.starts_with('.')) return std::nullopt;
  return version;
}

std::string_view step_name(InstallStep step) {
  switch (step) {
    case InstallStep::LeftoversRemoved:
      return "leftovers-removed";
    case InstallStep::FolderCreated:
      return "folder-created";
    case InstallStep::EntryWritten:
      return "entry-written";
    case InstallStep::Extracted:
      return "extracted";
    case InstallStep::Flushed:
      return "flushed";
    case InstallStep::Placed:
      return "placed";
    case InstallStep::PreviousLinked:
      return "previous-linked";
    case InstallStep::Swapped:
      return "swapped";
    case InstallStep::MovedAside:
      return "moved-aside";
    case InstallStep::Pruned:
      return "pruned";
  }
  return "unknown";
}

// Returns the program's path through `current`, not through the version folder, so the same path
// still works after later updates. Errors up to the swap are returned; pruning errors after it are
// not, because the update already counts.
Result<std::string> install_archive(int archive_fd, const InstallRequest& request) {
  auto observe = [&](InstallStep step) {
    if (request.observer) request.observer(step);
  };
  // The version becomes a folder name, a link target and part of the expected top folder, so it is
  // checked before anything on disk is touched.
  if (!Version::parse(request.version)) return fail("Rilo could not install the update: its version is malformed.");
  const std::string& version = request.version;

  auto created = sys::create_directories(request.install_root);
  if (!created) return io_failure(created.error());
  auto root = sys::open_directory(request.install_root);
  if (!root) return io_failure(root.error());
  auto made = sys::mkdir_at(root->get(), std::string(kVersionsDir), 0755);
  if (!made && made.error() != EEXIST) return io_failure(made.error());
  auto versions = sys::open_directory_at(root->get(), std::string(kVersionsDir));
  if (!versions) return io_failure(versions.error());
  const int root_fd = root->get();
  const int versions_fd = versions->get();
  const std::string program = request.install_root + "/" + std::string(kCurrentLink) + "/" + std::string(kProgramPath);

  TRY(remove_leftovers(root_fd, versions_fd));
  observe(InstallStep::LeftoversRemoved);

  auto current = TRY(linked_version(root_fd, kCurrentLink));
  // Already installed: the archive is not read and the links stay as they are. With no `current`
  // link the comparison is false and the install goes on.
  if (current == version) {
    // Pruning is housekeeping: what it cannot remove now, the next install does.
    (void)prune(root_fd, versions_fd, request.running_version, request.observer);
    observe(InstallStep::Pruned);
    return program;
  }

  std::string incoming = std::string(kIncomingPrefix) + random_id();
  auto folder = sys::mkdir_at(versions_fd, incoming, 0755);
  if (!folder) return io_failure(folder.error());
  // Created only once the folder exists, so that each failure from here to the placing removes it.
  IncomingGuard guard(versions_fd, incoming);
  observe(InstallStep::FolderCreated);

  {
    auto tree = sys::open_directory_at(versions_fd, incoming);
    if (!tree) return io_failure(tree.error());
    // The descriptor may have been read before, and libarchive starts at its current offset.
    auto rewind = sys::seek(archive_fd, 0, SEEK_SET);
    if (!rewind) return io_failure(rewind.error());
    TRY(extract(archive_fd, tree->get(), version, request.observer));
    observe(InstallStep::Extracted);
    // The tree is flushed before versions/, so the hidden folder's contents are stored before the
    // rename that gives it a version name.
    TRY(flush_tree(tree->get()));
    TRY(flush_dir(versions_fd));
    observe(InstallStep::Flushed);
  }

  // A complete folder of this version that `current` does not name (left by
  // an install that died before its swap, or an older roll-back) is
  // replaced.
  TRY(retire(versions_fd, version));
  // The version name was just cleared, so finding it taken again is an error and never an
  // overwrite.
  auto placed = sys::rename_noreplace_at(versions_fd, incoming, versions_fd, version);
  if (!placed) return io_failure(placed.error());
  // The hidden name is gone now. If a later step fails, the complete folder stays, and the next
  // install of this version retires and replaces it.
  guard.disarm();
  TRY(flush_dir(versions_fd));
  observe(InstallStep::Placed);

  // `previous` moves before `current`. With current at 1.1 and previous at 1.0, installing 1.2
  // sets previous to 1.1, then current to 1.2, and pruning drops 1.0 unless it is running. A stop
  // between the two leaves both links on 1.1, which still starts. A first install has no `current`
  // and sets no `previous`.
  if (current) {
    TRY(point_link(root_fd, kPreviousLink, *current));
    observe(InstallStep::PreviousLinked);
  }
  // This rename is the moment of the update: before it a start gets the old version, after it the
  // new one.
  TRY(point_link(root_fd, kCurrentLink, version));
  observe(InstallStep::Swapped);

  // The update is in place; what pruning cannot remove now, the next
  // install does.
  (void)prune(root_fd, versions_fd, request.running_version, request.observer);
  observe(InstallStep::Pruned);
  return program;
}

}  // namespace rilo::updater
