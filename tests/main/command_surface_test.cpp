// The handlers the program registers agree with the published description
// of the command surface: every declared key is read, in order, with its
// declared type and optionality; the answer records carry the declared
// fields; the listed messages are the subsystems' own texts.
#include "core/command_surface.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>

#include "account_choice/account_choice.hpp"
#include "core/access_policy.hpp"
#include "core/broker_error.hpp"
#include "main/assembly.hpp"
#include "native_sign_in/native_sign_in.hpp"
#include "original_save/save_states.hpp"
#include "support/fake_app.hpp"
#include "updater/service.hpp"
#include "window_visibility/visibility.hpp"
#include "workforce_broker/workforce_broker_state.hpp"
#include "workspace_cache/workspace_lock.hpp"

namespace rilo {
namespace {

using namespace core;

// Gives a value that passes extraction for the type, so that a handler moves on to its next key.
// The string types, required or optional, share the default.
Json valid_value(ArgType type) {
  switch (type) {
    case ArgType::OptionalBool:
      return true;
    case ArgType::U64:
      return 1;
    case ArgType::Bytes:
      return Json::array({1, 2});
    case ArgType::OidcConfig:
      return Json{{"authority", "https://127.0.0.1/tenant"}, {"clientId", "client"}, {"scope", "openid"}};
    default:
      return "x";
  }
}

// A value no extractor accepts for the type.
Json wrong_value(ArgType type) { return type == ArgType::OidcConfig ? Json(7) : Json{{"wrong", true}}; }

// Sends calls through the dispatcher of the assembled application rather than calling handlers
// directly, so the registration itself is under test. The constructor registers the shared state
// objects with the fake app and adds the main window that the calls are made from.
class CommandSurface : public ::testing::Test {
 protected:
  CommandSurface() {
    app_.manage(std::make_shared<workspace_cache::WorkspaceLock>());
    app_.manage(std::make_shared<workforce_broker::WorkforceBroker>());
    app_.manage(std::make_shared<original_save::OriginalSaves>());
    app_.manage(std::make_shared<original_save::ExportSaves>());
    window_ = app_.add_window("main");
    definition_ = main::assemble_application(std::make_shared<const Config>(Config::from_build_settings()));
  }

  // The answer of one call through the program's dispatcher.
  platform::CommandOutcome call(std::string_view command, Json args) {
    // The responder shares ownership of the promise, so the answer may arrive after the dispatcher
    // has returned, or from another thread. The bounded wait below reports a command that does not
    // answer in time by its name.
    auto promise = std::make_shared<std::promise<platform::CommandOutcome>>();
    auto future = promise->get_future();
    platform::Invocation invocation;
    invocation.command = std::string(command);
    invocation.args = std::move(args);
    invocation.window = window_;
    invocation.responder =
        platform::Responder([promise](platform::CommandOutcome o) { promise->set_value(std::move(o)); });
    EXPECT_TRUE(definition_.dispatcher(app_, invocation)) << command;
    EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready) << command;
    return future.get();
  }

  // Declared first and so destroyed last, after the window and the definition that were used with
  // it.
  testing::FakeApp app_;
  std::shared_ptr<platform::Window> window_;
  platform::AppDefinition definition_;
};

// For key "filename" and command "export_text" this gives "invalid args `filename` for command
// `export_text`: ", to which the reason is then appended.
std::string arg_error_prefix(std::string_view key, std::string_view command) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: ";
}

