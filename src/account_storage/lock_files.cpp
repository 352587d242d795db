#include "account_storage/lock_files.hpp"

#include <sys/file.h>

#include "common/sys.hpp"

namespace rilo::account_storage {

Result<LockFile> open_lock_file(const std::string& directory, std::string_view file_name) {
  const auto unavailable = [] { return fail(std::string(kStorageUnavailable)); };
  if (file_name.empty() || file_name.find('/') != std::string_view::npos) return unavailable();
  if (!sys::create_directories(directory)) return unavailable();
  auto dir = sys::open_directory(directory);
  if (!dir) return unavailable();
  const std::string name(file_name);

  // Whatever is there and is not a regular file (a link, a directory, a
  // device) is refused and left alone.
  if (auto existing = sys::stat_at(dir->get(), name); existing && !S_ISREG(existing->st_mode)) return unavailable();
  auto fd = sys::open_at(dir->get(), name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (!fd) return unavailable();
  // Something may have been swapped in between the look and the open.
  auto opened = sys::fstat(fd->get());
  if (!opened || !S_ISREG(opened->st_mode)) return unavailable();
  return LockFile(std::move(*fd));
}

Result<LockFile> credential_lock(const platform::App& app, std::string_view file_name) {
  TRY(oidc_keyring_service(core::config_of(app)));
  auto directory = app.data_dir();
  if (!directory) return fail(std::string(kStorageUnavailable));
  return open_lock_file(*directory, file_name);
}

}  // namespace rilo::account_storage

namespace rilo::account_storage::account_session {

bool try_lock(const account_storage::LockFile& file) { return sys::flock(file.fd(), LOCK_EX | LOCK_NB).has_value(); }

}  // namespace rilo::account_storage::account_session
