// Desktop benchmarks: rilo-desktop (its benchmark variant, the real host with
// a benchmark page) against a bare WebKitGTK window with an echo handler
// (bench-bare-echo-window), showing the same page from the same asset table.
//
//   round trip p50      a command call answered by the host, per call
//   write throughput    1 MiB chunks into a save session (bare: binary POSTs)
//   start-up            exec to the main page loaded
//   peak memory         largest summed RSS of the process tree
//
// and the asset table's cost: rilo-desktop-bench-large carries a generated
// 300-file, 20 MiB web app around the same page; against the 3-file page:
//
//   pack time           rilo-asset-pack over the folder
//   program size        the linked program
//   start-up            exec to the main page loaded (first paint follows)
//
// Prints each figure, the ratio rilo / bare and the goal. Runs on a private
// virtual display when there is no display.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../rows.hpp"
#include "common/json.hpp"

namespace {

using namespace std::chrono_literals;
using rilo::Json;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Returns standard output only. A command that cannot be started gives an empty string, and the
// exit status is dropped.
std::string shell_output(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    pclose(p);
  }
  return out;
}

// Summed resident memory (KiB) of a process and all its descendants.
long tree_rss_kib(pid_t root) {
  // One pass over /proc collects each process's parent and resident size; the climb below then
  // decides which belong to the tree. Pages shared between processes count once in each of them.
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, long> rss;
  DIR* proc = opendir("/proc");
  if (!proc) return 0;
  while (dirent* e = readdir(proc)) {
    pid_t pid = std::atoi(e->d_name);
    // Entries that are not processes, such as "self" or "meminfo", turn into 0 here.
    if (pid <= 0) continue;
    // A process that ends during the scan yields no lines and is left out. One without a VmRSS
    // line, such as a kernel thread, never enters rss.
    std::ifstream status("/proc/" + std::string(e->d_name) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("PPid:", 0) == 0) parent[pid] = std::atoi(line.c_str() + 5);
      if (line.rfind("VmRSS:", 0) == 0) rss[pid] = std::atol(line.c_str() + 6);
    }
  }
  closedir(proc);
  long total = 0;
  for (const auto& [pid, kib] : rss) {
    // Climbs from each process towards the root. With root 100, child 120 and grandchild 130, the
    // climb 130, 120, 100 adds the grandchild's memory once. An unknown parent becomes 0 and ends
    // the climb, as does reaching process 1.
    for (pid_t p = pid; p > 1; p = parent.count(p) ? parent[p] : 0) {
      if (p == root) {
        total += kib;
        break;
      }
    }
  }
  return total;
}

