/*
 * Holds back a quit while the main window exists, and ends save sessions when their page, their
 * window or the whole program goes away. A held-back exit is only announced to the web client;
 * finish_quit is the command that later carries it out. The abort results all pass through
 * emit_notices, so recovery notices reach the client as one kind of event.
 */
#include "main/quit.hpp"

#include "core/config.hpp"
#include "original_save/register.hpp"
#include "original_save/save_states.hpp"

namespace rilo::main {

using original_save::abort_all_saves;
using original_save::abort_owner_saves;
using original_save::SaveKind;
namespace {

// Two cases stay silent: nullopt, where the registry was skipped, and an empty list, where there
// is nothing to recover. Otherwise the whole list goes out in one event.
void emit_notices(platform::App& app, const std::optional<std::vector<std::string>>& notices) {
  if (notices && !notices->empty()) app.emit(core::kSaveRecoveryEvent, Json(*notices));
}

}  // namespace

void on_exit_requested(platform::App& app, platform::ExitRequest& request) {
  if (request.code) return;                             // the program asked to exit
  if (core::config_of(app).is_sandbox()) return;        // nothing is held back in the sandbox build
  if (!app.window(platform::kMainWindowLabel)) return;  // no main window: let it end
  request.prevent_exit();
  app.emit(core::kQuitRequestedEvent, nullptr);
}

void on_exit(platform::App& app) {
  emit_notices(app, abort_all_saves(app, SaveKind::Export));
  emit_notices(app, abort_all_saves(app, SaveKind::Original));
}

void on_window_event(platform::App& app, platform::WindowEventKind kind, const std::string& label) {
  using platform::WindowEventKind;
  if (platform::is_main_window(label) && !core::config_of(app).is_sandbox() &&
      (kind == WindowEventKind::Resized || kind == WindowEventKind::Focused)) {
    if (auto window = app.window(platform::kMainWindowLabel)) window->hide_standard_buttons();
  }
  if (kind == WindowEventKind::Destroyed) {
    emit_notices(app, abort_owner_saves(app, SaveKind::Export, label));
    emit_notices(app, abort_owner_saves(app, SaveKind::Original, label));
  }
}

void on_page_load(platform::App& app, platform::PageLoadEvent event, const std::string& label) {
  if (event != platform::PageLoadEvent::Started) return;
  emit_notices(app, abort_owner_saves(app, SaveKind::Export, label));
  emit_notices(app, abort_owner_saves(app, SaveKind::Original, label));
}

platform::CommandOutcome finish_quit(core::CallContext& call) {
  platform::App& app = call.app();
  // Looked up before anything is aborted, so a missing state object fails the command while the
  // saves are still open and the program keeps running.
  TRY(call.state<original_save::OriginalSaves>("OriginalSaves"));
  emit_notices(app, abort_all_saves(app, SaveKind::Original));
  emit_notices(app, abort_all_saves(app, SaveKind::Export));
  app.exit(0);
  return core::ok();
}

}  // namespace rilo::main
