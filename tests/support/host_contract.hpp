#pragma once
// The host contract: what every backend's App must do, the same tests for
// each. A backend passes it by giving a control type (below) and
// instantiating the suite:
//
//   INSTANTIATE_TYPED_TEST_SUITE_P(MyBackend, HostContract, MyControl);
//
// A control type has:
//   static constexpr bool kHasPages;  // its pages listen for events
//   // Runs a host made from the definition on the calling thread (its main
//   // thread) until the run ends, while `script` runs on another thread;
//   // once the script is done, a run still going is ended. The exit code.
//   static int run(platform::AppDefinition definition, std::function<void(Control&)> script);
//   platform::App& app();
//   // Opens an app window showing the application's own page and waits
//   // (bounded) until the page has loaded: true when it did.
//   bool open_app_window(const std::string& label);
//   // The window is gone, as when its user closed it and it was destroyed.
//   void destroy_window(const std::string& label);
//   // The desktop shell's quit: an exit request without a code.
//   void quit_from_shell();
//   // A call as the window's page of the application's own origin makes
//   // it; nullopt when no answer came in time.
//   std::optional<platform::CommandOutcome> call(const std::string& label, const std::string& command, Json args);
//   // Pages only: the window's page listens for the event (from the first
//   // ask on); the payloads it received since the last ask, once `count`
//   // arrived or the wait is over.
//   std::vector<Json> received(const std::string& label, const std::string& event, std::size_t count,
//                              std::chrono::milliseconds wait);

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/app.hpp"
#include "platform/ipc.hpp"
#include "platform/main_thread.hpp"

namespace rilo::testing {

using namespace std::chrono_literals;

// What the tests' program does: "echo" answers its arguments, and the exit
// hooks are recorded.
struct ContractProgram {
  std::atomic<int> exit_requests_without_code{0};
  std::atomic<int> exit_steps{0};
  std::atomic<bool> hold_exit_requests{false};
  std::mutex mutex;
  std::vector<std::pair<platform::PageLoadEvent, std::string>> page_loads;

  struct Marker {
    int value = 7;
  };