// One running window, driven by JSON lines over two pipes while a thread samples its memory. The
// constructor starts the process and the destructor ends and reaps it. Calls are meant to come one
// at a time, since wait_for drops lines that do not match.
class App {
 public:
  App(const std::string& binary, const std::string& home) {
    int to_child[2], from_child[2];
    // With O_CLOEXEC the pipe ends vanish at exec, while the copies that dup2 makes as descriptors
    // 0 and 1 stay open. Otherwise the child would hold the write end of its own input and never
    // see it end.
    if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) std::abort();
    // Taken before fork, so the start-up figure includes creating the process.
    started_ = Clock::now();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(to_child[0], 0);
      dup2(from_child[1], 1);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      // A home and XDG folders of its own keep the caches and settings of the user or of an
      // earlier run out of the figures.
      setenv("HOME", home.c_str(), 1);
      setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
      setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
      setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
      setenv("NO_AT_BRIDGE", "1", 1);
      execl(binary.c_str(), binary.c_str(), nullptr);
      // Reached only if exec fails. The parent then sees the output pipe end, and wait_loaded
      // returns nothing without waiting out its time limit.
      _exit(127);
    }
    close(to_child[0]);
    // The parent must give up its copy of the write end, or reading would never report that the
    // child has gone.
    close(from_child[1]);
    in_ = to_child[1];
    out_ = from_child[0];
    // Started after pid_ is set, because the thread reads it. This thread is the only writer of
    // peak_kib_, so the separate load and store cannot lose a value. A peak shorter than the
    // sampling interval can be missed.
    sampler_ = std::thread([this] {
      while (!stop_) {
        peak_kib_ = std::max(peak_kib_.load(), tree_rss_kib(pid_));
        std::this_thread::sleep_for(20ms);
      }
    });
  }

  ~App() {
    // The sampler is joined first, so it never looks up a process id that has been reaped and
    // perhaps reused, and because destroying a joinable thread would terminate the program.
    stop_ = true;
    sampler_.join();
    kill(pid_, SIGTERM);
    // Gives the process about 5 s (100 checks, 50 ms apart) to leave after SIGTERM, then kills it
    // and waits, so that no zombie stays behind.
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) break;
      std::this_thread::sleep_for(50ms);
      if (i == 99) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
    close(in_);
    close(out_);
  }

  // Milliseconds from exec to the main page loaded.
  std::optional<double> wait_loaded() {
    auto line = wait_for([](const Json& l) { return l.contains("page_loaded") && l["page_loaded"] == "main"; }, 60s);
    if (!line) return std::nullopt;
    return ms_since(started_);
  }

  // Runs an async function body in the page and returns its value. No result means a failed write,
  // a timeout, the end of the process or an error reply; only the error reply is printed.
  std::optional<Json> eval(const std::string& body, std::chrono::seconds timeout = 120s) {
    // Ids are not reused within an App, so a late reply to a call that timed out cannot be taken
    // for the next one's.
    int id = next_id_++;
    std::string line = rilo::to_json_text(Json{{"id", id}, {"eval", body}}) + "\n";
    if (write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return std::nullopt;
    auto answer = wait_for([&](const Json& l) { return l.contains("id") && l["id"] == id; }, timeout);
    if (!answer || !answer->contains("ok")) {
      if (answer) std::fprintf(stderr, "evaluation failed: %s\n", answer->dump().c_str());
      return std::nullopt;
    }
    return (*answer)["ok"];
  }

  // Asks the program for its main window's X id, which answer_save_panel needs to tell the panel
  // from that window.
  std::optional<std::uint64_t> xid() {
    int id = next_id_++;
    std::string line = rilo::to_json_text(Json{{"id", id}, {"xid", true}}) + "\n";
    if (write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return std::nullopt;
    auto answer = wait_for([&](const Json& l) { return l.contains("id") && l["id"] == id; }, 10s);
    if (!answer || !answer->contains("ok")) return std::nullopt;
    return (*answer)["ok"].get<std::uint64_t>();
  }

  double peak_mib() const { return peak_kib_ / 1024.0; }

 private:
  // Returns the first line that parses and matches, and discards those before it. Lines already
  // buffered are examined before the deadline, so a reply that has arrived is found even when time
  // is up.
  std::optional<Json> wait_for(const std::function<bool(const Json&)>& match, std::chrono::seconds timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
      auto newline = buffer_.find('\n');
      if (newline != std::string::npos) {
        std::string line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        auto parsed = rilo::parse_json(line);
        if (parsed && match(*parsed)) return *parsed;
        continue;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      // A timeout or an interrupted poll goes round again, and the check above decides whether
      // time is left.
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[65536];
      ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, n);
    }
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  // Holds what was read beyond the last line taken, so it must survive from one wait_for to the
  // next.
  std::string buffer_;
  int next_id_ = 1;
  Clock::time_point started_;
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_kib_{0};
  std::thread sampler_;
};

// The vectors gain at most one value per round and are reduced to medians. The optional figures
// and the note are overwritten, so they show the last round that set them.
struct Figures {
  std::vector<double> startup_ms, round_trip_ms, write_mib_s, peak_mib;
  std::optional<double> extra_round_trip_ms;  // rilo: a program command through the task pool
  std::optional<double> ipc_write_mib_s;      // rilo: binary IPC without a save session
  std::optional<double> hashed_write_mib_s;   // rilo: the same, each chunk hashed (SHA-256) before the answer
  std::string write_note;
};

using rilo::bench::Better;
using rilo::bench::median;
using rilo::bench::row;

// Chooses `path` in the save panel that the last call opened.
bool answer_save_panel(std::uint64_t main_xid, const std::string& path) {
  // Waits about 10 s (100 tries, 100 ms apart) for a window other than the main one to become
  // active, since keys typed earlier would go to the page.
  for (int i = 0; i < 100; ++i) {
    std::string active = shell_output("xdotool getactivewindow 2>/dev/null");
    if (!active.empty() && std::stoull(active) != main_xid) {
      // Ctrl+A selects any name already in the field, so that the typed path replaces it. The path
      // stands in single quotes and so must not contain one.
      std::string command = "xdotool key --clearmodifiers ctrl+a && xdotool type --delay 5 '" + path +
                            "' && sleep 0.3 && xdotool key Return";
      return std::system(command.c_str()) == 0;
    }
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

void run_round(const std::string& binary, bool rilo, Figures& figures) {
  char home_template[] = "/tmp/rilo-bench-XXXXXX";
  std::string home = mkdtemp(home_template);
  {
    // The surrounding block ends the app before its home folder is deleted, so the process cannot
    // write there during the removal.
    App app(binary, home);
    auto loaded = app.wait_loaded();
    if (!loaded) {
      std::fprintf(stderr, "%s: the page did not load\n", binary.c_str());
      return;
    }
    figures.startup_ms.push_back(*loaded);
    std::string command = rilo ? "app|version" : "echo";
    if (auto p50 = app.eval("return await bench.roundTrips(\"" + command + "\", {}, 40, 50);"))
      figures.round_trip_ms.push_back(p50->get<double>());
    if (rilo) {
      if (auto p50 = app.eval("return await bench.roundTrips(\"native_window_visibility\", {}, 20, 50);"))
        figures.extra_round_trip_ms = p50->get<double>();
      if (auto rate = app.eval("return await bench.writeRate(\"test|echo_bytes\", { digest: false }, 64);"))
        figures.ipc_write_mib_s = rate->get<double>();
      if (auto rate = app.eval("return await bench.writeRate(\"test|echo_bytes\", { digest: true }, 64);"))
        figures.hashed_write_mib_s = rate->get<double>();
      // The script catches its own error and returns it as a value, so that a rejected command
      // arrives here as text to compare and not as a failed evaluation.
      auto probe = app.eval(
          "try { await bench.call(\"abort_original_save\", { sessionId: \"0\" }); return \"ok\"; }"
          " catch (e) { return e; }");
      if (probe && *probe == "This Rilo feature is not available yet.") {
        figures.write_note = "skipped: the save commands answer \"not available yet\"";
      } else {
        auto xid = app.xid();
        std::string sha = std::string(64, 'a');
        // Stores the promise and returns null at once. Awaiting it here would block until the
        // panel is answered, which happens only after this call returns. The length 67108864 is 64
        // × 1048576, the 64 chunks of 1 MiB written below.
        app.eval("window.begin = bench.call(\"begin_original_save\", { name: \"bench.bin\", sha256: \"" + sha +
                 "\", byteLength: 67108864 }); return null;");
        std::string target = home + "/bench-original.bin";
        if (!xid || !answer_save_panel(*xid, target)) {
          figures.write_note = "skipped: the save panel could not be answered";
        } else if (auto session = app.eval("return await window.begin;"); !session || !session->is_string()) {
          figures.write_note = "skipped: no save session (" + (session ? session->dump() : std::string("none")) + ")";
        } else {
          // dump keeps the quotes around the string, so the id can be placed in the scripts below
          // as a literal.
          std::string id = session->dump();
          if (auto rate =
                  app.eval("return await bench.writeRate(\"write_original_save\", { sessionId: " + id + " }, 64);"))
            figures.write_mib_s.push_back(rate->get<double>());
          // Ends the session whether or not the rate was measured; the save is never finished.
          app.eval("await bench.call(\"abort_original_save\", { sessionId: " + id + " }); return null;");
        }
      }
    } else if (auto rate = app.eval("return await bench.writeRate(\"echo\", {}, 64);")) {
      figures.write_mib_s.push_back(rate->get<double>());
    }
    // Read after all the work, so the peak covers loading, round trips and writes.
    figures.peak_mib.push_back(app.peak_mib());
  }
  std::system(("rm -rf '" + home + "'").c_str());
}

// Seconds that one run of the packer takes over a folder.
std::optional<double> pack_seconds(const std::string& bin, const std::string& folder) {
  char dir_template[] = "/tmp/rilo-bench-pack-XXXXXX";
  std::string dir = mkdtemp(dir_template);
  // Creating the folder stays outside the timing, and so does deleting it, because the seconds are
  // taken before the removal.
  auto start = Clock::now();
  int status = std::system(
      ("'" + bin + "rilo-asset-pack' '" + folder + "' '" + dir + "/blob.bin' '" + dir + "/table.cpp' >/dev/null")
          .c_str());
  double seconds = ms_since(start) / 1000;
  std::system(("rm -rf '" + dir + "'").c_str());
  if (status != 0) return std::nullopt;
  return seconds;
}

double file_mib(const std::string& path) {
  struct stat st {};
  // A file that cannot be examined counts as 0 MiB.
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_size / (1024.0 * 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  std::string self = argv[0];
  if (!std::getenv("DISPLAY")) {
    // No display: run again on a private one (with a window manager, for
    // the save panel).
    std::string runner = std::string(RILO_SOURCE_DIR) + "/tests/e2e/run-e2e.sh";
    // On success this does not return: the script is given this program's path to run under its
    // own display. The lines after it handle only a failed exec.
    execl(runner.c_str(), runner.c_str(), self.c_str(), nullptr);
    std::perror("run-e2e.sh");
    return 1;
  }
  (void)argc;
  std::string bin = std::string(RILO_BINARY_DIR) + "/bin/";
  Figures bare, rilo;
  const int rounds = 5;
  // The two programs take turns, so that a slow spell of the machine falls on both and not on one
  // side of the ratio.
  for (int i = 0; i < rounds; ++i) {
    run_round(bin + "bench-bare-echo-window", false, bare);
    run_round(bin + "rilo-desktop-bench", true, rilo);
  }
  // A round whose page did not load adds no figures, so this stops the run only when one program
  // failed in all five rounds.
  if (bare.startup_ms.empty() || rilo.startup_ms.empty()) {
    std::fprintf(stderr, "a window did not start\n");
    return 1;
  }
  row("desktop command round trip p50", median(rilo.round_trip_ms), "bare window's fetch echo",
      median(bare.round_trip_ms), "ms", Better::Lower, 1.1);
  if (rilo.write_mib_s.empty())
    std::printf("write_original_save, 1 MiB chunks: %s\n", rilo.write_note.c_str());
  else
    row("desktop write_original_save, 1 MiB chunks", median(rilo.write_mib_s), "bare window's binary echo",
        median(bare.write_mib_s), "MiB/s", Better::Higher, 0.95);
  row("desktop start-up to page loaded", median(rilo.startup_ms), "bare window", median(bare.startup_ms), "ms",
      Better::Lower, 1.05);
  row("desktop peak memory, process tree", median(rilo.peak_mib), "bare window", median(bare.peak_mib), "MiB",
      Better::Lower, 1.05);
  std::printf("%d interleaved rounds, medians\n", rounds);
  if (rilo.extra_round_trip_ms)
    std::printf("native_window_visibility round trip p50: %.3f ms (task pool and main thread)\n",
                *rilo.extra_round_trip_ms);
  if (rilo.ipc_write_mib_s)
    std::printf("binary IPC of 1 MiB chunks without a save session: %.1f MiB/s\n", *rilo.ipc_write_mib_s);
  if (rilo.hashed_write_mib_s)
    std::printf("the same, each chunk hashed before its answer (a save's CPU work without the file): %.1f MiB/s\n",
                *rilo.hashed_write_mib_s);

  // The asset table's cost: the 3-file page against a 300-file, 20 MiB app.
  std::vector<double> small_start, large_start;
  // Each start gets a fresh home, and the two programs alternate as above. The second item of each
  // pair points to the vector that receives its times.
  for (int i = 0; i < rounds; ++i) {
    for (auto [binary, into] :
         {std::pair{"rilo-desktop-bench", &small_start}, {"rilo-desktop-bench-large", &large_start}}) {
      char home_template[] = "/tmp/rilo-bench-XXXXXX";
      std::string home = mkdtemp(home_template);
      {
        App app(bin + binary, home);
        if (auto loaded = app.wait_loaded()) into->push_back(*loaded);
      }
      std::system(("rm -rf '" + home + "'").c_str());
    }
  }
  // Packing is timed once per folder, unlike the start-ups, which are medians over the rounds.
  auto small_pack = pack_seconds(bin, std::string(RILO_SOURCE_DIR) + "/bench/desktop/client");
  auto large_pack = pack_seconds(bin, std::string(RILO_BINARY_DIR) + "/bench/desktop/large-app");
  if (small_start.empty() || large_start.empty() || !small_pack || !large_pack) {
    std::fprintf(stderr, "the asset table comparison did not run\n");
    return 1;
  }
  row("start-up with a 300-file, 20 MiB app", median(large_start), "3-file page", median(small_start), "ms",
      Better::Lower, 1.2);
  std::printf("asset table: packing the 20 MiB app %.2f s (3-file page %.2f s); program %.1f MiB (%.1f MiB)\n",
              *large_pack, *small_pack, file_mib(bin + "rilo-desktop-bench-large"),
              file_mib(bin + "rilo-desktop-bench"));
  return 0;
}
