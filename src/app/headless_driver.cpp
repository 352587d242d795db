/*
 * Parses the command line, builds the configuration and the host, then feeds the host from a
 * detached thread while the calling thread sits in host.run(). Input bytes go from LineReader,
 * which cuts them into lines, to Driver, which checks each JSON object and turns it into one call
 * on the host; refusals are written to the same LineOutput that the host is given. Once the host
 * has started, control does not return to the caller: the process ends with the host's exit code.
 */
#include "app/headless_driver.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "account_storage/credential_store.hpp"
#include "account_storage/secret_service_store.hpp"
#include "account_storage/store_choice.hpp"
#include "common/base64.hpp"
#include "common/json.hpp"
#include "common/sys.hpp"
#include "core/config.hpp"
#include "main/assembly.hpp"
#include "platform/assets.hpp"
#include "platform/headless/headless_host.hpp"

namespace rilo::app {
namespace {

using platform::headless::HeadlessHost;
using platform::headless::LineOutput;

// The newline is not counted, so a line of exactly this many bytes still passes.
constexpr std::size_t kMaxLine = 128u * 1024 * 1024;

constexpr const char* kUsage =
    "usage: rilo-headless [--identifier ID] [--home DIR] [--setting NAME=VALUE]... [--ca-file PATH]\n"
    "                     [--credentials memory|secret-service]\n"
    "Reads JSON lines on standard input and writes JSON lines to standard output.\n"
    "Credentials are kept in memory for the run unless --credentials secret-service\n"
    "stores them with the Secret Service of the session bus.\n";

enum class CredentialBackend { Memory, SecretService };

// An empty identifier stands for "not given" and falls back to the PRODUCTION_IDENTIFIER setting,
// so passing an empty one is the same as leaving the option out.
struct DriverOptions {
  std::string identifier;
  std::string home;
  std::vector<std::pair<std::string, std::string>> settings;
  CredentialBackend credentials = CredentialBackend::Memory;
  bool help = false;
};

Result<DriverOptions> parse_options(int argc, char** argv) {
  DriverOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Consumes the next argument by advancing i, so the loop does not see it again as an option.
    // The value is taken as it is, even when it begins with dashes.
    auto value = [&]() -> Result<std::string> {
      if (i + 1 >= argc) return fail(arg + " needs a value");
      return std::string(argv[++i]);
    };
    if (arg == "--identifier") {
      options.identifier = TRY(value());
    } else if (arg == "--home") {
      options.home = TRY(value());
    } else if (arg == "--setting") {
      std::string pair = TRY(value());
      auto eq = pair.find('=');
      // The first '=' splits: A=b=c gives the name A and the value b=c, A= gives an empty value,
      // and =b is refused for its empty name.
      if (eq == std::string::npos || eq == 0) return fail("--setting needs NAME=VALUE");
      options.settings.emplace_back(pair.substr(0, eq), pair.substr(eq + 1));
    } else if (arg == "--ca-file") {
      // Joins the --setting list, so both kinds are applied in command-line order.
      options.settings.emplace_back("EXTRA_CA_FILE", TRY(value()));
    } else if (arg == "--credentials") {
      std::string backend = TRY(value());
      if (backend == "memory")
        options.credentials = CredentialBackend::Memory;
      else if (backend == "secret-service")
        options.credentials = CredentialBackend::SecretService;
      else
        return fail("--credentials must be memory or secret-service");
    } else if (arg == "--help" || arg == "-h") {
      // Parsing goes on, so a bad option after --help is still reported as an error instead of
      // printing the help.
      options.help = true;
    } else {
      return fail("unknown option " + arg);
    }
  }
  return options;
}

// Splits standard input into lines of at most kMaxLine bytes, reading large
// blocks straight from the descriptor into one buffer that grows to the
// longest line: a line is handed out as a view into it, valid until the next
// call.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  enum class Status { Line, TooLong, End };

