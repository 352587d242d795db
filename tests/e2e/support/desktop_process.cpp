/*
 * Runs programs as child processes, reads their output as lines under a deadline, and builds the
 * application driver, the HTTPS site and the screen helpers on that. A request to the application
 * is a JSON line with an id on its standard input; the answer is picked by that id from its
 * output, and the other JSON lines passed on the way are kept in seen_. Nothing reads in the
 * background, so a child's pipe drains only while a caller waits for a line. Most failed waits
 * record a test failure and return an empty value.
 */
#include "e2e/support/desktop_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

extern char** environ;

namespace rilo::e2e {
namespace {

// The steady clock keeps deadlines right when the wall clock is changed.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The extra entries are written last and so replace inherited ones, while the rest, such as PATH,
// is kept. The first '=' splits an entry: "A=b=c" gives A the value "b=c".
std::vector<std::string> merged_environment(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> all;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    if (eq != std::string::npos) all[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : extra) all[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : all) out.push_back(k + "=" + v);
  return out;
}

}  // namespace

// The argument and environment arrays are built before fork(), which leaves the child little more
// than system calls to make before exec. Standard error is shared with the test.
ChildProcess::ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> env, bool with_stdin) {
  int to_child[2] = {-1, -1};
  int from_child[2];
  // O_CLOEXEC keeps these pipe ends out of programs started later; a stray copy of a write end
  // would hold back end of output.
  if ((with_stdin && pipe2(to_child, O_CLOEXEC) != 0) || pipe2(from_child, O_CLOEXEC) != 0) std::abort();
  std::vector<std::string> environment = merged_environment(env);
  std::vector<char*> envp;
  // These pointers lead into the strings of environment, which must stay unchanged until exec.
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    // A process group of its own lets a kill of -pid_ reach the processes this child starts as
    // well.
    setpgid(0, 0);
    if (with_stdin)
      dup2(to_child[0], 0);
    else {
      int null = open("/dev/null", O_RDONLY);
      dup2(null, 0);
    }
    dup2(from_child[1], 1);
    execvpe(args[0], args.data(), envp.data());
    // Reached only when exec failed. _exit skips the exit handlers and output buffers copied from
    // the test process, and wait_exit() then gives 127, as a shell does for an unknown command.
    _exit(127);
  }
  // The parent gives up the child's ends. If it kept the write end of the output pipe, next_line()
  // would not see end of output.
  if (with_stdin) {
    ::close(to_child[0]);
    in_ = to_child[1];
  }
  ::close(from_child[1]);
  out_ = from_child[0];
}

ChildProcess::~ChildProcess() {
  // Once status_ is set the process has been reaped and its number may be in use again. The second
  // kill covers a child that has not yet reached setpgid.
  if (!status_ && pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    wait_exit(10s);
  }
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
}

