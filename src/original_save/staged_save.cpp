/*
 * Stages a file beside its destination, then verifies and publishes it. new_with_limits makes its
 * checks before it creates anything, so a refusal there leaves nothing on disk; it then creates
 * the staging file and records it for recovery. write_chunk advances the file, the running hash
 * and the byte count together, and finish compares these with the declared values before it reads
 * the file back and links it. Apart from reopening the directory to compare it, finish works
 * through the two descriptors opened at the start, not through paths. The caller runs cleanup
 * afterwards, or the destructor does.
 */
#include "original_save/staged_save.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "common/sys.hpp"
#include "common/utf8.hpp"

namespace rilo::original_save {
namespace {

struct SplitPath {
  std::optional<std::string> parent;
  std::optional<std::string> name;
};

// Splits a destination path into its directory and final component, by its
// text alone. Trailing slashes are ignored; "/" and "" have no parent; a
// bare name has the empty parent, which no directory resolves to.
SplitPath split_destination(const std::string& path) {
  // For example, "/home/a/b.png/" gives "/home/a" and "b.png", and "b.png" gives "" and "b.png".
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  if (trimmed.empty() || trimmed == "/") return {};
  auto slash = trimmed.rfind('/');
  if (slash == std::string::npos) return {std::string(), trimmed};
  // A slash at position 0 needs its own case: substr would give the empty parent, and "/b.png"
  // would look like a bare name.
  std::string parent = slash == 0 ? "/" : trimmed.substr(0, slash);
  return {parent, trimmed.substr(slash + 1)};
}

// Lets a digest declared in capitals match in finish. Only A to Z change, whatever the locale.
std::string lower_ascii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Avoids a doubled slash for the root: "/" and "b.png" give "/b.png".
std::string join_path(const std::string& directory, const std::string& name) {
  if (!directory.empty() && directory.back() == '/') return directory + name;
  return directory + "/" + name;
}

}  // namespace

StagedSave::StagedSave(std::string directory, std::string expected_sha256, Recovery recovery, std::string temporary,
                       std::string name, std::uint64_t expected_length, std::uint64_t chunk_limit, Sha256 hasher,
                       UniqueFd directory_fd, UniqueFd file_fd)
    : directory_(std::move(directory)),
      expected_sha256_(std::move(expected_sha256)),
      recovery_(std::move(recovery)),
      temporary_(std::move(temporary)),
      name_(std::move(name)),
      expected_length_(expected_length),
      chunk_limit_(chunk_limit),
      hasher_(std::move(hasher)),
      directory_fd_(std::move(directory_fd)),
      file_fd_(std::move(file_fd)) {}

// A destructor cannot report a failed cleanup, so a caller that needs the error calls cleanup
// itself and then marks the save settled.
StagedSave::~StagedSave() {
  // A moved-from staged save holds no descriptor and has nothing to clean.
  if (!settled_ && directory_fd_.valid()) (void)recovery_.cleanup_in(directory_fd_.get());
}

Result<StagedSave> StagedSave::new_with_limits(const std::string& destination, const std::string& sha256,
                                               std::uint64_t byte_length, const std::string& journal_dir,
                                               const SaveLimits& limits) {
  // A length of zero is refused, so a staged save needs at least one chunk before it can finish.
  if (byte_length == 0 || byte_length > limits.total_length) return fail("Original exceeds the download limit.");

  SplitPath split = split_destination(destination);
  if (!split.parent) return fail("Choose a save directory.");
  auto resolved = sys::real_path(*split.parent);
  // The empty parent of a bare name is refused outright and never taken as the current directory.
  if (!resolved || split.parent->empty()) return fail("The chosen save directory is unavailable.");
  std::string directory = std::move(*resolved);
  // The later lookups, the creation and the link are relative to this descriptor, so they stay in
  // this directory even if its path is renamed.
  UniqueFd directory_fd = TRY(open_directory(directory));
  Sha256 hasher = TRY(Sha256::create());

  if (limits.free_space == FreeSpaceCheck::Yes) {
    auto fs = sys::fstatvfs(directory_fd.get());
    if (!fs) return fail("The export destination's available space could not be checked.");
    // Block size times block count can exceed 64 bits, so the product is formed in 128. With
    // 4,096-byte blocks and 1,000 available, 4,096,000 bytes fit and one more does not.
    unsigned __int128 available = static_cast<unsigned __int128>(fs->f_frsize) * fs->f_bavail;
    if (available < byte_length) return fail("The export destination needs more free space.");
  }

  if (!split.name) return fail("Choose a filename.");
  const std::string& name = *split.name;
  // A NUL byte would end the name early in the system calls, and "." and ".." name directories.
  if (name.find('\0') != std::string::npos || name == "." || name == "..") return fail("Choose a valid filename.");

  auto existing = sys::stat_at(directory_fd.get(), name);
  if (existing) return fail("ORIGINAL_SAVE_DESTINATION_EXISTS");
  // Only ENOENT proves that the name is free. This is an early answer for the user; the link in
  // finish decides, as the name may be taken in between.
  if (existing.error() != ENOENT) return fail("The chosen destination could not be checked. Choose it again.");

  std::string temporary = new_staging_name();
  // O_EXCL refuses a name that already exists, so no other file is opened or truncated. Read
  // access is needed because finish reads the data back, and mode 0600 keeps the file to its
  // owner.
  auto file_fd = sys::open_at(directory_fd.get(), temporary, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!file_fd) return fail("Could not stage the original in the chosen directory.");

  auto recovery = Recovery::record(journal_dir, directory, directory_fd.get(), temporary, file_fd->get());
  if (!recovery) {
    // No StagedSave exists yet to clean up, so the empty file is removed by hand. If that fails
    // too, the message gives its path, since no record points to it.
    if (sys::unlink_at(directory_fd.get(), temporary)) return fail(recovery.error());
    return fail(recovery.error() + " Empty staging file needs recovery: " + join_path(directory, temporary));
  }

  // From here the destructor takes care of the staging file and its record.
  return StagedSave(std::move(directory), lower_ascii(sha256), std::move(*recovery), std::move(temporary), name,
                    byte_length, limits.chunk_length, std::move(hasher), std::move(directory_fd), std::move(*file_fd));
}

Result<void> StagedSave::write_chunk(ByteView chunk, const std::function<void()>& written) {
  // The subtraction cannot wrap, because this check keeps written_ at or below expected_length_.
  // With 10 bytes declared and 8 written, a chunk of 2 passes and one of 3 is refused.
  if (chunk.empty() || chunk.size() > chunk_limit_ || chunk.size() > expected_length_ - written_)
    return fail("Original chunk length is invalid.");
  // A failed write may leave part of the chunk in the file while the hash and count stay behind,
  // so the save must not be continued after an error.
  if (!sys::write_all(file_fd_.get(), chunk)) return fail("Could not write the original.");
  if (written) written();
  // The disk starts on the chunk now, so that the flush when the save
  // finishes waits for the last ones only.
  sys::start_writeback(file_fd_.get(), written_, chunk.size());
  hasher_.update(chunk);
  written_ += chunk.size();
  return {};
}

Result<std::string> StagedSave::finish() {
  // The length is compared first, so an incomplete file fails before the hash is finalised.
  if (written_ != expected_length_ || hex_encode(hasher_.finish()) != expected_sha256_)
    return fail("Original integrity did not match.");
  if (!sys::full_flush(file_fd_.get())) return fail("Could not finish writing the original.");

  // Second pass: read back what the disk holds, through a duplicate so that
  // the staging descriptor itself stays as it was.
  {
    auto copy = sys::dup(file_fd_.get());
    if (!copy) return fail("Original file could not be verified.");
    auto status = sys::fstat(copy->get());
    if (!status) return fail("Original file could not be verified.");
    // Catches a file that was extended or cut short by something other than write_chunk.
    if (static_cast<std::uint64_t>(status->st_size) != written_) return fail("Original file length did not match.");
    if (!sys::seek(copy->get(), 0, SEEK_SET)) return fail("Original file could not be verified.");
    auto reread = Sha256::create();
    if (!reread) return fail("Original file could not be verified.");
    // One chunk-sized buffer serves the whole read, so memory use does not grow with the file.
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(chunk_limit_));
    for (;;) {
      auto n = sys::read(copy->get(), buffer.data(), buffer.size());
      if (!n) return fail("Original file could not be verified.");
      if (*n == 0) break;
      reread->update(ByteView(buffer.data(), *n));
    }
    if (hex_encode(reread->finish()) != expected_sha256_) return fail("Original file SHA-256 did not match.");
  }

