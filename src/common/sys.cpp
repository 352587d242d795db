/*
 * Wraps Linux file, directory and process calls as functions that mostly return either a value or
 * the errno of the failure. last_error is taken right after a failed call, before another call can
 * change errno. Larger operations build on the small ones: read_to_end and copy_contents loop over
 * read, and DirectoryReader::open starts from dup. New descriptors are handed out as UniqueFd with
 * close-on-exec set, while plain int descriptors stay the caller's to close.
 */
#include "common/sys.hpp"

#include <dirent.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/sys_retry.hpp"

namespace rilo::sys {
namespace {

using detail::last_error;
using detail::retry;

}  // namespace

SysResult<UniqueFd> open(const std::string& path, int flags, mode_t mode) {
  // O_CLOEXEC is added whatever the caller passes, so the descriptor does not leak into a program
  // started by exec; mode counts only when flags can create a file.
  int fd = retry([&] { return ::open(path.c_str(), flags | O_CLOEXEC, mode); });
  if (fd < 0) return last_error();
  return UniqueFd(fd);
}

SysResult<UniqueFd> open_at(int dir_fd, const std::string& name, int flags, mode_t mode) {
  int fd = retry([&] { return ::openat(dir_fd, name.c_str(), flags | O_CLOEXEC, mode); });
  if (fd < 0) return last_error();
  return UniqueFd(fd);
}

SysResult<UniqueFd> open_directory(const std::string& path) { return open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW); }

SysResult<UniqueFd> open_directory_at(int dir_fd, const std::string& name) {
  return open_at(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
}

SysResult<struct stat> fstat(int fd) {
  struct stat st {};
  if (retry([&] { return ::fstat(fd, &st); }) != 0) return last_error();
  return st;
}

SysResult<struct stat> stat_at(int dir_fd, const std::string& name) {
  struct stat st {};
  if (retry([&] { return ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW); }) != 0) return last_error();
  return st;
}

SysResult<struct statvfs> fstatvfs(int fd) {
  struct statvfs st {};
  if (retry([&] { return ::fstatvfs(fd, &st); }) != 0) return last_error();
  return st;
}

SysResult<std::optional<BirthTime>> birth_time_at(int dir_fd, const std::string& name) {
  struct statx st {};
  const int flags = AT_SYMLINK_NOFOLLOW | (name.empty() ? AT_EMPTY_PATH : 0);
  if (::statx(dir_fd, name.c_str(), flags, STATX_BTIME, &st) != 0) return last_error();
  // statx can succeed without a birth time; the returned mask tells whether stx_btime was filled
  // in.
  if ((st.stx_mask & STATX_BTIME) == 0) return std::optional<BirthTime>();
  return std::optional<BirthTime>(BirthTime{st.stx_btime.tv_sec, st.stx_btime.tv_nsec});
}

SysResult<std::uint32_t> inode_generation(int fd) {
  // The request is declared for a long, but file systems store an int at the
  // address: read the first four bytes, whatever the byte order.
  long buffer = 0;
  if (retry([&] { return ::ioctl(fd, FS_IOC_GETVERSION, &buffer); }) != 0) return last_error();
  std::uint32_t generation = 0;
  std::memcpy(&generation, &buffer, sizeof generation);
  return generation;
}

SysResult<std::size_t> read(int fd, void* buffer, std::size_t size) {
  ssize_t n = retry([&] { return ::read(fd, buffer, size); });
  if (n < 0) return last_error();
  return static_cast<std::size_t>(n);
}

SysResult<std::size_t> pread(int fd, void* buffer, std::size_t size, off_t offset) {
  ssize_t n = retry([&] { return ::pread(fd, buffer, size, offset); });
  if (n < 0) return last_error();
  return static_cast<std::size_t>(n);
}

SysResult<void> write_all(int fd, ByteView bytes) {
  std::size_t done = 0;
  // A write may take only part of the data: if 4096 of 10000 bytes go out, the next call offers
  // the other 5904. After an error, the part already written stays written.
  while (done < bytes.size()) {
    ssize_t n = retry([&] { return ::write(fd, bytes.data() + done, bytes.size() - done); });
    if (n < 0) return last_error();
    // No progress on a non-empty request becomes EIO, as trying again could loop for ever.
    if (n == 0) return std::unexpected(EIO);
    done += static_cast<std::size_t>(n);
  }
  return {};
}

