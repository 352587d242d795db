// The save commands called as the dispatcher calls them, on an in-process
// App: declaration checks, the main-window gate, the save panel outcomes, a
// broken registry lock, and the registry start-up with its notices.
#include "original_save/save_commands.hpp"

#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "core/config.hpp"
#include "original_save/register.hpp"
#include "original_save/save_expiry.hpp"
#include "original_save/save_states.hpp"
#include "save_test_support.hpp"
#include "support/fake_app.hpp"
#include "support/testing.hpp"

namespace rilo {
namespace {

using namespace core;
using namespace original_save;

using testing::call_handler;
using testing::FakeApp;
using testing::sha_of;
using testing::TempDir;

constexpr const char* kGate = "Original saving requires the main desktop window.";

// n counts whole units, so a multi-byte character is never split and the result has n characters,
// not n bytes.
std::string repeat(const std::string& unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(ValidateSaveRequest, NamesDigestsAndLengths) {
  const std::string sha = sha_of("x");
  std::string upper = sha;
  // Hex digits may be in either case, so the capital form of the same digest has to pass as well.
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  struct Case {
    std::string name;
    std::string sha;
    std::uint64_t length;
    std::uint64_t largest;
    const char* error;  // nullptr: passes
  };
  const char* bad_name = "Choose a valid original filename.";
  const char* bad_digest = "Original length or SHA-256 is invalid.";
  // Names are limited by characters, so 255 pass even at 1020 bytes and 256 fail at 512. The
  // digest must have 64 hex digits: one case has 63, another has 64 ending in "g". The length runs
  // from 1 to the largest allowed, both included: of 100, 0 and 101 fail and 100 passes.
  std::vector<Case> cases = {
      {"report.pdf", sha, 1, 100, nullptr},
      {repeat("\xC3\xA9", 255), sha, 1, 100, nullptr},          // 255 characters, 510 bytes
      {repeat("\xF0\x9F\x98\x80", 255), sha, 1, 100, nullptr},  // 255 characters, 1020 bytes
      {repeat("\xC3\xA9", 256), sha, 1, 100, bad_name},
      {repeat("\xF0\x9F\x98\x80", 255) + "a", sha, 1, 100, bad_name},
      {"", sha, 1, 100, bad_name},
      {"a/b", sha, 1, 100, bad_name},
      {"a\\b", sha, 1, 100, bad_name},
      {"a\nb", sha, 1, 100, bad_name},
      {"a\x7f", sha, 1, 100, bad_name},
      {"a\xC2\x85", sha, 1, 100, bad_name},  // U+0085
      {"a\xff", sha, 1, 100, bad_name},
      {"x", upper, 1, 100, nullptr},
      {"x", sha.substr(1), 1, 100, bad_digest},
      {"x", sha.substr(1) + "g", 1, 100, bad_digest},
      {"x", sha, 0, 100, bad_digest},
      {"x", sha, 100, 100, nullptr},
      {"x", sha, 101, 100, bad_digest},
      {"a/b", sha, 0, 100, bad_name},  // the name is checked first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + std::to_string(c.length));
    auto checked = validate_save_request(c.name, c.sha, c.length, c.largest);
    if (!c.error) {
      EXPECT_TRUE(checked.has_value());
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error(), c.error);
    }
  }
}

// An in-process App with a main window, both registries and their journals ready for saving. Tests
// script the panel by pushing answers to panel_answers, call a handler, then look at its outcome,
// the recorded panel requests and the session counts.
class SaveCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0);
    app.manage(originals);
    app.manage(exports);
    app.add_window("main");
    // Each registry gets a journal of its own, outside dest, so tests can expect dest to hold
    // nothing but staged and finished files.
    MUST((*originals->registry->lock())->configure(tmp / "journal-o"));
    MUST((*exports->registry->lock())->configure(tmp / "journal-e"));
  }

  // The lock is a temporary that is released when the statement ends, so a handler called next can
  // take it again.
  std::size_t sessions(SaveRegistryState& state) { return (*state.registry->lock())->session_count(); }

  // Digest and length come from the same data, so the declaration is valid unless a test changes
  // it.
  Json begin_args(const std::string& data, const std::string& name = "a.bin") {
    return Json{{"name", name}, {"sha256", sha_of(data)}, {"byteLength", data.size()}};
  }

  TempDir tmp;
  std::string dest = tmp / "dest";
  FakeApp app{Config::from_build_settings(), tmp.path()};
  // The fixture shares ownership with the app, which lets tests count sessions, poison a lock, or
  // hand the same registries to a second app.
  std::shared_ptr<OriginalSaves> originals = std::make_shared<OriginalSaves>();
  std::shared_ptr<ExportSaves> exports = std::make_shared<ExportSaves>();
};