  {
    UniqueFd reopened = TRY(open_directory(directory_));
    auto now = sys::fstat(reopened.get());
    if (!now) return fail("Save directory changed.");
    reopened.reset();
    auto then = sys::fstat(directory_fd_.get());
    if (!then) return fail("Save directory changed.");
    // If the path now leads to another directory, the link would land in the old one and the
    // returned path would be wrong.
    if (identity_of(*now) != identity_of(*then)) return fail("Save directory changed. Choose it again.");
  }

  TRY(recovery_.verify_partial(directory_fd_.get()));

  // The link gives the verified file a second name without copying data. EEXIST means that the
  // name was taken after new_with_limits looked.
  if (auto linked = sys::link_at(directory_fd_.get(), temporary_, directory_fd_.get(), name_); !linked) {
    if (linked.error() == EEXIST) return fail("ORIGINAL_SAVE_DESTINATION_EXISTS");
    return fail("The original could not be saved to this destination. Choose it again.");
  }

  auto published = sys::stat_at(directory_fd_.get(), name_);
  if (!published) return fail("Original staging identity is unavailable.");
  auto staged = sys::fstat(file_fd_.get());
  if (!staged) return fail("Original staging identity is unavailable.");
  // The link was made from the staging name, which could have been replaced, so the published file
  // is compared with the open descriptor that the bytes were written to.
  if (!S_ISREG(published->st_mode) || identity_of(*published) != identity_of(*staged)) {
    // NOTE: whatever now sits under the destination name is provably not the
    // file we linked, so it is someone else's and stays where it is.
    return fail("Original staging identity changed. Nothing was verified as saved.");
  }
  // The destination name already exists at this point, so a failure here is reported but leaves
  // the file in place.
  if (!sys::flush_directory(directory_fd_.get()))
    return fail("Original saved, but directory durability could not be confirmed.");
  return lossy_utf8(join_path(directory_, name_));
}

}  // namespace rilo::original_save