SysResult<void> pwrite_all(int fd, ByteView bytes, off_t offset) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = retry(
        [&] { return ::pwrite(fd, bytes.data() + done, bytes.size() - done, offset + static_cast<off_t>(done)); });
    if (n < 0) return last_error();
    if (n == 0) return std::unexpected(EIO);
    done += static_cast<std::size_t>(n);
  }
  return {};
}

SysResult<Bytes> read_to_end(int fd, std::size_t limit) {
  Bytes out;
  std::uint8_t buffer[65536];
  for (;;) {
    auto n = read(fd, buffer, sizeof buffer);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    // Checked before appending, so out never exceeds limit: with a limit of 100000, a first read
    // of 65536 fits, and a second of 40000 gives EFBIG and drops what was read. A file of exactly
    // limit bytes passes.
    if (out.size() + *n > limit) return std::unexpected(EFBIG);
    out.insert(out.end(), buffer, buffer + *n);
  }
}

SysResult<void> full_flush(int fd) {
  if (retry([&] { return ::fdatasync(fd); }) != 0) return last_error();
  return {};
}

SysResult<void> flush_directory(int dir_fd) {
  if (retry([&] { return ::fsync(dir_fd); }) != 0) return last_error();
  return {};
}

void start_writeback(int fd, std::uint64_t offset, std::uint64_t length) {
#if defined(__linux__)
  (void)::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(length), SYNC_FILE_RANGE_WRITE);
#else
  (void)fd, (void)offset, (void)length;
#endif
}

SysResult<void> link_at(int old_dir, const std::string& old_name, int new_dir, const std::string& new_name) {
  if (retry([&] { return ::linkat(old_dir, old_name.c_str(), new_dir, new_name.c_str(), 0); }) != 0)
    return last_error();
  return {};
}

SysResult<void> unlink_at(int dir_fd, const std::string& name, int flags) {
  if (retry([&] { return ::unlinkat(dir_fd, name.c_str(), flags); }) != 0) return last_error();
  return {};
}

SysResult<void> rename_at(int old_dir, const std::string& old_name, int new_dir, const std::string& new_name) {
  if (retry([&] { return ::renameat(old_dir, old_name.c_str(), new_dir, new_name.c_str()); }) != 0) return last_error();
  return {};
}

SysResult<void> rename_noreplace_at(int old_dir, const std::string& old_name, int new_dir,
                                    const std::string& new_name) {
  if (retry([&] { return ::renameat2(old_dir, old_name.c_str(), new_dir, new_name.c_str(), RENAME_NOREPLACE); }) != 0)
    return last_error();
  return {};
}

SysResult<void> rename_exchange_at(int old_dir, const std::string& old_name, int new_dir, const std::string& new_name) {
  if (retry([&] { return ::renameat2(old_dir, old_name.c_str(), new_dir, new_name.c_str(), RENAME_EXCHANGE); }) != 0)
    return last_error();
  return {};
}

SysResult<void> mkdir_at(int dir_fd, const std::string& name, mode_t mode) {
  if (retry([&] { return ::mkdirat(dir_fd, name.c_str(), mode); }) != 0) return last_error();
  return {};
}

SysResult<void> ftruncate(int fd, off_t length) {
  if (retry([&] { return ::ftruncate(fd, length); }) != 0) return last_error();
  return {};
}

SysResult<void> fchmod(int fd, mode_t mode) {
  if (retry([&] { return ::fchmod(fd, mode); }) != 0) return last_error();
  return {};
}

SysResult<void> copy_contents(int in_fd, int out_fd) {
  bool in_kernel = true;
  for (;;) {
    if (in_kernel) {
      // Null offset pointers make the kernel use and advance both descriptors' file offsets. Each
      // call copies at most 1 GiB, so the loop goes on until 0 marks the end of the input.
      ssize_t n = retry([&] { return ::copy_file_range(in_fd, nullptr, out_fd, nullptr, 1 << 30, 0); });
      if (n > 0) continue;
      if (n == 0) return {};
      // These errors select the buffered copy; any other ends the call. The offsets have already
      // moved past whatever the kernel copied, so the buffered copy resumes there, and in_kernel
      // stays false for the remaining rounds.
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return last_error();
      in_kernel = false;
    }
    std::uint8_t buffer[65536];
    auto got = read(in_fd, buffer, sizeof buffer);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return {};
    if (auto put = write_all(out_fd, ByteView(buffer, *got)); !put) return put;
  }
}

