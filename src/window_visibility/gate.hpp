#pragma once
// The main-window gate: some commands act only for the application's main
// window, the one labelled exactly "main" (byte for byte, case-sensitive).
// Each command chooses its own refusal. Reads only the immutable label, so
// it needs no lock and may run on any thread.

#include <string_view>

#include "platform/app.hpp"

namespace rilo {

inline constexpr std::string_view kMainWindowLabel = "main";

inline bool passes_main_window_gate(const platform::Window& window) { return window.label() == kMainWindowLabel; }

}  // namespace rilo
