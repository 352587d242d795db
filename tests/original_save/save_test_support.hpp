#pragma once
// Small helpers for the save tests: folder listings, digests, a process id
// that is certainly gone.

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/bytes.hpp"
#include "common/crypto.hpp"
#include "core/commands.hpp"
#include "platform/headless/headless_host.hpp"
#include "support/testing.hpp"

namespace rilo::testing {

inline std::vector<std::string> list_dir(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(path.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

inline std::vector<std::string> staging_files(const std::string& path) {
  std::vector<std::string> out;
  for (auto& name : list_dir(path))
    if (name.rfind(".rilo-original-", 0) == 0) out.push_back(name);
  return out;
}

inline std::string sha_of(const std::string& data) { return sha256_hex(as_bytes(data)); }

inline std::string pattern_bytes(std::size_t size, unsigned seed = 7) {
  std::string data(size, '\0');
  unsigned x = seed;
  for (auto& c : data) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return data;
}

// Puts a different file (a new inode) under path: the replacement exists
// before the old file goes, so the file system cannot hand the old inode
// number straight back.
inline void replace_file(const std::string& path, const std::string& contents) {
  std::string fresh = path + ".replacement";
  write_file(fresh, contents, 0600);
  ::rename(fresh.c_str(), path.c_str());
}

// Runs one command handler as the dispatcher would, called from the window
// with that label, and returns its answer.
inline platform::CommandOutcome call_handler(platform::App& app, const core::CommandHandler& handler, Json args,
                                             const std::string& window_label = "main") {
  platform::Invocation invocation;
  invocation.args = std::move(args);
  invocation.window = std::make_shared<platform::headless::HeadlessWindow>(window_label);
  platform::CommandOutcome outcome;
  invocation.responder = platform::Responder([&](platform::CommandOutcome o) { outcome = std::move(o); });
  core::CommandTable::run(app, std::move(invocation), handler);
  return outcome;
}

// The id of a child that has exited and been reaped.
inline pid_t dead_pid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

}  // namespace rilo::testing