  // Searches the bytes already held for a newline and reads more only when there is none. With
  // "ab\ncd" in the buffer, the first call returns "ab" and leaves start_ and scanned_ at 3; the
  // next finds no newline in "cd", reads on, and at end of input returns "cd" as a line although
  // nothing ends it. The call after that returns End.
  Status next(std::string_view& line) {
    for (;;) {
      auto* newline =
          end_ > scanned_ ? static_cast<char*>(std::memchr(data_.get() + scanned_, '\n', end_ - scanned_)) : nullptr;
      if (newline) {
        std::size_t at = static_cast<std::size_t>(newline - data_.get());
        std::size_t start = start_;
        start_ = scanned_ = at + 1;
        // While skipping_ is set the start of the line is already gone, so at - start measures
        // only its tail and may look short; the flag is what marks the line as too long.
        if (skipping_ || at - start > kMaxLine) {
          skipping_ = false;
          return Status::TooLong;
        }
        line = std::string_view(data_.get() + start, at - start);
        return Status::Line;
      }
      // Nothing up to end_ holds a newline, so the next search starts at the new bytes. Without
      // this, a line that arrives in many pieces would be searched from its start after each read.
      scanned_ = end_;
      if (end_ - start_ > kMaxLine) {
        // Keep nothing of a line that is too long; report it at its end.
        skipping_ = true;
        // With start_ at end_, the next fill moves no bytes and resets the offsets to 0, so the
        // rest of an overlong line reuses the same buffer instead of growing it.
        start_ = end_;
      }
      if (!fill()) {
        // Has to be read after fill, which may have moved the bytes to the front and set start_ to
        // 0 even when it then finds no more input.
        std::size_t start = start_;
        start_ = scanned_ = end_;
        if (skipping_) {
          skipping_ = false;
          return Status::TooLong;
        }
        if (start == end_) return Status::End;
        if (end_ - start > kMaxLine) return Status::TooLong;
        line = std::string_view(data_.get() + start, end_ - start);
        return Status::Line;
      }
    }
  }

 private:
  // The smallest buffer; a read also gets at least a quarter of this as free space.
  static constexpr std::size_t kBlock = 1u << 20;

  // Appends what the descriptor has (blocking until something arrives);
  // false at end of input or on a read error.
  bool fill() {
    // This move, or the reallocation below, is what ends the life of the view returned by the
    // previous call. The ranges can overlap, hence memmove.
    if (start_ > 0) {
      // Drop the lines already handed out.
      std::memmove(data_.get(), data_.get() + start_, end_ - start_);
      end_ -= start_;
      scanned_ -= start_;
      start_ = 0;
    }
    // The first call goes from no buffer to 1 MiB. Later, with 800 KiB held in 1 MiB, the 224 KiB
    // left are under the 256 KiB minimum and the buffer doubles to 2 MiB. Doubling keeps the total
    // copying for one long line proportional to its length.
    if (capacity_ - end_ < kBlock / 4) {
      std::size_t capacity = std::max(capacity_ * 2, kBlock);
      auto grown = std::make_unique_for_overwrite<char[]>(capacity);
      if (end_) std::memcpy(grown.get(), data_.get(), end_);
      data_ = std::move(grown);
      capacity_ = capacity;
    }
    auto n = sys::read(fd_, data_.get() + end_, capacity_ - end_);
    if (!n || *n == 0) return false;
    end_ += *n;
    return true;
  }

  // Borrowed: the reader does not close it.
  int fd_;
  std::unique_ptr<char[]> data_;
  // The offsets keep start_ <= scanned_ <= end_ <= capacity_; fill lowers all three by the same
  // amount when it drops consumed bytes.
  std::size_t capacity_ = 0;
  std::size_t end_ = 0;      // bytes read
  std::size_t start_ = 0;    // first byte not handed out yet
  std::size_t scanned_ = 0;  // bytes already searched for a newline
  bool skipping_ = false;    // inside a line that is too long
};

// Picks the action by the first known key an object contains, in the order handle tests them, then
// refuses keys that do not belong to that action. A refused line yields an error object and leaves
// the driver ready for the next. The host and the output are held by reference and must outlive
// it.
class Driver {
 public:
  Driver(HeadlessHost& host, LineOutput& out) : host_(host), out_(out) {}

