#pragma once
// The program's 28 commands, in table order, with how each runs.

#include <array>
#include <optional>
#include <string_view>

namespace rilo::core {

enum class RunMode { Sync, Async };

struct CommandName {
  std::string_view name;
  RunMode mode;
};

inline constexpr std::array<CommandName, 28> kCommandNames = {{
    {"load_workspace", RunMode::Async},
    {"save_workspace", RunMode::Async},
    {"purge_workspaces", RunMode::Sync},
    {"export_text", RunMode::Sync},
    {"export_binary", RunMode::Sync},
    {"begin_original_save", RunMode::Async},
    {"begin_import_original_save", RunMode::Async},
    {"write_original_save", RunMode::Sync},
    {"finish_original_save", RunMode::Sync},
    {"abort_original_save", RunMode::Sync},
    {"begin_export_save", RunMode::Async},
    {"write_export_save", RunMode::Sync},
    {"finish_export_save", RunMode::Sync},
    {"abandon_export_save", RunMode::Sync},
    {"finish_quit", RunMode::Sync},
    {"oidc_sign_in", RunMode::Async},
    {"oidc_pairing_reauthenticate", RunMode::Async},
    {"oidc_refresh", RunMode::Async},
    {"oidc_sign_out", RunMode::Async},
    {"workforce_sign_in_start", RunMode::Async},
    {"workforce_account_state", RunMode::Async},
    {"workforce_account_choose", RunMode::Async},
    {"workforce_sign_in_finish", RunMode::Async},
    {"workforce_sign_in_cancel", RunMode::Async},
    {"workforce_session_refresh", RunMode::Async},
    {"workforce_sign_out", RunMode::Async},
    {"open_external_url", RunMode::Async},
    {"native_window_visibility", RunMode::Async},
}};

// Exact, case-sensitive lookup.
inline std::optional<std::size_t> command_index(std::string_view name) {
  for (std::size_t i = 0; i < kCommandNames.size(); ++i)
    if (kCommandNames[i].name == name) return i;
  return std::nullopt;
}

}  // namespace rilo::core
