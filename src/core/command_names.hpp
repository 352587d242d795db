#pragma once
// The program's 28 commands, in table order, with how each runs. The full
// description of each command lives in core/command_surface.hpp.

#include "core/command_surface.hpp"

namespace rilo::core {

using CommandName = CommandSpec;
inline constexpr const auto& kCommandNames = kCommands;

}  // namespace rilo::core