  // Handles one input line; false when input should stop being read.
  void handle(std::string_view line) {
    // Blank lines get no answer; the carriage return is in the set so that an empty CRLF line
    // counts as blank.
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) return;
    auto parsed = parse_json(line);
    if (!parsed) return error(nullptr, "invalid JSON: " + parsed.error());
    Json& msg = *parsed;
    if (!msg.is_object()) return error(nullptr, "each line must be a JSON object");

    // Tested first, so an object with both "cmd" and "panel" is treated as a call, and call then
    // refuses "panel" under the call's id.
    if (msg.contains("cmd")) return call(msg);
    if (msg.contains("panel")) {
      if (!only(msg, {"panel"})) return;
      // null queues an answer with neither a path nor an error.
      if (msg["panel"].is_null()) return host_.queue_panel_answer({std::nullopt, std::nullopt});
      if (!msg["panel"].is_string()) return error(nullptr, "`panel` must be a path or null");
      return host_.queue_panel_answer({msg["panel"].get<std::string>(), std::nullopt});
    }
    if (msg.contains("panel_error")) {
      if (!only(msg, {"panel_error"})) return;
      if (!msg["panel_error"].is_string()) return error(nullptr, "`panel_error` must be a string");
      return host_.queue_panel_answer({std::nullopt, msg["panel_error"].get<std::string>()});
    }
    if (msg.contains("confirm")) {
      if (!only(msg, {"confirm"})) return;
      if (!msg["confirm"].is_boolean()) return error(nullptr, "`confirm` must be true or false");
      return host_.queue_confirm_answer(msg["confirm"].get<bool>());
    }
    if (msg.contains("exit_request")) {
      // The short circuit stops at the first failed check, so a bad line gets one error, not two.
      if (!only(msg, {"exit_request"}) || !flag(msg, "exit_request")) return;
      return host_.request_exit_without_code();
    }
    if (msg.contains("menu_quit")) {
      if (!only(msg, {"menu_quit"}) || !flag(msg, "menu_quit")) return;
      return host_.menu_quit();
    }
    if (msg.contains("page_load")) {
      if (!only(msg, {"page_load", "label"})) return;
      auto label = label_of(msg);
      if (!label) return;
      const Json& what = msg["page_load"];
      if (what == "started") return host_.page_load(platform::PageLoadEvent::Started, *label);
      if (what == "finished") return host_.page_load(platform::PageLoadEvent::Finished, *label);
      return error(nullptr, "`page_load` must be \"started\" or \"finished\"");
    }
    if (msg.contains("window_event")) {
      if (!only(msg, {"window_event", "label"})) return;
      auto label = label_of(msg);
      if (!label) return;
      const Json& what = msg["window_event"];
      using K = platform::WindowEventKind;
      if (what == "resized") return host_.window_event(K::Resized, *label);
      if (what == "focused") return host_.window_event(K::Focused, *label);
      if (what == "destroyed") return host_.window_event(K::Destroyed, *label);
      return error(nullptr, "`window_event` must be \"resized\", \"focused\" or \"destroyed\"");
    }
    if (msg.contains("advance_ms")) {
      if (!only(msg, {"advance_ms"})) return;
      const Json& ms = msg["advance_ms"];
      // The unsigned test refuses negative numbers, fractions and even 5.0; the upper bound, 2^52
      // itself included, keeps the cast to a signed 64-bit value exact.
      if (!ms.is_number_unsigned() || ms.get<std::uint64_t>() > (1ull << 52))
        return error(nullptr, "`advance_ms` must be a non-negative integer");
      host_.advance_ms(static_cast<std::int64_t>(ms.get<std::uint64_t>()));
      return;
    }
    if (msg.contains("expiry_tick")) {
      if (!only(msg, {"expiry_tick"}) || !flag(msg, "expiry_tick")) return;
      return host_.expiry_tick();
    }
    if (msg.contains("wait")) {
      if (!only(msg, {"wait"}) || !flag(msg, "wait")) return;
      // Blocks the reading thread, so lines after this one are not handled until the host is idle
      // and "waited" has been written.
      host_.wait_idle();
      out_.write(Json{{"waited", true}});
      return;
    }
    error(nullptr, "unknown input: expected a call (\"cmd\") or a scripted answer or event");
  }

 private:
  // A non-null pointer gives {"id", "err"}, the form for a call; nullptr gives {"error"}. A call
  // sent without an id passes a pointer to a JSON null, so its error still carries "id": null.
  void error(const Json* id, const std::string& text) {
    if (id)
      out_.write(Json{{"id", *id}, {"err", text}});
    else
      out_.write(Json{{"error", text}});
  }

  // Stops at the first unknown key, so one line causes at most one such error.
  bool only(const Json& msg, std::initializer_list<const char*> allowed, const Json* id = nullptr) {
    for (auto it = msg.begin(); it != msg.end(); ++it) {
      bool known = false;
      for (const char* k : allowed) known = known || it.key() == k;
      if (!known) {
        error(id, "unknown key `" + it.key() + "`");
        return false;
      }
    }
    return true;
  }

  // The key must be present, which handle has checked. Only the JSON value true passes; false, 1
  // and "true" are refused.
  bool flag(const Json& msg, const char* key) {
    if (msg[key] != true) {
      error(nullptr, std::string("`") + key + "` must be true");
      return false;
    }
    return true;
  }

  std::optional<std::string> label_of(const Json& msg) {
    if (!msg.contains("label") || !msg["label"].is_string()) {
      error(nullptr, "`label` must be a string");
      return std::nullopt;
    }
    return msg["label"].get<std::string>();
  }

  void call(Json& msg) {
    // Taken out first so that every later error can carry it. The "id" key stays in msg with an
    // emptied value, which does not matter to only, since it looks at key names.
    Json id = msg.contains("id") ? std::move(msg["id"]) : Json(nullptr);
    if (!only(msg, {"id", "cmd", "args", "window", "binary"}, &id)) return;
    if (!msg["cmd"].is_string()) return error(&id, "`cmd` must be a string");
    Json args = msg.contains("args") ? std::move(msg["args"]) : Json::object();
    if (!args.is_object()) return error(&id, "`args` must be an object");
    std::string window(platform::kMainWindowLabel);
    if (msg.contains("window")) {
      if (!msg["window"].is_string()) return error(&id, "`window` must be a string");
      window = std::move(msg["window"].get_ref<std::string&>());
    }
    // Decoded up front, so one bad entry refuses the whole call before the host sees it.
    std::map<std::string, Bytes, std::less<>> binary;
    if (msg.contains("binary")) {
      if (!msg["binary"].is_object()) return error(&id, "`binary` must map argument names to base64 text");
      for (auto it = msg["binary"].begin(); it != msg["binary"].end(); ++it) {
        // A value that is not a string and text that fails to decode both end up as nullopt and
        // share one error. The decoder's defaults apply: standard alphabet, padding required.
        auto bytes = it.value().is_string() ? base64_decode(it.value().get_ref<const std::string&>()) : std::nullopt;
        if (!bytes) return error(&id, "`binary." + it.key() + "` must be standard base64 text");
        binary.emplace(it.key(), std::move(*bytes));
        // The text is not needed any more: free it before the call runs.
        it.value() = nullptr;
      }
    }
    // Hands over the buffers by move; msg holds nothing usable afterwards.
    host_.invoke(std::move(id), std::move(msg["cmd"].get_ref<std::string&>()), std::move(args), std::move(binary),
                 std::move(window));
  }

  HeadlessHost& host_;
  LineOutput& out_;
};

