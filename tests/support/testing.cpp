/*
 * Provides scratch directories, file helpers and a child process driven by JSON lines over pipes.
 * HeadlessProcess writes lines to the child's stdin; next() gathers its stdout in buffer_, cuts it
 * at newlines and keeps each parsed line in seen_. next_matching() and answer() build on next().
 * Nothing here locks, so one thread at a time should use an instance.
 */
#include "support/testing.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace rilo::testing {

TempDir::TempDir() {
  // A writable array is needed because mkdtemp replaces the X characters in place.
  char templ[] = "/tmp/rilo-test-XXXXXX";
  char* made = mkdtemp(templ);
  if (!made) std::abort();
  path_ = made;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make everything removable first (tests create read-only files).
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Entries cannot be removed from a directory lacking write or search permission, so it is
    // opened up before the iterator descends. Symlinks are skipped because chmod would follow them
    // and change the target.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::string& path, const std::string& contents, int mode) {
  // The umask can reduce this mode, and an existing file ignores it, so fchmod sets it exactly
  // afterwards.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
  ::fchmod(fd, static_cast<mode_t>(mode));
  ::close(fd);
}

// A file that cannot be opened yields an empty string, the same as an empty file.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool path_exists(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a dangling symlink counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

std::string binary_path(const std::string& name) { return std::string(RILO_BINARY_DIR) + "/bin/" + name; }

std::optional<std::string> shared_testdata(const std::string& relative) {
  std::string path = std::string(RILO_SHARED_DIR) + "/testdata/" + relative;
  if (!path_exists(path)) return std::nullopt;
  return path;
}

HeadlessProcess::HeadlessProcess(std::vector<std::string> args, std::vector<std::string> env, std::string program) {
  int to_child[2], from_child[2];
  // Close-on-exec keeps the original pipe ends out of the new program; the copies dup2 makes on 0
  // and 1 stay open. If the child kept the write end of its own stdin, it would not see end of
  // input.
  if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) std::abort();
  if (program.empty()) program = binary_path("rilo-headless");
  pid_ = fork();
  if (pid_ == 0) {
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    // putenv stores the pointer itself, which is enough here because the strings live until execv.
    for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> argv;
    argv.push_back(program.data());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    // Reached when execv fails; _exit skips the exit handlers and stdio buffers inherited from the
    // parent.
    _exit(127);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  in_ = to_child[1];
  out_ = from_child[0];
  signal(SIGPIPE, SIG_IGN);
}

HeadlessProcess::~HeadlessProcess() {
  close_input();
  if (pid_ > 0) {
    int status = 0;
    // After end of input the child gets about 2 seconds (100 waits of 20 ms) to exit before it is
    // killed. The final waitpid reaps it, so no zombie remains.
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  if (out_ >= 0) ::close(out_);
}

void HeadlessProcess::send(const Json& line) { send_raw(to_json_text(line) + "\n"); }

void HeadlessProcess::send_raw(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(in_, text.data() + done, text.size() - done);
    if (n <= 0) {
      ADD_FAILURE() << "cannot write to rilo-headless";
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

void HeadlessProcess::close_input() {
  if (in_ >= 0) {
    ::close(in_);
    // Marks the pipe as closed, so the destructor can call this again harmlessly.
    in_ = -1;
  }
}

std::optional<Json> HeadlessProcess::next(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Buffered lines come first, since one read may bring several; they are returned even with a
    // zero timeout.
    auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      auto parsed = parse_json(line);
      if (!parsed) {
        ADD_FAILURE() << "rilo-headless printed a line that is not JSON: " << line;
        continue;
      }
      seen_.push_back(*parsed);
      return *parsed;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char chunk[65536];
    ssize_t n = ::read(out_, chunk, sizeof chunk);
    // End of output gives nullopt just as a timeout does. An unfinished line stays in buffer_ for
    // a later call.
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

Json HeadlessProcess::next_matching(const std::function<bool(const Json&)>& match, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // All lines share one deadline: with 1000 ms, a non-matching line after 300 ms leaves about
    // 700. Skipped lines are consumed but remain in seen_.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto line = next(left.count() > 0 ? left : std::chrono::milliseconds(0));
    if (!line) {
      ADD_FAILURE() << "rilo-headless: the expected line did not arrive";
      return Json();
    }
    if (match(*line)) return *line;
  }
}

Json HeadlessProcess::answer(const Json& id, std::chrono::milliseconds timeout) {
  return next_matching([&](const Json& j) { return j.is_object() && j.contains("id") && j["id"] == id; }, timeout);
}

int HeadlessProcess::wait_exit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // Already reaped, so the destructor must not wait for or signal this pid.
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A timeout returns -1, as does death by signal, but here pid_ is kept and the destructor still
  // cleans up.
  return -1;
}

}  // namespace rilo::testing
