#pragma once
// The syscall layer. Each call is wrapped once: errno is captured on the spot
// and returned as the error value, EINTR is retried, descriptors come back
// owned. Nothing outside this file reads errno. Turn an error into the text
// the web client sees with os_error_text(error).
//
// Linux mapping of the durable flush: files use fdatasync, directories fsync.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "common/bytes.hpp"
#include "common/os_error.hpp"
#include "common/result.hpp"
#include "common/unique_fd.hpp"

namespace rilo::sys {

template <class T>
using SysResult = Expected<T, int>;  // error: errno value

SysResult<UniqueFd> open(const std::string& path, int flags, mode_t mode = 0);
SysResult<UniqueFd> open_at(int dir_fd, const std::string& name, int flags, mode_t mode = 0);
// Opens a directory without following a final symbolic link.
SysResult<UniqueFd> open_directory(const std::string& path);
SysResult<UniqueFd> open_directory_at(int dir_fd, const std::string& name);

SysResult<struct stat> fstat(int fd);
// Status of name relative to dir_fd, never following a final symbolic link.
SysResult<struct stat> stat_at(int dir_fd, const std::string& name);
SysResult<struct statvfs> fstatvfs(int fd);

// When a file came to be, from statx: its birth time, where the file
// system reports one. nullopt when it reports none (the call itself may
// still fail with an error).
struct BirthTime {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
  bool operator==(const BirthTime&) const = default;
};
// Birth time of name relative to dir_fd, never following a final symbolic
// link; with an empty name, of dir_fd itself (any open file).
SysResult<std::optional<BirthTime>> birth_time_at(int dir_fd, const std::string& name);
// The inode generation of an open file (ioctl FS_IOC_GETVERSION): a number
// the file system draws anew when it reuses an inode number. ENOTTY and the
// like where the file system keeps none.
SysResult<std::uint32_t> inode_generation(int fd);

// Reads up to size bytes; returns the count (0 at end of file).
SysResult<std::size_t> read(int fd, void* buffer, std::size_t size);
SysResult<std::size_t> pread(int fd, void* buffer, std::size_t size, off_t offset);
// Writes every byte or fails.
SysResult<void> write_all(int fd, ByteView bytes);
SysResult<void> pwrite_all(int fd, ByteView bytes, off_t offset);
// Reads the whole file from its current offset.
SysResult<Bytes> read_to_end(int fd, std::size_t limit = static_cast<std::size_t>(-1));

// The durable flush of file data (fdatasync) and of a directory's entries (fsync).
SysResult<void> full_flush(int fd);
SysResult<void> flush_directory(int dir_fd);
// Starts writing a range of a file's data to the disk without waiting for it
// (sync_file_range); a hint: what it cannot do is left to the flush.
void start_writeback(int fd, std::uint64_t offset, std::uint64_t length);

SysResult<void> link_at(int old_dir, const std::string& old_name, int new_dir, const std::string& new_name);
SysResult<void> unlink_at(int dir_fd, const std::string& name, int flags = 0);
SysResult<void> rename_at(int old_dir, const std::string& old_name, int new_dir, const std::string& new_name);
// Renames without replacing an existing target (renameat2 RENAME_NOREPLACE).
SysResult<void> rename_noreplace_at(int old_dir, const std::string& old_name, int new_dir, const std::string& new_name);
// Swaps two existing names atomically (renameat2 RENAME_EXCHANGE); EINVAL
// or ENOTSUP where the file system cannot.
SysResult<void> rename_exchange_at(int old_dir, const std::string& old_name, int new_dir, const std::string& new_name);
SysResult<void> mkdir_at(int dir_fd, const std::string& name, mode_t mode);
SysResult<void> ftruncate(int fd, off_t length);
SysResult<void> fchmod(int fd, mode_t mode);

// Copies everything from in_fd's offset to its end into out_fd at its
// offset, in the kernel where it can (copy_file_range), else by reading and
// writing.
SysResult<void> copy_contents(int in_fd, int out_fd);

// flock with LOCK_NB: error EWOULDBLOCK when another holder has it.
SysResult<void> flock(int fd, int operation);

// kill(pid, 0): success when the process exists (or exists and is not ours).
SysResult<void> signal_zero(pid_t pid);

// Creates every missing directory of path (mode 0700 for new ones, unless
// another mode is given; the process's umask applies).
SysResult<void> create_directories(const std::string& path, mode_t mode = 0700);

// Status of path, following symbolic links.
SysResult<struct stat> stat_path(const std::string& path);

// The absolute path of path with every symbolic link resolved (realpath).
// A path holding a NUL byte fails with EINVAL.
SysResult<std::string> real_path(const std::string& path);

// A second descriptor for the same open file (close-on-exec); it shares the
// file offset with fd.
SysResult<UniqueFd> dup(int fd);
SysResult<off_t> seek(int fd, off_t offset, int whence);

// Reads the entries of an open directory one at a time, without "." and
// "..". The reader works on its own duplicate of the descriptor.
class DirectoryReader {
 public:
  static SysResult<DirectoryReader> open(int dir_fd);
  DirectoryReader(DirectoryReader&& other) noexcept;
  DirectoryReader& operator=(DirectoryReader&&) = delete;
  DirectoryReader(const DirectoryReader&) = delete;
  ~DirectoryReader();
  // The next entry's name; nullopt at the end; an error when reading failed.
  SysResult<std::optional<std::string>> next();

 private:
  explicit DirectoryReader(void* stream) : stream_(stream) {}
  void* stream_;
};

uid_t effective_uid();
pid_t process_id();

}  // namespace rilo::sys