  platform::AppDefinition definition(const std::string& identifier) {
    platform::AppDefinition d;
    d.info = {identifier, "Contract", "1.2.3"};
    d.manage(std::make_shared<Marker>());
    d.allow_call = [](std::string_view label, bool from_app_origin, std::string_view command) {
      if (!platform::is_main_window(label)) return platform::CallVerdict::RefusedWindow;
      if (!from_app_origin) return platform::CallVerdict::RefusedOrigin;
      for (std::string_view granted : {"echo", "app|version", "event|listen", "event|unlisten"})
        if (command == granted) return platform::CallVerdict::Allowed;
      return platform::CallVerdict::UnknownCommand;
    };
    d.dispatcher = [](platform::App&, platform::Invocation& invocation) {
      if (invocation.command != "echo") return false;
      invocation.responder.respond(platform::CommandOutcome(invocation.args));
      return true;
    };
    d.on_page_load = [this](platform::App&, platform::PageLoadEvent event, const std::string& label) {
      std::lock_guard lock(mutex);
      page_loads.emplace_back(event, label);
    };
    d.on_exit_requested = [this](platform::App&, platform::ExitRequest& request) {
      if (request.code) return;
      ++exit_requests_without_code;
      if (hold_exit_requests) request.prevent_exit();
    };
    d.on_exit = [this](platform::App&) { ++exit_steps; };
    return d;
  }
};

// Sets an environment variable for the life of the value, before any host
// starts.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnvironment() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// For a control's run(): the script starts once the program's setup has run.
// Wraps the definition's setup; the future is ready after it.
inline std::shared_future<void> after_setup(platform::AppDefinition& definition) {
  auto started = std::make_shared<std::promise<void>>();
  std::shared_future<void> ready = started->get_future().share();
  definition.setup = [started, setup = std::move(definition.setup)](platform::App& app) -> Result<void> {
    Result<void> result = setup ? setup(app) : Result<void>();
    started->set_value();
    return result;
  };
  return ready;
}

// A fresh identifier per run, so that hosts that keep one instance per
// identifier never meet an earlier run.
inline std::string contract_identifier() {
  static std::atomic<int> next{0};
  return "example.rilo.contract" + std::to_string(::getpid()) + "n" + std::to_string(next++);
}

template <class Control>
class HostContract : public ::testing::Test {};
TYPED_TEST_SUITE_P(HostContract);

TYPED_TEST_P(HostContract, KnowsItsProgramAndItsState) {
  ContractProgram program;
  std::string id = contract_identifier();
  TypeParam::run(program.definition(id), [&](TypeParam& host) {
    platform::App& app = host.app();
    EXPECT_EQ(app.info().identifier, id);
    EXPECT_EQ(app.info().version, "1.2.3");
    ASSERT_NE(app.state<ContractProgram::Marker>(), nullptr);
    EXPECT_EQ(app.state<ContractProgram::Marker>()->value, 7);
    EXPECT_EQ(app.state<std::string>(), nullptr);
  });
}

TYPED_TEST_P(HostContract, ResolvesTheUserFoldersFromTheEnvironment) {
  char folder_template[] = "/tmp/rilo-contract-XXXXXX";
  ASSERT_NE(::mkdtemp(folder_template), nullptr);
  const std::string root = folder_template;
  ScopedEnvironment cache("XDG_CACHE_HOME", root + "/cache");
  ScopedEnvironment data("XDG_DATA_HOME", root + "/data");
  ScopedEnvironment downloads("XDG_DOWNLOAD_DIR", root + "/Downloads");
  ContractProgram program;
  std::string id = contract_identifier();
  TypeParam::run(program.definition(id), [&](TypeParam& host) {
    platform::App& app = host.app();
    EXPECT_EQ(app.cache_dir().value_or(""), root + "/cache/" + id);
    EXPECT_EQ(app.data_dir().value_or(""), root + "/data/" + id);
    EXPECT_EQ(app.downloads_dir().value_or(""), root + "/Downloads");
  });
  std::filesystem::remove_all(root);
}

TYPED_TEST_P(HostContract, RunsMainThreadWorkOnItsMainThreadWithinABound) {
  ContractProgram program;
  TypeParam::run(program.definition(contract_identifier()), [&](TypeParam& host) {
    platform::App& app = host.app();
    EXPECT_FALSE(app.is_main_thread());
    auto on_main = platform::call_on_main_thread_for(app, 10s, [&] { return app.is_main_thread(); });
    ASSERT_TRUE(on_main.has_value());
    EXPECT_TRUE(*on_main);
    // Work posted in order runs in order.
    std::vector<int> order;
    std::mutex mutex;
    for (int i = 0; i < 20; ++i)
      app.run_on_main_thread([&, i] {
        std::lock_guard lock(mutex);
        order.push_back(i);
      });
    ASSERT_TRUE(platform::call_on_main_thread_for(app, 10s, [] { return 0; }).has_value());
    {
      std::lock_guard lock(mutex);
      std::vector<int> expected(20);
      for (int i = 0; i < 20; ++i) expected[i] = i;
      EXPECT_EQ(order, expected);
    }
    // Once the run has ended, work is refused rather than left waiting.
    app.exit(0);
    bool refused = false;
    for (int i = 0; i < 200 && !refused; ++i) {
      refused = !app.run_on_main_thread([] {});
      if (!refused) std::this_thread::sleep_for(25ms);
    }
    EXPECT_TRUE(refused);
    EXPECT_EQ(platform::call_on_main_thread_for(app, 1s, [] { return 0; }),
              platform::MainThreadResult<int>(std::unexpected(platform::MainThreadFailure::NotRun)));
  });
}

TYPED_TEST_P(HostContract, FindsWindowsByTheirLabel) {
  ContractProgram program;
  TypeParam::run(program.definition(contract_identifier()), [&](TypeParam& host) {
    platform::App& app = host.app();
    EXPECT_EQ(app.window("main"), nullptr);
    ASSERT_TRUE(host.open_app_window("main"));
    auto main = app.window("main");
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(main->label(), "main");
    EXPECT_EQ(app.window("nowhere"), nullptr);
    // A label names one window.
    auto again = platform::call_on_main_thread_for(app, 10s, [&] {
      return app.create_window(platform::WindowSpec{.label = "main", .url = "index.html"}).has_value();
    });
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(*again);
  });
}

TYPED_TEST_P(HostContract, ReportsThePageLoadsOfItsWindows) {
  ContractProgram program;
  TypeParam::run(program.definition(contract_identifier()), [&](TypeParam& host) {
    ASSERT_TRUE(host.open_app_window("main"));
    std::lock_guard lock(program.mutex);
    ASSERT_GE(program.page_loads.size(), 2u);
    EXPECT_EQ(program.page_loads.front(), std::make_pair(platform::PageLoadEvent::Started, std::string("main")));
    EXPECT_EQ(program.page_loads.back(), std::make_pair(platform::PageLoadEvent::Finished, std::string("main")));
  });
}

TYPED_TEST_P(HostContract, AnswersCallsUnderTheAccessPolicy) {
  ContractProgram program;
  TypeParam::run(program.definition(contract_identifier()), [&](TypeParam& host) {
    ASSERT_TRUE(host.open_app_window("main"));
    ASSERT_TRUE(host.open_app_window("other"));
    Json args{{"text", "héllo"}, {"n", 3}};
    EXPECT_EQ(host.call("main", "echo", args), platform::CommandOutcome(args));
    EXPECT_EQ(host.call("main", "app|version", Json::object()), platform::CommandOutcome(Json("1.2.3")));
    // Another window may call none of the host's commands. (Whether the
    // program's own commands are checked by the host too is the backend's:
    // the desktop host checks every call, the headless host leaves the
    // program's to the program, which checks them again.)
    EXPECT_EQ(host.call("other", "app|version", Json::object()),
              platform::CommandOutcome(std::unexpected(
                  Json(platform::ipc::refusal_text("app|version", platform::CallVerdict::RefusedWindow)))));
  });
}

TYPED_TEST_P(HostContract, EndsWithTheCodeTheProgramAsksFor) {
  ContractProgram program;
  int code = TypeParam::run(program.definition(contract_identifier()), [&](TypeParam& host) {
    host.app().exit(3);
    // The run ends on its own; the script only waits for it.
    for (int i = 0; i < 100 && host.app().run_on_main_thread([] {}); ++i) std::this_thread::sleep_for(50ms);
  });
  EXPECT_EQ(code, 3);
  EXPECT_EQ(program.exit_steps, 1);
  EXPECT_EQ(program.exit_requests_without_code, 0);
}

TYPED_TEST_P(HostContract, LetsTheProgramHoldAnExitRequestWithoutACode) {
  ContractProgram program;
  program.hold_exit_requests = true;
  int code = TypeParam::run(program.definition(contract_identifier()), [&](TypeParam& host) {
    host.quit_from_shell();
    // Held: the run goes on.
    for (int i = 0; i < 100 && program.exit_requests_without_code == 0; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(program.exit_requests_without_code, 1);
    EXPECT_TRUE(platform::call_on_main_thread_for(host.app(), 10s, [] { return 0; }).has_value());
    EXPECT_EQ(program.exit_steps, 0);
    // Not held: it ends, with the exit step once.
    program.hold_exit_requests = false;
    host.quit_from_shell();
    for (int i = 0; i < 100 && host.app().run_on_main_thread([] {}); ++i) std::this_thread::sleep_for(50ms);
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(program.exit_requests_without_code, 2);
  EXPECT_EQ(program.exit_steps, 1);
}

TYPED_TEST_P(HostContract, AsksToEndWhenTheLastWindowIsGone) {
  ContractProgram program;
  int code = TypeParam::run(program.definition(contract_identifier()), [&](TypeParam& host) {
    ASSERT_TRUE(host.open_app_window("main"));
    ASSERT_TRUE(host.open_app_window("other"));
    host.destroy_window("other");
    ASSERT_TRUE(platform::call_on_main_thread_for(host.app(), 10s, [] { return 0; }).has_value());
    EXPECT_EQ(program.exit_requests_without_code, 0);
    host.destroy_window("main");
    for (int i = 0; i < 100 && host.app().run_on_main_thread([] {}); ++i) std::this_thread::sleep_for(50ms);
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(program.exit_requests_without_code, 1);
  EXPECT_EQ(program.exit_steps, 1);
}

TYPED_TEST_P(HostContract, HoldsEventsEmittedBeforeAnyoneListens) {
  if constexpr (!TypeParam::kHasPages) {
    GTEST_SKIP() << "this backend's pages do not listen for events";
  } else {
    ContractProgram program;
    TypeParam::run(program.definition(contract_identifier()), [&](TypeParam& host) {
      ASSERT_TRUE(host.open_app_window("main"));
      host.app().emit("contract-early", Json{{"n", 1}});
      host.app().emit("contract-early", Json{{"n", 2}});
      std::vector<Json> early = host.received("main", "contract-early", 2, 10s);
      EXPECT_EQ(early, (std::vector<Json>{Json{{"n", 1}}, Json{{"n", 2}}}));
      // Once listened to, events go straight to the page.
      host.app().emit("contract-early", Json{{"n", 3}});
      std::vector<Json> later = host.received("main", "contract-early", 1, 10s);
      EXPECT_EQ(later, (std::vector<Json>{Json{{"n", 3}}}));
    });
  }
}

REGISTER_TYPED_TEST_SUITE_P(HostContract, KnowsItsProgramAndItsState, ResolvesTheUserFoldersFromTheEnvironment,
                            RunsMainThreadWorkOnItsMainThreadWithinABound, FindsWindowsByTheirLabel,
                            ReportsThePageLoadsOfItsWindows, AnswersCallsUnderTheAccessPolicy,
                            EndsWithTheCodeTheProgramAsksFor, LetsTheProgramHoldAnExitRequestWithoutACode,
                            AsksToEndWhenTheLastWindowIsGone, HoldsEventsEmittedBeforeAnyoneListens);

}  // namespace rilo::testing
