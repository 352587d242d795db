#pragma once
// The syscall layer's symbolic links (beside sys.hpp, same rules): errno
// captured on the spot and returned as the error value.

#include <string>

#include "common/sys.hpp"

namespace rilo::sys {

// Creates name in dir_fd as a symbolic link holding target (symlinkat).
SysResult<void> symlink_at(const std::string& target, int dir_fd, const std::string& name);

// The text a symbolic link holds (readlinkat); EINVAL when name is not a
// link. Texts longer than limit fail with ENAMETOOLONG.
SysResult<std::string> read_link_at(int dir_fd, const std::string& name, std::size_t limit = 4096);

}  // namespace rilo::sys
