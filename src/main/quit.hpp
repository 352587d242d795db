#pragma once
// Quit coordination with the web client and the other run-loop reactions:
// an exit request the program did not make is held back while the main
// window exists and announced on "rilo:quit-requested"; "finish_quit" ends
// open save sessions and exits with status 0; page loads and window
// destruction abort that window's save sessions; exit aborts the rest.
// Every hook runs on the main thread.

#include <string>

#include "main/commands.hpp"
#include "platform/app.hpp"

namespace rilo {

inline constexpr const char* kQuitRequestedEvent = "rilo:quit-requested";
inline constexpr const char* kSaveRecoveryEvent = "rilo:original-save-recovery";

void on_exit_requested(App& app, platform::ExitRequest& request);
void on_exit(App& app);
void on_window_event(App& app, platform::WindowEventKind kind, const std::string& label);
void on_page_load(App& app, platform::PageLoadEvent event, const std::string& label);

CommandOutcome finish_quit(CallContext& call);

}  // namespace rilo