// Lines, answers and their decoded arguments run to many megabytes each.
// Keeping the memory of one for the next spares the fresh pages (and their
// faults) that the allocator's defaults would map and unmap every time.
void keep_large_buffers() {
#if defined(__GLIBC__)
  // Blocks below 32 MiB now come from the heap, where freed memory can be reused, and up to 512
  // MiB free at its top is kept. Setting these also turns off glibc's own adjustment of the
  // thresholds.
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 512 * 1024 * 1024);
#endif
}

// Answers and lines of many megabytes cross the pipes in large pieces:
// fewer wake-ups of the other side than the default 64 KiB allow. Anything
// that is not a pipe (or a pipe that cannot grow) stays as it is.
void widen_pipes(std::FILE* in, std::FILE* out) {
  // 1 MiB is the usual Linux limit for a process without privileges.
  constexpr int kPipeBytes = 1 << 20;
  for (std::FILE* stream : {in, out})
    if (int fd = fileno(stream); fd >= 0) (void)fcntl(fd, F_SETPIPE_SZ, kPipeBytes);
}

}  // namespace

// Returns only before the host runs: 2 for bad options or settings, 0 or 1 for --help. After that
// the process ends here through _Exit, without running destructors.
int run_headless_driver(int argc, char** argv, std::FILE* in, std::FILE* out) {
  keep_large_buffers();
  auto options = parse_options(argc, argv);
  if (!options) {
    std::fprintf(stderr, "rilo-headless: %s\n", options.error().c_str());
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (options->help) {
    std::fputs(kUsage, out);
    // Buffered output may fail only when flushed, for instance on a full disk, so the flush
    // decides the exit code.
    return std::fflush(out) == 0 && !std::ferror(out) ? 0 : 1;
  }

  // The builder below has to return a Config, so the first refused setting is carried out through
  // this variable and checked once the build is over.
  std::string settings_error;
  auto config = main::build_context_on_thread([&] {
    core::Config c = core::Config::from_build_settings();
    c.assets = &platform::embedded_asset_table();
    for (const auto& [name, value] : options->settings) {
      auto set = c.set_setting(name, value);
      if (!set && settings_error.empty()) settings_error = set.error();
    }
    // Comes after the settings, so an accepted --setting for PRODUCTION_IDENTIFIER becomes the
    // default; --identifier wins over it.
    c.set_identifier(options->identifier.empty() ? c.setting("PRODUCTION_IDENTIFIER") : options->identifier);
    return c;
  });
  if (!settings_error.empty()) {
    std::fprintf(stderr, "rilo-headless: %s\n", settings_error.c_str());
    return 2;
  }

  widen_pipes(in, out);
  LineOutput output(out);
  auto definition = main::assemble_application(config);
  // Has to happen before the definition is moved into the host.
  if (options->credentials == CredentialBackend::SecretService)
    account_storage::use_credential_store(definition, std::make_shared<account_storage::SecretServiceStore>());
  else
    account_storage::use_credential_store(definition, std::make_shared<account_storage::MemoryCredentialStore>());
  HeadlessHost host(std::move(definition), {options->home, &output});
  Driver driver(host, output);

  // Captures host, driver and output by reference although it is detached. That holds only because
  // this function never returns once the thread runs; a return added below would leave it with
  // dangling references. It reads the descriptor directly, so nothing may have been read through
  // the buffered stream before.
  std::thread reader([&, fd = fileno(in)] {
    LineReader lines(fd);
    std::string_view line;
    // Checked between lines only: a thread blocked in a read does not notice that the host has
    // exited.
    while (!host.exited()) {
      auto status = lines.next(line);
      if (status == LineReader::Status::End) break;
      if (status == LineReader::Status::TooLong) {
        output.write(Json{{"error", "input line longer than " + std::to_string(kMaxLine) + " bytes"}});
        continue;
      }
      driver.handle(line);
    }
    // End of input: let the calls in flight answer, then quit as the menu does.
    host.wait_idle();
    host.menu_quit();
  });
  // Joining could hang for as long as the other side keeps the input open and silent.
  reader.detach();

  int code = host.run();
  // _Exit does not flush stdio, so answers still in the buffer would be lost without this.
  std::fflush(out);
  // Workers may still wait on dialogs that will never be answered; the
  // process ends here as the desktop app's does.
  std::_Exit(code);
}

}  // namespace rilo::app
