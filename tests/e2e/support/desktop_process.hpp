#pragma once
// Drives the real desktop binary (rilo-desktop-e2e) and the helpers the
// end-to-end tests need: a child process with JSON lines on its standard
// output, the application with its control channel, an HTTPS site on
// 127.0.0.1, and the X11 tools (xdotool, import) of the virtual display.
//
// The tests run on a private virtual display with a window manager and a
// private session bus (run-e2e.sh); each test starts its own application in
// its own home folder.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "support/testing.hpp"

namespace rilo::e2e {

using namespace std::chrono_literals;

// A child process whose standard output is read as lines.
class ChildProcess {
 public:
  ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> env, bool with_stdin);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;

  void write_line(const std::string& line);
  // The next line, or nullopt at end of output or time-out.
  std::optional<std::string> next_line(std::chrono::milliseconds timeout);
  // Exit status once ended (-1 on time-out, 128+N when killed by signal N).
  int wait_exit(std::chrono::milliseconds timeout);
  void signal(int sig);
  pid_t pid() const { return pid_; }
  bool running();

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
  std::optional<int> status_;
};

// Runs a command to its end; its standard output, or nullopt on failure.
std::optional<std::string> run_command(const std::vector<std::string>& argv, std::chrono::milliseconds timeout = 20s);

struct AppOptions {
  std::map<std::string, std::string> env;  // added to the application's environment
  std::vector<std::string> settings;       // NAME=VALUE build settings
  std::string identifier;                  // empty: the production identifier
  std::string program;                     // empty: the build's rilo-desktop-e2e
};

// The application with its control channel.
class DesktopApp {
 public:
  explicit DesktopApp(AppOptions options = {});
  ~DesktopApp();

  const testing::TempDir& home() const { return home_; }

  // Waits for the main page to load and the test client to be ready.
  void wait_ready();
  // Runs an async function body in a window's page; its JSON result.
  Json eval(const std::string& body, const std::string& window = "main", std::chrono::milliseconds timeout = 30s);
  // A command call from the test client: {"ok": value} or {"err": value}.
  Json call(const std::string& command, const Json& args = Json::object(), const std::string& window = "main");
  // Starts a call and leaves it pending; answer() collects it.
  std::string start_call(const std::string& command, const Json& args = Json::object());
  Json answer(const std::string& handle, std::chrono::milliseconds timeout = 30s);

  std::uint64_t xid(const std::string& window = "main");
  // Reads output until a line matches, looking at lines from index `since`
  // of seen() on; every line read is kept in seen().
  Json wait_for(const std::function<bool(const Json&)>& match, std::chrono::milliseconds timeout = 30s,
                std::size_t since = 0);
  std::size_t mark() const { return seen_.size(); }
  bool saw(const std::function<bool(const Json&)>& match) const;
  const std::vector<Json>& seen() const { return seen_; }
  // Exit status of the application (-1 on time-out).
  int wait_exit(std::chrono::milliseconds timeout = 30s);
  ChildProcess& process() { return *process_; }

 private:
  Json control(Json line, std::chrono::milliseconds timeout);

  testing::TempDir home_;
  std::unique_ptr<ChildProcess> process_;
  std::vector<Json> seen_;
  std::uint64_t next_id_ = 1;
  std::optional<int> exit_status_;
};

// The remote site: https://127.0.0.1:<port>/ with a certificate that the
// application trusts for that host only.
class RemoteSite {
 public:
  RemoteSite();
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  const std::string& certificate() const { return certificate_; }
  // Waits for the next report a page sent.
  Json next_report(std::chrono::milliseconds timeout = 30s);
  // The next report if one comes in time, else nullopt (no failure).
  std::optional<Json> report_within(std::chrono::milliseconds timeout);

 private:
  testing::TempDir dir_;
  std::string certificate_;
  std::unique_ptr<ChildProcess> server_;
  int port_ = 0;
};

// The X11 window that currently has the focus.
std::optional<std::uint64_t> active_window();
// Waits until a window other than `not` has the focus.
std::optional<std::uint64_t> wait_for_active_window_other_than(std::uint64_t not_this,
                                                               std::chrono::milliseconds timeout = 20s);
void xdotool(const std::vector<std::string>& args);
// Saves what the screen shows of a window (frame included) as a PNG file.
bool screenshot_window(std::uint64_t xid, const std::string& path);
// The share of an image's pixels that have exactly this colour ("#rrggbb").
double color_fraction(const std::string& path, const std::string& color);

}  // namespace rilo::e2e