void ChildProcess::write_line(const std::string& line) {
  std::string text = line + "\n";
  std::size_t done = 0;
  while (in_ >= 0 && done < text.size()) {
    // A pipe may take part of the text, so the rest is sent in further rounds. A failed write ends
    // the loop without a report.
    ssize_t n = ::write(in_, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
}

std::optional<std::string> ChildProcess::next_line(std::chrono::milliseconds timeout) {
  std::int64_t deadline = now_ms() + timeout.count();
  for (;;) {
    // Buffered lines come first, even with a zero time-out or after end of output: "ab\ncd" gives
    // "ab" and leaves "cd".
    auto newline = buffer_.find('\n');
    if (newline != std::string::npos) {
      std::string line = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      return line;
    }
    std::int64_t left = deadline - now_ms();
    // On a time-out a half-read line stays in buffer_ for the next call to complete.
    if (left <= 0 || out_ < 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    // Nothing to read or an interrupted poll: go round again, where the deadline decides.
    if (r <= 0) continue;
    char chunk[65536];
    ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n <= 0) {
      ::close(out_);
      out_ = -1;
      // A last line without a newline is still handed out; later calls then find out_ closed and
      // return nullopt.
      if (!buffer_.empty()) {
        std::string rest = std::move(buffer_);
        // A moved-from string has no specified content, so it is cleared explicitly.
        buffer_.clear();
        return rest;
      }
      return std::nullopt;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

// The status is stored because waitpid can give it only once. This does not read output, so a
// child stuck on a full pipe will not end here. A zero time-out makes a single check.
int ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (status_) return *status_;
  std::int64_t deadline = now_ms() + timeout.count();
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Exit code 3 gives 3; death by SIGKILL (9) gives 128 + 9 = 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // Whatever the process left behind in its group goes with it.
      ::kill(-pid_, SIGKILL);
      return *status_;
    }
    if (now_ms() >= deadline) return -1;
    std::this_thread::sleep_for(20ms);
  }
}

void ChildProcess::signal(int sig) {
  if (!status_) ::kill(pid_, sig);
}

// The check also reaps: if the process has ended, its status is stored on the way.
bool ChildProcess::running() { return !status_ && wait_exit(0ms) == -1; }

std::optional<std::string> run_command(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  ChildProcess child(argv, {}, false);
  std::string out;
  std::int64_t deadline = now_ms() + timeout.count();
  // One deadline covers both the reading and the exit; the minimum of 1 ms avoids a negative wait.
  // If the command is still running after that, wait_exit() gives -1, the result is nullopt and
  // the destructor kills it.
  while (auto line = child.next_line(std::chrono::milliseconds(std::max<std::int64_t>(1, deadline - now_ms()))))
    out += *line + "\n";
  int status = child.wait_exit(std::chrono::milliseconds(std::max<std::int64_t>(1, deadline - now_ms())));
  if (status != 0) return std::nullopt;
  return out;
}

// ---- DesktopApp ---------------------------------------------------------------

DesktopApp::DesktopApp(AppOptions options) {
  std::map<std::string, std::string> env = {
      {"HOME", home_.path()},
      {"XDG_CACHE_HOME", home_ / "cache"},
      {"XDG_DATA_HOME", home_ / "data"},
      {"XDG_CONFIG_HOME", home_ / "config"},
      {"NO_AT_BRIDGE", "1"},
  };
  // The updater's server is never the build's (a reserved name that must
  // not be looked up): a closed port on 127.0.0.1 unless the test names one.
  std::string settings = "UPDATER_ENDPOINT=https://127.0.0.1:9/desktop/{{target}}/{{current_version}}\n";
  for (const auto& s : options.settings) settings += s + "\n";
  if (!settings.empty()) env["RILO_E2E_SETTINGS"] = settings;
  if (!options.identifier.empty()) env["RILO_E2E_IDENTIFIER"] = options.identifier;
  // Applied last, so a test can replace even the folders above, as UpdateScene does with
  // XDG_DATA_HOME.
  for (const auto& [k, v] : options.env) env[k] = v;
  std::string program = options.program.empty() ? testing::binary_path("rilo-desktop-e2e") : options.program;
  process_ = std::make_unique<ChildProcess>(std::vector<std::string>{program}, env, true);
}

DesktopApp::~DesktopApp() {
  if (!exit_status_) {
    process_->signal(SIGKILL);
    process_->wait_exit(10s);
  }
}

Json DesktopApp::wait_for(const std::function<bool(const Json&)>& match, std::chrono::milliseconds timeout,
                          std::size_t since) {
  // Lines already read are searched first, so with since = 0 an old line can match. To wait for
  // something new, take mark() before the action that causes it.
  for (std::size_t i = since; i < seen_.size(); ++i)
    if (match(seen_[i])) return seen_[i];
  std::int64_t deadline = now_ms() + timeout.count();
  for (;;) {
    std::int64_t left = deadline - now_ms();
    if (left <= 0) break;
    auto line = process_->next_line(std::chrono::milliseconds(left));
    // End of output and a time-out both end in the failure below.
    if (!line) break;
    auto parsed = parse_json(*line);
    if (!parsed) continue;  // the engine's own output
    // Kept whether or not it matches, so a later wait_for() or saw() can still find it.
    seen_.push_back(*parsed);
    if (match(*parsed)) return *parsed;
  }
  ADD_FAILURE() << "timed out; lines seen: " << ::testing::PrintToString(to_json_text(Json(seen_)));
  return nullptr;
}

bool DesktopApp::saw(const std::function<bool(const Json&)>& match) const {
  for (const auto& line : seen_)
    if (match(line)) return true;
  return false;
}

void DesktopApp::wait_ready() {
  wait_for([](const Json& l) { return l.contains("page_loaded") && l["page_loaded"] == "main"; }, 60s);
  // The page can load before its client is ready, so the flag is polled: 200 pauses of 50 ms,
  // about 10 s plus the evaluations.
  for (int i = 0; i < 200; ++i) {
    if (eval("return window.e2eReady === true;") == true) return;
    std::this_thread::sleep_for(50ms);
  }
  ADD_FAILURE() << "the test client never became ready";
}

Json DesktopApp::control(Json line, std::chrono::milliseconds timeout) {
  // The id ties the answer to this request. Taking mark() after the write loses nothing, because
  // seen_ grows only when this object reads.
  Json id = next_id_++;
  line["id"] = id;
  process_->write_line(to_json_text(line));
  // Answers to earlier calls are not kept apart from other output: match the id.
  Json answer = wait_for([&](const Json& l) { return l.contains("id") && l["id"] == id; }, timeout, mark());
  return answer;
}

Json DesktopApp::eval(const std::string& body, const std::string& window, std::chrono::milliseconds timeout) {
  Json answer = control(Json{{"eval", body}, {"window", window}}, timeout);
  // Null can mean no answer, a failed evaluation or a script that returned null; the first two
  // also record a test failure.
  if (!answer.is_object()) return nullptr;
  if (answer.contains("err")) {
    ADD_FAILURE() << "evaluation failed: " << answer["err"].dump() << "\n  in: " << body;
    return nullptr;
  }
  return answer["ok"];
}

Json DesktopApp::call(const std::string& command, const Json& args, const std::string& window) {
  // An error from the command is part of the returned value, so it does not count as a failed
  // evaluation.
  return eval("return await e2e.call(" + to_json_text(Json(command)) + ", " + to_json_text(args) + ");", window);
}

std::string DesktopApp::start_call(const std::string& command, const Json& args) {
  // The eval below uses up this same number, which keeps handles distinct: with next_id_ at 7 the
  // handle is "call7" and the next id is 8.
  std::string handle = "call" + std::to_string(next_id_);
  // The promise is stored without being awaited, so this returns while the command runs. It lives
  // in the main page and is lost if that page reloads.
  eval("window.__pending = window.__pending || {}; window.__pending[" + to_json_text(Json(handle)) + "] = e2e.call(" +
       to_json_text(Json(command)) + ", " + to_json_text(args) + "); return null;");
  return handle;
}

Json DesktopApp::answer(const std::string& handle, std::chrono::milliseconds timeout) {
  return eval("return await window.__pending[" + to_json_text(Json(handle)) + "];", "main", timeout);
}

std::uint64_t DesktopApp::xid(const std::string& window) {
  Json answer = control(Json{{"xid", true}, {"window", window}}, 10s);
  if (!answer.is_object() || !answer.contains("ok")) {
    ADD_FAILURE() << "no X11 window for " << window;
    return 0;
  }
  return answer["ok"].get<std::uint64_t>();
}

int DesktopApp::wait_exit(std::chrono::milliseconds timeout) {
  // Keep reading so that the application never blocks on a full pipe.
  std::int64_t deadline = now_ms() + timeout.count();
  while (now_ms() < deadline) {
    auto line = process_->next_line(200ms);
    // The exit is checked only when no line comes, so output still in the pipe reaches seen_
    // first.
    if (line) {
      if (auto parsed = parse_json(*line)) seen_.push_back(*parsed);
      continue;
    }
    int status = process_->wait_exit(0ms);
    if (status != -1) {
      exit_status_ = status;
      return status;
    }
  }
  return -1;
}

// ---- RemoteSite -----------------------------------------------------------------

RemoteSite::RemoteSite() {
  certificate_ = dir_ / "cert.pem";
  std::string key = dir_ / "key.pem";
  // The key has no passphrase, so the server can start unattended. The address stands in
  // subjectAltName because that is where clients look for it.
  auto made = run_command({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                           "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                           "-keyout", key, "-out", certificate_});
  if (!made) {
    ADD_FAILURE() << "openssl could not make the test certificate";
    return;
  }
  server_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"python3", std::string(RILO_E2E_DIR) + "/https_server.py", certificate_, key},
      std::map<std::string, std::string>{}, false);
  // The first line, such as "port 45123", gives the port and also shows that the server has
  // started; substr(5) leaves "45123".
  auto line = server_->next_line(20s);
  if (!line || line->rfind("port ", 0) != 0) {
    ADD_FAILURE() << "the test site did not start";
    return;
  }
  port_ = std::stoi(line->substr(5));
}

Json RemoteSite::next_report(std::chrono::milliseconds timeout) {
  // The constructor has already recorded why there is no server.
  if (!server_) return nullptr;
  auto line = server_->next_line(timeout);
  if (!line) {
    ADD_FAILURE() << "no report from the remote page";
    return nullptr;
  }
  auto parsed = parse_json(*line);
  return parsed ? (*parsed)["report"] : Json(nullptr);
}

std::optional<Json> RemoteSite::report_within(std::chrono::milliseconds timeout) {
  if (!server_) return std::nullopt;
  auto line = server_->next_line(timeout);
  // Silence is a valid result here, so a test can check that a page sent nothing.
  if (!line) return std::nullopt;
  auto parsed = parse_json(*line);
  return parsed ? (*parsed)["report"] : Json(nullptr);
}

// ---- X11 ----------------------------------------------------------------------

void xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  if (!run_command(argv)) ADD_FAILURE() << "xdotool failed: " << ::testing::PrintToString(args);
}

bool screenshot_window(std::uint64_t xid, const std::string& path) {
  // The web view draws through the compositor path, which a capture of the
  // window itself misses: crop the screen to the window's place instead.
  auto info = run_command({"xwininfo", "-id", std::to_string(xid)});
  if (!info) return false;
  // Reads the number after a label: "Width: 800" gives 800, and a missing label gives -1, which
  // the check below refuses.
  auto field = [&](const std::string& name) -> int {
    auto at = info->find(name);
    return at == std::string::npos ? -1 : std::atoi(info->c_str() + at + name.size());
  };
  int x = field("Absolute upper-left X:"), y = field("Absolute upper-left Y:");
  int w = field("Width:"), h = field("Height:");
  if (x < 0 || y < 0 || w <= 0 || h <= 0) return false;
  // ImageMagick's geometry form: 800 by 600 at (10, 20) becomes "800x600+10+20".
  std::string crop = std::to_string(w) + "x" + std::to_string(h) + "+" + std::to_string(x) + "+" + std::to_string(y);
  // The page may paint a moment after it reports ready: retry until the
  // capture shows more than a plain background.
  for (int attempt = 0; attempt < 40; ++attempt) {
    if (!run_command({"import", "-window", "root", "-crop", crop, "+repage", path})) return false;
    auto spread = run_command({"convert", path, "-shave", "20x20", "-format", "%[fx:standard_deviation]", "info:"});
    // The shaved 20-pixel border keeps the window frame from counting as content. An area of one
    // colour has a deviation of 0.
    if (spread && std::atof(spread->c_str()) > 0.001) return true;
    std::this_thread::sleep_for(250ms);
  }
  // After 40 tries, with about 10 s of pauses, the last capture is kept even if it looks plain.
  return true;
}

double color_fraction(const std::string& path, const std::string& color) {
  // Other colours turn black, then the wanted one turns white, so the mean is its share: 25 of 100
  // pixels give 0.25. A failed run gives 0, like an absent colour.
  auto mean = run_command({"convert", path, "-fill", "black", "+opaque", color, "-fill", "white", "-opaque", color,
                           "-colorspace", "gray", "-format", "%[fx:mean]", "info:"});
  return mean ? std::atof(mean->c_str()) : 0.0;
}

std::optional<std::uint64_t> active_window() {
  auto out = run_command({"xdotool", "getactivewindow"}, 5s);
  if (!out || out->empty()) return std::nullopt;
  return std::stoull(*out);
}

std::optional<std::uint64_t> wait_for_active_window_other_than(std::uint64_t not_this,
                                                               std::chrono::milliseconds timeout) {
  std::int64_t deadline = now_ms() + timeout.count();
  while (now_ms() < deadline) {
    auto active = active_window();
    // Having no active window counts as not yet, since focus can be nowhere while windows change.
    if (active && *active != not_this) return active;
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

}  // namespace rilo::e2e