// Each declared key in turn gets a value of the wrong type after valid
// values for the keys before it: the handler must refuse exactly that key,
// for the declared reason. A required key left out must be reported
// missing; an optional key left out must let extraction go on to the next.
TEST_F(CommandSurface, HandlersReadTheDeclaredArguments) {
  for (const auto& command : kCommands) {
    auto args = args_of(command);
    for (std::size_t i = 0; i < args.size(); ++i) {
      Json before = Json::object();
      // For declared keys a, b, c and i = 1, this holds only a. Key c stays absent, so a handler
      // that read c before b would complain about c and fail the prefix check.
      for (std::size_t j = 0; j < i; ++j) before[std::string(args[j].key)] = valid_value(args[j].type);
      std::string prefix = arg_error_prefix(args[i].key, command.name);

      Json wrong = before;
      wrong[std::string(args[i].key)] = wrong_value(args[i].type);
      auto answer = call(command.name, wrong);
      ASSERT_FALSE(answer.has_value()) << command.name << " accepted a wrong `" << args[i].key << "`";
      ASSERT_TRUE(answer.error().is_string()) << command.name;
      std::string text = answer.error().get<std::string>();
      EXPECT_TRUE(text.starts_with(prefix)) << command.name << ": " << text;
      // A read that the description does not allow is refused with the same prefix, so the prefix
      // alone would hide a mismatch between handler and declaration. These two fragments come from
      // the reasons expected in UndeclaredKeysAreRefused.
      EXPECT_EQ(text.find("another type"), std::string::npos) << text;
      EXPECT_EQ(text.find("not an argument"), std::string::npos) << text;

      // Only the two optional types may be left out; any other type counts as required, including
      // one added later.
      bool required = args[i].type != ArgType::OptionalString && args[i].type != ArgType::OptionalBool;
      if (required) {
        auto missing = call(command.name, before);
        ASSERT_FALSE(missing.has_value()) << command.name;
        EXPECT_EQ(missing.error(), Json(prefix + "missing required key")) << command.name;
      } else if (i + 1 < args.size()) {
        // The optional key is left out and the one after it is wrong. A complaint about the later
        // key proves that extraction got past the gap.
        Json skip = before;
        skip[std::string(args[i + 1].key)] = wrong_value(args[i + 1].type);
        auto next = call(command.name, skip);
        ASSERT_FALSE(next.has_value()) << command.name;
        EXPECT_TRUE(next.error().get<std::string>().starts_with(arg_error_prefix(args[i + 1].key, command.name)))
            << command.name << " requires optional `" << args[i].key << "`: " << next.error();
      }
    }
  }
}

// Extraction refuses keys and types the description does not declare, so a
// handler renamed in code alone fails at once.
TEST_F(CommandSurface, UndeclaredKeysAreRefused) {
  // A separate table gets its own handlers under real command names, so the declarations are the
  // published ones while the reads are deliberately different: one asks for an undeclared key, the
  // other reads a declared key as the wrong type.
  CommandTable table;
  table.set_handler("export_text", [](CallContext& c) -> platform::CommandOutcome {
    auto name = TRY(c.string("filename"));
    return ok(Json(name));
  });
  table.set_handler("export_binary", [](CallContext& c) -> platform::CommandOutcome {
    auto name = TRY(c.optional_string("name"));
    return ok(Json(name.value_or("")));
  });
  struct Case {
    const char* command;
    const char* key;
    const char* reason;
  } cases[] = {{"export_text", "filename", "not an argument of this command"},
               {"export_binary", "name", "read with another type than the command declares"}};
  for (const auto& c : cases) {
    auto promise = std::make_shared<std::promise<platform::CommandOutcome>>();
    platform::Invocation invocation;
    invocation.command = c.command;
    // Both keys are present as strings, so neither refusal can be put down to a missing or
    // malformed value.
    invocation.args = Json{{"filename", "a.txt"}, {"name", "a.txt"}};
    invocation.responder =
        platform::Responder([promise](platform::CommandOutcome o) { promise->set_value(std::move(o)); });
    ASSERT_TRUE(table.dispatch(app_, invocation));
    // The future is taken only after dispatch. That works because the promise keeps a value that
    // was set earlier.
    auto answer = promise->get_future().get();
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), Json(arg_error_prefix(c.key, c.command) + c.reason));
  }
}

// Collects the names only. Values and key order play no part in the comparison.
std::set<std::string> keys_of(const Json& object) {
  std::set<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.insert(it.key());
  return keys;
}

