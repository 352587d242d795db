#include "main/quit.hpp"

#include "main/config.hpp"
#include "main/registrations.hpp"
#include "original_save/save_states.hpp"

namespace rilo {
namespace {

void emit_notices(App& app, const std::optional<std::vector<std::string>>& notices) {
  if (notices && !notices->empty()) app.emit(kSaveRecoveryEvent, Json(*notices));
}

}  // namespace

void on_exit_requested(App& app, platform::ExitRequest& request) {
  if (request.code) return;                  // the program asked to exit
  if (app.config().is_sandbox()) return;     // nothing is held back in the sandbox build
  if (!app.window("main")) return;           // no main window: let it end
  request.prevent_exit();
  app.emit(kQuitRequestedEvent, nullptr);
}

void on_exit(App& app) {
  emit_notices(app, abort_all_saves(app, SaveKind::Export));
  emit_notices(app, abort_all_saves(app, SaveKind::Original));
}

void on_window_event(App& app, platform::WindowEventKind kind, const std::string& label) {
  using platform::WindowEventKind;
  if (label == "main" && !app.config().is_sandbox() &&
      (kind == WindowEventKind::Resized || kind == WindowEventKind::Focused)) {
    if (auto window = app.window("main")) window->hide_standard_buttons();
  }
  if (kind == WindowEventKind::Destroyed) {
    emit_notices(app, abort_owner_saves(app, SaveKind::Export, label));
    emit_notices(app, abort_owner_saves(app, SaveKind::Original, label));
  }
}

void on_page_load(App& app, platform::PageLoadEvent event, const std::string& label) {
  if (event != platform::PageLoadEvent::Started) return;
  emit_notices(app, abort_owner_saves(app, SaveKind::Export, label));
  emit_notices(app, abort_owner_saves(app, SaveKind::Original, label));
}

CommandOutcome finish_quit(CallContext& call) {
  App& app = call.app();
  TRY(call.state<OriginalSaves>("OriginalSaves"));
  emit_notices(app, abort_all_saves(app, SaveKind::Original));
  emit_notices(app, abort_all_saves(app, SaveKind::Export));
  app.exit(0);
  return ok();
}

}  // namespace rilo
