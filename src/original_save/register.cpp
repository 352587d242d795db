// The save registries' place in the application: the nine save commands,
// the start-up that scans both recovery journals and starts the expiry
// threads, and the aborts the quit and window hooks ask for.
#include "original_save/register.hpp"

#include <string>

#include "core/events.hpp"
#include "original_save/save_commands.hpp"
#include "original_save/save_expiry.hpp"
#include "original_save/save_states.hpp"

namespace rilo::original_save {
namespace {

// Null when the application holds no state for this kind; callers treat that as nothing to do. The
// returned pointer shares ownership, so the registry lives as long as the caller holds it.
SharedSaveRegistry registry_of(platform::App& app, SaveKind kind) {
  std::shared_ptr<SaveRegistryState> state;
  if (kind == SaveKind::Original)
    state = app.state<OriginalSaves>();
  else
    state = app.state<ExportSaves>();
  return state ? state->registry : nullptr;
}

void emit_notices(platform::App& app, std::vector<std::string> notices) {
  if (!notices.empty()) app.emit(core::kSaveRecoveryEvent, Json(std::move(notices)));
}

// Each failure is emitted as a notice and then ends only this registry's set-up, so one kind can
// be unusable while the other works.
void configure_registry(platform::App& app, SaveKind kind) {
  SharedSaveRegistry registry = registry_of(app, kind);
  if (!registry) return;
  auto cache = app.cache_dir();
  if (!cache) return emit_notices(app, {cache.error()});
  std::string journal =
      *cache + (kind == SaveKind::Original ? "/original-save-recovery-v1" : "/export-save-recovery-v1");
  auto locked = registry->lock();
  if (!locked)
    return emit_notices(
        app, {kind == SaveKind::Original ? "Original saving is unavailable." : "Export saving is unavailable."});
  auto configured = (*locked)->configure(journal);
  if (!configured) return emit_notices(app, {configured.error()});
  emit_notices(app, std::move(*configured));
}

void start_expiry(platform::App& app, SaveKind kind) {
  SharedSaveRegistry registry = registry_of(app, kind);
  if (!registry) return;
  // The thread and the registered turn get a weak pointer and so do not keep the registry alive;
  // the local strong reference is dropped before either exists.
  std::weak_ptr<Guarded<SaveRegistry>> weak = registry;
  registry.reset();
  // The closures hold a plain pointer, so the app must outlive the expiry thread and the
  // registered turn.
  platform::App* host = &app;
  ExpiryClock now = [host] { return host->clock().monotonic_ns(); };
  NoticeSink notify = [host](std::vector<std::string> notices) { emit_notices(*host, std::move(notices)); };
  // A test host can run a turn on demand; real hosts rely on the thread.
  app.register_expiry_turn([weak, now, notify] { (void)run_expiry_turn(weak, now, notify); });
  // The lambda above holds its own copies, so these can be moved; moving them first would have
  // left it with emptied ones.
  start_expiry_thread(std::move(weak), std::move(now), std::move(notify));
}

}  // namespace

void register_commands(core::CommandTable& table) {
  table.set_handler("begin_original_save", begin_original_save);
  table.set_handler("begin_import_original_save", begin_import_original_save);
  table.set_handler("write_original_save", write_original_save);
  table.set_handler("finish_original_save", finish_original_save);
  table.set_handler("abort_original_save", abort_original_save);
  table.set_handler("begin_export_save", begin_export_save);
  table.set_handler("write_export_save", write_export_save);
  table.set_handler("finish_export_save", finish_export_save);
  table.set_handler("abandon_export_save", abandon_export_save);
}

// Both journals are configured before either expiry thread starts. The result is success in every
// case, because set-up failures are only emitted as notices.
Result<void> start_save_registries(platform::App& app) {
  configure_registry(app, SaveKind::Original);
  configure_registry(app, SaveKind::Export);
  start_expiry(app, SaveKind::Export);
  start_expiry(app, SaveKind::Original);
  return {};
}

std::optional<std::vector<std::string>> abort_all_saves(platform::App& app, SaveKind kind) {
  SharedSaveRegistry registry = registry_of(app, kind);
  // A kind with no registry has nothing to abort and answers an empty list, which callers can tell
  // from the nullopt of a broken lock.
  if (!registry) return std::vector<std::string>{};
  auto locked = registry->lock();
  if (!locked) return std::nullopt;
  return (*locked)->abort_all();
}

// The owner is a window label, the same value original_owner returned when the save began.
std::optional<std::vector<std::string>> abort_owner_saves(platform::App& app, SaveKind kind, const std::string& owner) {
  SharedSaveRegistry registry = registry_of(app, kind);
  if (!registry) return std::vector<std::string>{};
  auto locked = registry->lock();
  if (!locked) return std::nullopt;
  return (*locked)->abort_owner(owner);
}

}  // namespace rilo::original_save