// Looks a record up by name and returns its field names. A trailing '?' is part of the notation
// and not of the key, so "name?" becomes "name", and a field marked this way must still appear in
// the sample answer.
std::set<std::string> declared_fields(std::string_view record) {
  for (const auto& r : kRecords) {
    if (r.name != record) continue;
    std::set<std::string> keys;
    for (const auto& f : fields_of(r)) {
      std::string key(f.key);
      if (key.ends_with('?')) key.pop_back();
      keys.insert(key);
    }
    return keys;
  }
  // A misspelt record name is reported here by name, rather than only as a puzzling difference
  // between two sets.
  ADD_FAILURE() << "no record " << record;
  return {};
}

TEST(CommandSurfaceRecords, AnswersCarryTheDeclaredFields) {
  // The samples are filled in so that fields which can be omitted do appear. The broker error, for
  // instance, uses the api form with a request id, because the local form has no status and a
  // missing id drops its key. A new record needs a row here to be covered.
  const std::pair<const char*, Json> answers[] = {
      {"NativeToken", native_sign_in::NativeToken{"t", "2026-01-01T00:00:00+00:00", std::string(64, 'a')}.to_json()},
      {"AccessGrant", workforce_broker::AccessGrant{"t", 1}.to_json()},
      {"StartReply", workforce_broker::StartReply{"email", "a", "https://127.0.0.1/"}.to_json()},
      {"AccountChoiceState", account_choice::account_choice_state("workforce", true, true, std::nullopt)},
      {"WindowVisibility", window_visibility::window_visibility_json({})},
      {"BrokerErrorData", BrokerError::api("CODE", 500, "Message.", "id").to_json()},
      {"UpdateInfo", updater::Update{}.to_json()},
  };
  for (const auto& [record, json] : answers) EXPECT_EQ(keys_of(json), declared_fields(record)) << record;
}

// Joins the contents of the files directly inside the folder. Subfolders are not searched, and the
// order of the files is unspecified, so callers can only look for text within a single file.
std::string folder_text(const std::filesystem::path& folder) {
  std::string text;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::ifstream file(entry.path());
    std::stringstream buffer;
    buffer << file.rdbuf();
    text += buffer.str();
  }
  return text;
}

TEST(CommandSurfaceMessages, ListedMessagesAreTheSubsystemsOwnTexts) {
  for (const auto& command : kCommands) {
    // The command's group doubles as the name of its folder under src, so the two must be kept the
    // same.
    std::string sources = folder_text(std::filesystem::path(RILO_SOURCE_DIR) / "src" / command.group);
    for (std::string_view message : messages_of(command)) {
      // Structured errors are listed as "CODE: message".
      std::vector<std::string_view> parts = {message};
      if (command.errors == ErrorForm::Structured) {
        // The split is at the first ": ", so a later colon stays in the message. In
        // "AUTH_CODE_INVALID: Enter the code." the colon is at 17, the code is the 17 characters
        // before it and the message starts at 19. The two halves are looked up separately because
        // the sources hold them as separate literals.
        auto colon = message.find(": ");
        ASSERT_NE(colon, std::string_view::npos) << command.name << ": " << message;
        parts = {message.substr(0, colon), message.substr(colon + 2)};
      }
      // The surrounding quotes demand a whole string literal. A message that is only part of a
      // longer literal, or is split over adjacent literals in the source, is not found.
      for (auto part : parts)
        EXPECT_NE(sources.find(std::string("\"") + std::string(part) + "\""), std::string::npos)
            << command.name << ": \"" << part << "\"";
    }
  }
}

TEST(CommandSurfaceHost, GrantedHostCommandsAreTheDescribedOnes) {
  // The equal count catches a granted host command that has no description, which the loop over
  // the described ones would miss.
  ASSERT_EQ(granted_host_commands().size(), kHostCommands.size());
  for (const auto& host : kHostCommands) {
    EXPECT_TRUE(command_allowed("main", true, host.name)) << host.name;
    EXPECT_FALSE(command_allowed("provider-consent-1", true, host.name)) << host.name;
  }
}

}  // namespace
}  // namespace rilo