TEST_F(SaveCommandsTest, EveryCommandRefusesWindowsOtherThanMain) {
  // The arguments are well formed, so the window label is the only reason left for a refusal.
  Json begin = begin_args("abc");
  Json session = {{"sessionId", "0123456789abcdef0123456789abcdef"}};
  Json write = {{"sessionId", "0123456789abcdef0123456789abcdef"}, {"bytes", Json::array({1u})}};
  std::vector<std::pair<CommandHandler, Json>> calls = {
      {begin_original_save, begin},  {begin_import_original_save, begin}, {begin_export_save, begin},
      {write_original_save, write},  {write_export_save, write},          {finish_original_save, session},
      {finish_export_save, session}, {abort_original_save, session},      {abandon_export_save, session},
  };
  // The label must equal "main" exactly: other capitals or a trailing space are refused like any
  // other window.
  for (const char* label : {"provider-consent-0", "Main", "main "}) {
    for (auto& [handler, args] : calls) {
      auto outcome = call_handler(app, handler, args, label);
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error(), Json(kGate)) << label;
    }
  }
  // The gate stands before the panel and the reservation, so a refused call leaves no trace in
  // either.
  EXPECT_TRUE(app.panel_requests.empty());
  EXPECT_EQ(sessions(*originals), 0u);
  EXPECT_EQ(sessions(*exports), 0u);
}

TEST_F(SaveCommandsTest, BadDeclarationIsAnsweredBeforeTheGateAndThePanel) {
  // Name, digest and window are all wrong, and the answer is about the name: the declaration is
  // checked first, and within it the name.
  auto outcome =
      call_handler(app, begin_original_save, Json{{"name", "a/b"}, {"sha256", "x"}, {"byteLength", 1u}}, "popup");
  EXPECT_EQ(outcome.error(), Json("Choose a valid original filename."));
  // A negative length cannot be a byte count. Only the refusal is checked, not its wording.
  outcome = call_handler(app, begin_original_save, Json{{"name", "a"}, {"sha256", sha_of("x")}, {"byteLength", -1}});
  ASSERT_FALSE(outcome.has_value());
  EXPECT_TRUE(app.panel_requests.empty());
}

TEST_F(SaveCommandsTest, PanelOutcomes) {
  // Cancelled: null, and the reservation is gone.
  app.panel_answers.push_back(std::optional<std::string>());
  EXPECT_EQ(call_handler(app, begin_original_save, begin_args("abc")), Json(nullptr));
  ASSERT_EQ(app.panel_requests.size(), 1u);
  EXPECT_EQ(app.panel_requests[0].title, "Save original");
  EXPECT_EQ(app.panel_requests[0].suggested_name, "a.bin");
  // A session left behind by a cancelled panel would block the next begin, because only one
  // original may be open at a time.
  EXPECT_EQ(sessions(*originals), 0u);

  // The panel failed: its message, no session.
  app.panel_answers.push_back(fail("No save destination was chosen."));
  EXPECT_EQ(call_handler(app, begin_original_save, begin_args("abc")).error(), Json("No save destination was chosen."));
  EXPECT_EQ(sessions(*originals), 0u);

  // A path: staged, with the id as the answer.
  app.panel_answers.push_back(std::optional<std::string>(dest + "/chosen.bin"));
  auto id = call_handler(app, begin_export_save, begin_args("abc"));
  ASSERT_TRUE(id.has_value() && id->is_string());
  EXPECT_EQ(app.panel_requests.back().title, "Save workspace export");
  EXPECT_EQ(sessions(*exports), 1u);
  // 97, 98 and 99 are the bytes of "abc", which match the declared length of 3 and the digest, so
  // the finish below can succeed.
  EXPECT_EQ(call_handler(app, write_export_save, Json{{"sessionId", *id}, {"bytes", Json::array({97u, 98u, 99u})}}),
            Json(nullptr));
  // Finish answers with the path of the saved file, which is the one chosen in the panel and not
  // the suggested name.
  EXPECT_EQ(call_handler(app, finish_export_save, Json{{"sessionId", *id}}), Json(dest + "/chosen.bin"));
  EXPECT_EQ(testing::read_file(dest + "/chosen.bin"), "abc");

  // The chosen path cannot be staged: the staging message, no session.
  app.panel_answers.push_back(std::optional<std::string>(dest + "/chosen.bin"));
  // The export above has just created chosen.bin, so this begin meets an existing file. It is
  // refused and not overwritten, and the reservation made before the panel is given back.
  EXPECT_EQ(call_handler(app, begin_original_save, begin_args("abc")).error(),
            Json("ORIGINAL_SAVE_DESTINATION_EXISTS"));
  EXPECT_EQ(sessions(*originals), 0u);
}

