/*
 * Runs the save commands as templates over two registries, one for originals and bulk imports and
 * one for exports. begin_save checks the request, reserves a session id, asks for a destination on
 * the main thread and turns the reservation into a started save. The page then sends chunks
 * through write_save and ends with finish_save or abort_save, each of which hands the owner's
 * window label and the session id to the registry under its lock. That lock is not held while the
 * dialog is open, so other saves can go on meanwhile.
 */
#include "original_save/save_commands.hpp"

#include "common/hex.hpp"
#include "common/scope_guard.hpp"
#include "common/task_pool.hpp"
#include "common/utf8.hpp"
#include "original_save/save_states.hpp"
#include "platform/main_thread.hpp"
#include "window_visibility/gate.hpp"

namespace rilo::original_save {
namespace {

// What differs between the three kinds of save session.
struct BeginKind {
  std::uint64_t largest_length;
  SaveVariant variant;
  const char* title;
  // Answered when the owner window has closed before the main thread gets to the dialog.
  const char* window_gone;
  const char* lock_broken;
  const char* wait_failed;
  const char* closed_unexpectedly;
};

constexpr const char* kOriginalLockBroken = "Original saving is unavailable.";
constexpr const char* kExportLockBroken = "Export saving is unavailable.";

// The limit of 104,857,600 bytes is 100 MiB, or 100 x 1024 x 1024.
constexpr BeginKind kOriginal{104'857'600,
                              SaveVariant::Original,
                              "Save original",
                              "The original's desktop window closed.",
                              kOriginalLockBroken,
                              "Original Save dialog could not complete.",
                              "Original Save dialog closed unexpectedly."};
// The limit of 1,073,741,824 bytes is 1 GiB. The session goes into the same registry as kOriginal,
// hence the shared lock message.
constexpr BeginKind kBulkImport{1'073'741'824,
                                SaveVariant::BulkImport,
                                "Save original",
                                "The original's desktop window closed.",
                                kOriginalLockBroken,
                                "Original Save dialog could not complete.",
                                "Original Save dialog closed unexpectedly."};
// The limit is 2^53 - 1, the top of the range in which a double holds each integer exactly.
constexpr BeginKind kExport{9'007'199'254'740'991,
                            SaveVariant::Export,
                            "Save workspace export",
                            "The export's desktop window closed.",
                            kExportLockBroken,
                            "Export Save dialog could not complete.",
                            "Export Save dialog closed unexpectedly."};

// The host's own answer when it cannot take work for the main thread.
constexpr const char* kMainThreadUnavailable = "The desktop main thread is not running.";

// Any type other than OriginalSaves falls into the second branch, here and in lock_broken, so a
// third state type would need its own branch in both.
template <class State>
constexpr const char* state_name() {
  if constexpr (std::is_same_v<State, OriginalSaves>)
    return "OriginalSaves";
  else
    return "ExportSaves";
}

template <class State>
constexpr const char* lock_broken() {
  if constexpr (std::is_same_v<State, OriginalSaves>)
    return kOriginalLockBroken;
  else
    return kExportLockBroken;
}

// Ends a reservation that will not be staged; a broken lock leaves it.
void drop_reservation(Guarded<SaveRegistry>& registry, const std::string& owner, const std::string& id) {
  if (auto locked = registry.lock()) (void)(*locked)->abort(owner, id);
}

// Answers with the session id, with null when no destination was chosen, or with an error. The
// reservation comes before the dialog, so a registry that refuses another save does so before the
// user is asked.
template <class State>
platform::CommandOutcome begin_save(core::CallContext& call, const BeginKind& kind) {
  auto window = TRY(call.window());
  auto state = TRY(call.state<State>(state_name<State>()));
  auto name = TRY(call.string("name"));
  auto sha256 = TRY(call.string("sha256"));
  auto byte_length = TRY(call.u64("byteLength"));
  TRY(validate_save_request(name, sha256, byte_length, kind.largest_length));
  std::string owner = TRY(original_owner(*window));

  platform::App& app = call.app();
  SharedSaveRegistry registry = state->registry;
  std::string id;
  {
    // The lock ends with this block; holding it while the dialog is open would stall the other
    // saves of this registry.
    auto locked = registry->lock();
    if (!locked) return core::plain_error(kind.lock_broken);
    id = TRY((*locked)->reserve(owner, app.clock().monotonic_ns()));
  }

  // Every way out before the save starts gives the reservation back.
  auto give_back = ScopeGuard([&] { drop_reservation(*registry, owner, id); });
  // Commands like this one already run on the task pool, so this worker may
  // block; the user decides how long the panel stays open.
  auto waited = run_blocking([&] {
    return platform::call_on_main_thread(
        app,
        [&app, owner, name, title = std::string(kind.title),
         window_gone = std::string(kind.window_gone)]() -> Result<std::optional<std::string>> {
          // The window may have closed between the command's start and the main thread's turn.
          if (!app.window(owner)) return fail(window_gone);
          return choose_destination_with_title(app, name, title);
        });
  });
  // Failures are peeled off from the outside in: the blocking wait, the main-thread call, then the
  // choice of destination itself.
  if (!waited) return core::plain_error(kind.wait_failed);
  if (!*waited) {
    return core::plain_error(waited->error() == platform::MainThreadFailure::NotRun ? kMainThreadUnavailable
                                                                                    : kind.closed_unexpectedly);
  }
  auto& outcome = **waited;
  if (!outcome) return core::plain_error(outcome.error());
  if (!outcome->has_value()) return core::ok(nullptr);
  const std::string& path = **outcome;

  // On success the id names a started save, and the guard would abort it on return if it were
  // still armed.
  give_back.dismiss();
  auto locked = registry->lock();
  if (!locked) return core::plain_error(kind.lock_broken);
  // The clock is read again because the dialog may have stayed open for a long time since reserve.
  TRY((*locked)->start(kind.variant, owner, id, path, sha256, byte_length, app.clock().monotonic_ns()));
  return core::ok(Json(id));
}

template <class State>
platform::CommandOutcome write_save(core::CallContext& call) {
  auto window = TRY(call.window());
  auto state = TRY(call.state<State>(state_name<State>()));
  auto id = TRY(call.string("sessionId"));
  auto bytes = TRY(call.bytes("bytes"));
  std::string owner = TRY(original_owner(*window));
  // The lock is held until write returns, hashing included, so a next chunk that arrives early
  // waits here until this one is done.
  auto locked = state->registry->lock();
  if (!locked) return core::plain_error(lock_broken<State>());
  // Answered as soon as the chunk is in the file: the page sends the next
  // one while this one is hashed.
  TRY((*locked)->write(owner, id, bytes, call.app().clock().monotonic_ns(),
                       [&call] { call.answer_now(core::ok(nullptr)); }));
  return core::ok(nullptr);
}

template <class State>
platform::CommandOutcome finish_save(core::CallContext& call) {
  auto window = TRY(call.window());
  auto state = TRY(call.state<State>(state_name<State>()));
  auto id = TRY(call.string("sessionId"));
  std::string owner = TRY(original_owner(*window));
  auto locked = state->registry->lock();
  if (!locked) return core::plain_error(lock_broken<State>());
  std::string path = TRY((*locked)->finish(owner, id, call.app().clock().monotonic_ns()));
  return core::ok(Json(path));
}

template <class State>
platform::CommandOutcome abort_save(core::CallContext& call) {
  auto window = TRY(call.window());
  auto state = TRY(call.state<State>(state_name<State>()));
  auto id = TRY(call.string("sessionId"));
  std::string owner = TRY(original_owner(*window));
  auto locked = state->registry->lock();
  if (!locked) return core::plain_error(lock_broken<State>());
  // Here a value is the error message and an empty optional is success, the reverse of a Result.
  if (auto message = (*locked)->abort(owner, id)) return core::plain_error(*message);
  return core::ok(nullptr);
}

}  // namespace

Result<void> validate_save_request(const std::string& name, const std::string& sha256, std::uint64_t byte_length,
                                   std::uint64_t largest_length) {
  auto scalars = decode_utf8(name);
  // A UTF-8 scalar takes at most 4 bytes, so 255 scalars need at most 1020. A name of 256 ASCII
  // letters passes the byte bound and fails the scalar count.
  bool name_ok = !name.empty() && name.size() <= 1020 && scalars && scalars->size() <= 255;
  if (name_ok)
    for (char32_t c : *scalars)
      if (is_control_character(c) || c == U'/' || c == U'\\') name_ok = false;
  if (!name_ok) return fail("Choose a valid original filename.");

  bool digest_ok = sha256.size() == 64;
  for (char c : sha256) digest_ok = digest_ok && is_hex_digit(c);
  // Both bounds are inclusive, so an empty file is refused; with kOriginal, 104,857,600 passes and
  // 104,857,601 fails.
  if (!digest_ok || byte_length < 1 || byte_length > largest_length)
    return fail("Original length or SHA-256 is invalid.");
  return {};
}

// The returned label goes to the registry with each call as the session's owner, so every command
// of one save should come from the window that began it.
Result<std::string> original_owner(const platform::Window& window) {
  if (!window_visibility::passes_main_window_gate(window))
    return fail("Original saving requires the main desktop window.");
  return window.label();
}

Result<std::optional<std::string>> choose_destination_with_title(platform::App& app, const std::string& suggested_name,
                                                                 const std::string& title) {
  if (!app.is_main_thread()) return fail("Save dialog requires the desktop main thread.");
  return app.desktop().save_panel({title, suggested_name});
}

platform::CommandOutcome begin_original_save(core::CallContext& call) {
  return begin_save<OriginalSaves>(call, kOriginal);
}
// Bulk imports have no write, finish or abort commands of their own; they share the registry of
// originals, so the original ones serve both.
platform::CommandOutcome begin_import_original_save(core::CallContext& call) {
  return begin_save<OriginalSaves>(call, kBulkImport);
}
platform::CommandOutcome begin_export_save(core::CallContext& call) { return begin_save<ExportSaves>(call, kExport); }
platform::CommandOutcome write_original_save(core::CallContext& call) { return write_save<OriginalSaves>(call); }
platform::CommandOutcome write_export_save(core::CallContext& call) { return write_save<ExportSaves>(call); }
platform::CommandOutcome finish_original_save(core::CallContext& call) { return finish_save<OriginalSaves>(call); }
platform::CommandOutcome finish_export_save(core::CallContext& call) { return finish_save<ExportSaves>(call); }
platform::CommandOutcome abort_original_save(core::CallContext& call) { return abort_save<OriginalSaves>(call); }
platform::CommandOutcome abandon_export_save(core::CallContext& call) { return abort_save<ExportSaves>(call); }

}  // namespace rilo::original_save
