/*
 * Creates and reads symbolic links relative to an open directory descriptor, turning a failed
 * system call into its errno value.
 */
#include "common/sys_links.hpp"

#include <unistd.h>

#include <cerrno>

#include "common/sys_retry.hpp"

namespace rilo::sys {

using detail::last_error;

SysResult<void> symlink_at(const std::string& target, int dir_fd, const std::string& name) {
  if (::symlinkat(target.c_str(), dir_fd, name.c_str()) != 0) return last_error();
  return {};
}

SysResult<std::string> read_link_at(int dir_fd, const std::string& name, std::size_t limit) {
  // readlinkat cuts long texts silently, so one spare byte exposes them: with limit 4096, a
  // returned length of 4097 means too long.
  std::string text(limit + 1, '\0');
  ssize_t length = ::readlinkat(dir_fd, name.c_str(), text.data(), text.size());
  if (length < 0) return last_error();
  if (static_cast<std::size_t>(length) > limit) return std::unexpected(ENAMETOOLONG);
  text.resize(static_cast<std::size_t>(length));
  return text;
}

}  // namespace rilo::sys