TEST_F(SaveCommandsTest, WindowGoneOrMainThreadUnavailableDropsTheReservation) {
  // This app has no window at all but shares the fixture's registries, so a reservation that was
  // not dropped would show up in the counts below.
  FakeApp windowless{Config::from_build_settings(), tmp.path()};
  windowless.manage(originals);
  windowless.manage(exports);
  // The calls pass the gate by label, then find no such window to show the panel on. Originals and
  // exports each have their own wording.
  EXPECT_EQ(call_handler(windowless, begin_import_original_save, begin_args("abc")).error(),
            Json("The original's desktop window closed."));
  EXPECT_EQ(call_handler(windowless, begin_export_save, begin_args("abc")).error(),
            Json("The export's desktop window closed."));
  EXPECT_EQ(sessions(*originals), 0u);
  EXPECT_EQ(sessions(*exports), 0u);

  // Here the window exists but the panel cannot be run on the main thread. The reservation has to
  // be released on this path too.
  app.refuse_main_thread = true;
  auto outcome = call_handler(app, begin_original_save, begin_args("abc"));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(sessions(*originals), 0u);
}

TEST_F(SaveCommandsTest, BrokenRegistryLockAnswersWithTheFixedMessage) {
  // A real session is opened before the locks are poisoned, so the original commands fail because
  // of the lock and not because the id is unknown.
  app.panel_answers.push_back(std::optional<std::string>(dest + "/kept.bin"));
  auto id = call_handler(app, begin_original_save, begin_args("abc"));
  ASSERT_TRUE(id.has_value());
  (*originals->registry->lock()).poison();
  (*exports->registry->lock()).poison();

  // The same id goes to the export commands, which have no such session. They still answer about
  // the lock, since it is taken before any lookup.
  Json session = {{"sessionId", *id}};
  Json write = {{"sessionId", *id}, {"bytes", Json::array({1u})}};
  struct Case {
    CommandHandler handler;
    Json args;
    const char* message;
  };
  // Every command has to turn the broken lock into a fixed message for its kind, even those whose
  // arguments are otherwise good.
  for (const auto& c : {Case{begin_original_save, begin_args("abc"), "Original saving is unavailable."},
                        Case{begin_import_original_save, begin_args("abc"), "Original saving is unavailable."},
                        Case{write_original_save, write, "Original saving is unavailable."},
                        Case{finish_original_save, session, "Original saving is unavailable."},
                        Case{abort_original_save, session, "Original saving is unavailable."},
                        Case{begin_export_save, begin_args("abc"), "Export saving is unavailable."},
                        Case{write_export_save, write, "Export saving is unavailable."},
                        Case{finish_export_save, session, "Export saving is unavailable."},
                        Case{abandon_export_save, session, "Export saving is unavailable."}})
    EXPECT_EQ(call_handler(app, c.handler, c.args).error(), Json(c.message));

  // The two abort functions have no command to answer. With a broken lock they return nothing and
  // do not fail.
  EXPECT_EQ(abort_all_saves(app, SaveKind::Original), std::nullopt);
  EXPECT_EQ(abort_owner_saves(app, SaveKind::Export, "main"), std::nullopt);
}

TEST_F(SaveCommandsTest, AbortAnswersNullForUnknownSessionsAndTheMessageForOthers) {
  // An abort for an id that is not open counts as done, so aborting a session that has already
  // ended does no harm.
  EXPECT_EQ(call_handler(app, abort_original_save, Json{{"sessionId", "nothing"}}), Json(nullptr));
  app.panel_answers.push_back(std::optional<std::string>(dest + "/x.bin"));
  auto id = call_handler(app, begin_original_save, begin_args("abc"));
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(call_handler(app, abort_original_save, Json{{"sessionId", *id}}), Json(nullptr));
  // The abort removes the staging file, and nothing was created at the chosen path.
  EXPECT_TRUE(testing::list_dir(dest).empty());
}

// Unlike the fixture above, this one neither hands the registries to the app nor configures them.
// The tests do the first and start_save_registries does the second.
class RegistryStartupTest : public ::testing::Test {
 protected:
  TempDir tmp;
  FakeApp app{Config::from_build_settings(), tmp.path()};
  std::shared_ptr<OriginalSaves> originals = std::make_shared<OriginalSaves>();
  std::shared_ptr<ExportSaves> exports = std::make_shared<ExportSaves>();
};

