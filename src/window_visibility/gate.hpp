#pragma once
// The main-window gate: a command acts only for the window labelled exactly
// "main" (byte for byte, case-sensitive), never for a popup. Each command
// that uses it chooses its own refusal. Reads only the immutable label, so
// any thread may call it.

#include "platform/app.hpp"

namespace rilo::window_visibility {

inline bool passes_main_window_gate(const platform::Window& window) { return platform::is_main_window(window.label()); }

}  // namespace rilo::window_visibility
