// Large data through rilo-headless (its JSON lines on pipes, as automation
// and the tests drive it), each beside its floor on the same disk:
//   100 MiB original save in 1 MiB chunks (base64 in the lines, encoded
//     outside the timing) beside `dd conv=fdatasync` + `sha256sum` of the
//     same bytes;
//   15 MiB workspace save and load beside the in-process floors (sealing,
//     writing with a data flush; reading, opening).
// Rounds interleave each figure with its floor; medians are compared.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/base64.hpp"
#include "common/crypto.hpp"
#include "common/json.hpp"
#include "common/random.hpp"
#include "common/sys.hpp"
#include "rows.hpp"
#include "support/testing.hpp"
#include "workspace_cache/workspace_store.hpp"
#include "workspace_floors.hpp"

namespace {

using namespace rilo;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 5;
constexpr std::size_t kTotal = 100u * 1024 * 1024;
constexpr std::size_t kChunk = 1024u * 1024;
constexpr const char* kScope = "member-bench";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_headless: %s\n", what.c_str());
  std::exit(1);
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Reads lines raw from a pipe, so that a large line costs this side
// nothing but the read.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // The next line, without its newline.
  std::string_view next() {
    buffer_.erase(0, consumed_);
    consumed_ = 0;
    for (std::size_t scanned = 0;;) {
      auto newline = buffer_.find('\n', scanned);
      if (newline != std::string::npos) {
        consumed_ = newline + 1;
        return std::string_view(buffer_).substr(0, newline);
      }
      // Read straight into the buffer's free end.
      scanned = buffer_.size();
      constexpr std::size_t kRead = 1 << 20;
      if (buffer_.capacity() - scanned < kRead) buffer_.reserve(std::max(2 * buffer_.capacity(), scanned + kRead));
      const std::size_t room = buffer_.capacity();
      std::size_t got = 0;
      buffer_.resize_and_overwrite(room, [&](char* data, std::size_t) {
        auto n = sys::read(fd_, data + scanned, room - scanned);
        got = n ? *n : 0;
        return scanned + got;
      });
      if (got == 0) die("the other side ended");
    }
  }

 private:
  int fd_;
  std::string buffer_;
  std::size_t consumed_ = 0;
};

// rilo-headless on two pipes.
class Driver {
 public:
  explicit Driver(const std::string& home) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) die("pipe");
    std::string program = rilo::testing::binary_path("rilo-headless");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      execl(program.c_str(), program.c_str(), "--home", home.c_str(), nullptr);
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
    lines_.emplace(out_);
  }
  ~Driver() {
    close(in_);
    int status = 0;
    waitpid(pid_, &status, 0);
    close(out_);
  }

  void send(std::string_view line) {
    if (!sys::write_all(in_, as_bytes(line))) die("the driver stopped reading");
  }
  std::string_view next() { return lines_->next(); }
  // The next line parsed (small answers only).
  Json next_json() {
    auto parsed = parse_json(next());
    if (!parsed) die("unreadable output");
    return *parsed;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::optional<LineReader> lines_;
};

// The least any answer of this size costs on its way to a reader: a child
// process that writes a line of the same length, made once, to a pipe of
// the same 1 MiB (as rilo-headless widens its output) each time it is asked.
class BarePipe {
 public:
  explicit BarePipe(std::size_t length) {
    int ask[2], out[2];
    if (pipe2(ask, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) die("pipe");
    (void)fcntl(out[1], F_SETPIPE_SZ, 1 << 20);
    std::string line(length - 1, 'x');
    line.push_back('\n');
    pid_ = fork();
    if (pid_ == 0) {
      // Only its own two ends stay open here, so that the driver's pipes
      // still end when the driver closes them.
      if (dup2(ask[0], 0) < 0 || dup2(out[1], 1) < 0) _exit(1);
      close_range(3, ~0u, 0);
      char request;
      while (::read(0, &request, 1) == 1)
        if (!sys::write_all(1, as_bytes(line))) _exit(1);
      _exit(0);
    }
    close(ask[0]);
    close(out[1]);
    ask_ = ask[1];
    out_ = out[0];
    lines_.emplace(out_);
  }
  ~BarePipe() {
    close(ask_);
    int status = 0;
    waitpid(pid_, &status, 0);
    close(out_);
  }
  double transfer_ms() {
    auto start = Clock::now();
    if (::write(ask_, "?", 1) != 1) die("the bare pipe's writer ended");
    lines_->next();
    return ms_since(start);
  }

 private:
  pid_t pid_ = -1;
  int ask_ = -1, out_ = -1;
  std::optional<LineReader> lines_;
};

std::string call_line(int id, const char* command, Json args) {
  return to_json_text(Json{{"id", id}, {"cmd", command}, {"args", std::move(args)}}) + "\n";
}

double save_through_driver(Driver& driver, const std::string& dest, const std::string& sha256,
                           const std::vector<std::string>& chunk_lines) {
  driver.send(
      call_line(1, "begin_original_save", Json{{"name", "bench.bin"}, {"sha256", sha256}, {"byteLength", kTotal}}));
  if (!driver.next_json().contains("dialog")) die("no save panel");
  driver.send(to_json_text(Json{{"panel", dest}}) + "\n");
  Json begun = driver.next_json();
  if (!begun.contains("ok") || !begun["ok"].is_string()) die("begin failed: " + begun.dump());
  std::string session = begun["ok"].get<std::string>();

  auto start = Clock::now();
  for (const auto& prefix : chunk_lines) {
    driver.send(R"({"id":2,"cmd":"write_original_save","args":{"sessionId":")" + session + "\"}," + prefix);
    if (driver.next().find("\"ok\"") == std::string_view::npos) die("a write failed");
  }
  driver.send(call_line(3, "finish_original_save", Json{{"sessionId", session}}));
  Json finished = driver.next_json();
  double ms = ms_since(start);
  if (!finished.contains("ok")) die("finish failed: " + finished.dump());
  ::unlink(dest.c_str());
  return ms;
}