SysResult<void> flock(int fd, int operation) {
  // The lock belongs to the open file description, so descriptors made by dup share it. Without
  // LOCK_NB, the call waits for a conflicting holder.
  if (retry([&] { return ::flock(fd, operation); }) != 0) return last_error();
  return {};
}

SysResult<void> signal_zero(pid_t pid) {
  if (::kill(pid, 0) != 0) return last_error();
  return {};
}

SysResult<void> create_directories(const std::string& path, mode_t mode) {
  if (path.empty()) return std::unexpected(ENOENT);
  std::string partial;
  std::size_t pos = 0;
  // Each round takes the path up to the next slash, so parents come before children: /a/b yields
  // an empty prefix, which is skipped, then /a, then /a/b.
  while (pos <= path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    partial = path.substr(0, next);
    pos = next + 1;
    if (partial.empty()) continue;
    // EEXIST is accepted for a directory already there or made meanwhile by another process. A
    // plain file gives it too, hence the check of the whole path after the loop.
    if (retry([&] { return ::mkdir(partial.c_str(), mode); }) != 0 && errno != EEXIST) return last_error();
  }
  struct stat st {};
  if (retry([&] { return ::stat(path.c_str(), &st); }) != 0) return last_error();
  if (!S_ISDIR(st.st_mode)) return std::unexpected(ENOTDIR);
  return {};
}

SysResult<struct stat> stat_path(const std::string& path) {
  struct stat st {};
  if (retry([&] { return ::stat(path.c_str(), &st); }) != 0) return last_error();
  return st;
}

SysResult<std::string> real_path(const std::string& path) {
  // c_str() is read only up to the first NUL, so realpath would resolve a shorter path than the
  // caller gave.
  if (path.find('\0') != std::string::npos) return std::unexpected(EINVAL);
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return last_error();
  std::string out(resolved);
  std::free(resolved);
  return out;
}

SysResult<UniqueFd> dup(int fd) {
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return last_error();
  return UniqueFd(copy);
}

SysResult<off_t> seek(int fd, off_t offset, int whence) {
  off_t at = ::lseek(fd, offset, whence);
  if (at < 0) return last_error();
  return at;
}

SysResult<DirectoryReader> DirectoryReader::open(int dir_fd) {
  // The duplicate shares its file offset with dir_fd, so the stream is rewound below to start at
  // the first entry even after an earlier reader. Two readers of one dir_fd therefore disturb each
  // other.
  auto copy = dup(dir_fd);
  if (!copy) return std::unexpected(copy.error());
  DIR* stream = ::fdopendir(copy->get());
  // On failure copy still owns the descriptor and closes it on return. On success closedir will
  // close it, so copy must let go or it would be closed twice.
  if (!stream) return last_error();
  copy->release();  // the stream owns it now
  ::rewinddir(stream);
  return DirectoryReader(stream);
}

// Emptying other leaves one owner, so closedir runs once. A moved-from reader may only be
// destroyed, as next needs a stream.
DirectoryReader::DirectoryReader(DirectoryReader&& other) noexcept : stream_(std::exchange(other.stream_, nullptr)) {}

DirectoryReader::~DirectoryReader() {
  if (stream_) ::closedir(static_cast<DIR*>(stream_));
}

SysResult<std::optional<std::string>> DirectoryReader::next() {
  for (;;) {
    // readdir returns null both at the end and on failure; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    const dirent* entry = ::readdir(static_cast<DIR*>(stream_));
    if (!entry) {
      if (errno != 0) return last_error();
      return std::optional<std::string>();
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    return std::optional<std::string>(entry->d_name);
  }
}

uid_t effective_uid() { return ::geteuid(); }

pid_t process_id() { return ::getpid(); }

}  // namespace rilo::sys