TEST_F(RegistryStartupTest, ConfiguresBothJournalsAndReportsNothingWhenClean) {
  app.manage(originals);
  app.manage(exports);
  MUST(start_save_registries(app));
  EXPECT_TRUE(app.events().empty());
  // The journals lie side by side in the cache folder under different names, so the records of the
  // two registries never mix.
  EXPECT_EQ((*originals->registry->lock())->journal(), *app.cache_dir() + "/original-save-recovery-v1");
  EXPECT_EQ((*exports->registry->lock())->journal(), *app.cache_dir() + "/export-save-recovery-v1");
}

TEST_F(RegistryStartupTest, FailuresBecomeOneNoticeEach) {
  app.manage(originals);
  app.manage(exports);
  // A plain file at the cache path stops the journal folder from being created below it. Originals
  // therefore fail on the directory, while exports fail earlier on their poisoned lock.
  testing::write_file(tmp / "cache", "a file where the cache folder belongs");
  (*exports->registry->lock()).poison();
  // Start-up itself succeeds: each failure becomes an event, originals first, and the app can go
  // on without saving.
  MUST(start_save_registries(app));
  ASSERT_EQ(app.events().size(), 2u);
  EXPECT_EQ(app.events()[0].first, "rilo:original-save-recovery");
  EXPECT_EQ(app.events()[0].second, Json::array({"Original recovery directory is unavailable."}));
  EXPECT_EQ(app.events()[1].second, Json::array({"Export saving is unavailable."}));
  // The registry keeps its start-up error and gives it to every later reserve, so no save begins
  // without a working journal.
  auto refused = (*originals->registry->lock())->reserve("main", 0);
  EXPECT_EQ(refused.error(), "Original recovery directory is unavailable.");
}

TEST(SaveExpiryThread, ExpiresIdleSessionsReportsNoticesAndEndsWithTheRegistry) {
  TempDir tmp;
  ASSERT_EQ(::mkdir((tmp / "dest").c_str(), 0755), 0);
  auto registry = std::make_shared<Guarded<SaveRegistry>>();
  std::string id, staging;
  {
    // The lock is held for this block only. It has to be free before the expiry thread starts,
    // because that thread needs it to look for idle sessions.
    auto locked = MUST(registry->lock());
    MUST(locked->configure(tmp / "journal"));
    id = MUST(locked->reserve("main", 0));
    // Reserved and started at time 0, so the session reaches the limit when the clock shows 120
    // seconds.
    MUST(locked->start(SaveVariant::Original, "main", id, tmp / "dest/a", sha_of("x"), 1, 0));
    staging = tmp / "dest" + "/" + locked->find(id)->staged->temporary();
  }
  // A staging file that is no longer the program's cannot be cleaned: the
  // expiry reports it.
  testing::replace_file(staging, "not ours");

  // The clock is in nanoseconds and starts at 119 seconds, one second before the session is due.
  // It is atomic because the test sets it while the thread reads it.
  auto now = std::make_shared<std::atomic<MonotonicNs>>(119'000'000'000);
  // Guarded because the callback adds to the list from the expiry thread while the test reads it.
  auto notices = std::make_shared<Guarded<std::vector<std::string>>>();
  // A weak reference does not keep the clock alive. Once the test gives up its own, only the
  // thread's clock function holds it, so its expiry shows that the thread has let go.
  std::weak_ptr<std::atomic<MonotonicNs>> thread_alive = now;
  start_expiry_thread(
      registry, [now] { return now->load(); },
      [notices](std::vector<std::string> list) {
        auto locked = MUST(notices->lock());
        for (auto& n : list) locked->push_back(n);
      },
      std::chrono::milliseconds(10));

  // Polls every 10 ms for up to 500 rounds, about 5 seconds, then asks once more, so a slow
  // machine gets time and a fast one does not wait.
  auto wait_for = [](auto condition) {
    for (int i = 0; i < 500 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return condition();
  };
  // At one round per 10 ms the thread has time for several looks, and none of them may drop a
  // session that is not yet due.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ((*registry->lock())->session_count(), 1u);
  now->store(120'000'000'000);
  // The session goes even though its staging file cannot be cleaned up, so a failed cleanup does
  // not keep the registry's place taken.
  ASSERT_TRUE(wait_for([&] { return (*registry->lock())->session_count() == 0; }));
  // A separate wait, because the session can be gone before the callback has delivered the notice.
  ASSERT_TRUE(wait_for([&] { return (*notices->lock())->size() == 1; }));
  EXPECT_EQ((*notices->lock())->front().rfind("Partial cleanup could not complete. Recovery record retained at ", 0),
            0u);

  // The thread must not own the registry, or dropping it here would never end the loop. After both
  // resets, the expired clock is the sign that the thread has finished.
  now.reset();
  registry.reset();
  EXPECT_TRUE(wait_for([&] { return thread_alive.expired(); }));
}

}  // namespace
}  // namespace rilo