double dd_and_sha256sum(const std::string& source, const std::string& dest) {
  auto start = Clock::now();
  std::string command = "dd if='" + source + "' of='" + dest + "' bs=1M conv=fdatasync status=none && sha256sum '" +
                        dest + "' >/dev/null";
  if (std::system(command.c_str()) != 0) die("dd or sha256sum failed");
  double ms = ms_since(start);
  ::unlink(dest.c_str());
  return ms;
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  char dir_template[] = "/tmp/rilo-bench-XXXXXX";
  if (!mkdtemp(dir_template)) die("cannot make a temporary folder");
  const std::string root = dir_template;
  std::filesystem::create_directories(root + "/home");

  // The original: random bytes, their base64 lines made once.
  Bytes data = secure_random_bytes(kTotal);
  std::string sha256 = sha256_hex(data);
  std::vector<std::string> chunk_lines;
  for (std::size_t at = 0; at < kTotal; at += kChunk)
    chunk_lines.push_back(R"("binary":{"bytes":")" + base64_encode(ByteView(data.data() + at, kChunk)) + "\"}}\n");
  std::string source = root + "/source.bin";
  {
    auto fd = sys::open(source, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!fd || !sys::write_all(fd->get(), data)) die("cannot write the source file");
  }

  // The workspace: the save line made once.
  const std::string workspace = bench::make_workspace(workspace_cache::kMaxWorkspaceBytes);
  const std::string save_line = call_line(4, "save_workspace", Json{{"data", workspace}, {"scope", kScope}});
  const std::string load_line = call_line(5, "load_workspace", Json{{"scope", kScope}});
  bench::WorkspaceFloors floors(root + "/floor.bin", workspace.size());

  Driver driver(root + "/home");
  // One unmeasured round of each warms the page cache and the allocators.
  save_through_driver(driver, root + "/saved.bin", sha256, chunk_lines);
  dd_and_sha256sum(source, root + "/floor.bin");
  driver.send(save_line);
  if (driver.next().find("\"ok\"") == std::string_view::npos) die("the workspace save failed");

  // The load's answer once more, for its length.
  driver.send(load_line);
  BarePipe bare_pipe(driver.next().size() + 1);
  bare_pipe.transfer_ms();

  std::vector<double> saves, save_floors, ws_saves, ws_save_floors, ws_loads, ws_load_floors, answer_pipes;
  for (int round = 0; round < kRounds; ++round) {
    saves.push_back(save_through_driver(driver, root + "/saved.bin", sha256, chunk_lines));
    save_floors.push_back(dd_and_sha256sum(source, root + "/floor.bin"));

    auto start = Clock::now();
    driver.send(save_line);
    if (driver.next().find("\"ok\":null") == std::string_view::npos) die("the workspace save failed");
    ws_saves.push_back(ms_since(start));
    double floor_ms = 0;
    if (!floors.save(kScope, workspace, floor_ms)) die("the save floor failed");
    ws_save_floors.push_back(floor_ms);

    start = Clock::now();
    driver.send(load_line);
    std::size_t length = driver.next().size();
    ws_loads.push_back(ms_since(start));
    if (length < workspace.size()) die("the workspace did not load back");
    if (!floors.load(kScope, floor_ms)) die("the load floor failed");
    ws_load_floors.push_back(floor_ms);
    answer_pipes.push_back(bare_pipe.transfer_ms());
  }
  bench::row("100 MiB save through rilo-headless", bench::median(saves), "dd conv=fdatasync + sha256sum",
             bench::median(save_floors), "ms", bench::Better::Lower, 1.5);
  bench::row("15 MiB workspace save through rilo-headless", bench::median(ws_saves), "AES-GCM + write + fdatasync",
             bench::median(ws_save_floors), "ms", bench::Better::Lower, 2.0);
  bench::row("15 MiB workspace load through rilo-headless", bench::median(ws_loads), "read + AES-GCM open",
             bench::median(ws_load_floors), "ms", bench::Better::Lower, 2.0);
  // Nothing of a workspace may leave before all of it has opened (its tag
  // checked, its text found to be UTF-8), so a load through a pipe costs at
  // least its floor and then its answer's way through the pipe.
  const double load_and_pipe = bench::median(ws_load_floors) + bench::median(answer_pipes);
  std::printf(
      "15 MiB workspace load: its answer alone through a bare pipe takes %.3f ms; read + AES-GCM open + that pipe "
      "%.3f ms, and rilo-headless takes %.2fx that\n",
      bench::median(answer_pipes), load_and_pipe, bench::median(ws_loads) / load_and_pipe);
  std::printf("rilo-headless: %d interleaved rounds, medians, in %s\n", kRounds, root.c_str());
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return 0;
}
