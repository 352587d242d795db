#pragma once
// Helpers shared by the tests: temporary folders, MUST() for results that
// must hold, and a rilo-headless process driven over pipes.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace rilo::testing {

// Thrown by MUST() after it recorded the failure: GoogleTest ends the test
// there and goes on with the next one.
struct MustFailed {};

// Unwraps a result or fails the test at once (the binary's other tests still
// run).
#define MUST(...)                                                                         \
  ({                                                                                      \
    auto&& must_result_ = (__VA_ARGS__);                                                  \
    if (!must_result_.has_value()) {                                                      \
      ADD_FAILURE() << "MUST failed: " << ::testing::PrintToString(must_result_.error()); \
      throw ::rilo::testing::MustFailed{};                                                \
    }                                                                                     \
    std::move(must_result_).value();                                                      \
  })

// A fresh folder under /tmp, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void write_file(const std::string& path, const std::string& contents, int mode = 0644);
std::string read_file(const std::string& path);
bool path_exists(const std::string& path);

// The build's binaries (build/bin/...).
std::string binary_path(const std::string& name);
// ../shared/testdata/<relative>, or nullopt when the shared folder is absent.
std::optional<std::string> shared_testdata(const std::string& relative);

// A rilo-headless process with JSON lines over pipes; `program` names a copy
// of it to start instead of the build's.
class HeadlessProcess {
 public:
  explicit HeadlessProcess(std::vector<std::string> args = {}, std::vector<std::string> env = {},
                           std::string program = {});
  ~HeadlessProcess();
  HeadlessProcess(const HeadlessProcess&) = delete;

  void send(const Json& line);
  void send_raw(const std::string& text);
  void close_input();
  // The next output line, or nullopt when the process closed its output or
  // nothing arrived in time.
  std::optional<Json> next(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Reads lines until one matches; the lines read before it are kept in
  // skipped(). Fails the test on time-out.
  Json next_matching(const std::function<bool(const Json&)>& match,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Reads until the answer of call id arrives.
  Json answer(const Json& id, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits for the process to end; its exit status (or -1).
  int wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  pid_t pid() const { return pid_; }
  const std::vector<Json>& seen() const { return seen_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
  std::vector<Json> seen_;
};

}  // namespace rilo::testing
