#pragma once
// The application's fixed configuration: identity, windows, build settings,
// the content-security policy and the embedded asset table. Built once at
// start-up and never changed while the program runs; read from any thread.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "http/client.hpp"
#include "platform/app.hpp"

namespace rilo::core {

enum class IdentifierCase { Production, Qualification, KolvanReviewer, Sandbox, Other };

// Exact, case-sensitive comparison against the production identifier and its
// ".qualification", ".kolvan-reviewer" and ".sandbox" forms.
IdentifierCase classify_identifier(std::string_view identifier, std::string_view production_identifier);

struct WindowConfig {
  std::string label;
  std::string url;
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  std::uint32_t background_rgb = 0;
  // Created by the host itself at start-up (without the program's handlers).
  bool auto_create = false;
};

class Config {
 public:
  // The compiled-in build settings, the production identifier, the main
  // window and, for the production identifier, the updater plugin entry.
  static Config from_build_settings();

  // Overrides one build setting; refuses names that are not settings.
  Result<void> set_setting(std::string_view name, std::string value);
  // The value of a build setting; empty for an unknown name.
  const std::string& setting(std::string_view name) const;
  const std::map<std::string, std::string, std::less<>>& settings() const { return settings_; }

  // Re-derives what depends on the identifier (the updater plugin entry).
  void set_identifier(std::string identifier);
  const std::string& identifier() const { return identifier_; }
  IdentifierCase identifier_case() const;
  bool is_sandbox() const { return identifier_case() == IdentifierCase::Sandbox; }

  std::vector<WindowConfig> windows;
  // The plugin section, e.g. {"updater": {"endpoints": [...], "pubkey": ..., ...}}.
  Json plugins = Json::object();
  const platform::AssetTable* assets = nullptr;

  // Space-separated list settings split into their items.
  std::vector<std::string> setting_list(std::string_view name) const;
  // The content-security policy for pages served from the asset table.
  std::string content_security_policy() const;
  // The product API origin of this identifier, if it has one.
  std::string api_origin() const;

 private:
  std::string identifier_;
  std::map<std::string, std::string, std::less<>> settings_;
};

// The configuration of the running application, registered with it as a
// shared state by the assembly. Any thread.
const Config& config_of(const platform::App& app);

// Registers the configuration as the application's shared state.
void manage_config(platform::AppDefinition& definition, std::shared_ptr<const Config> config);

// What the host needs of the configuration: identity and version.
platform::HostInfo host_info(const Config& config);

// The HTTPS client options of this build: the 20-second total and
// EXTRA_CA_FILE.
http::ClientOptions https_options(const Config& config);

}  // namespace rilo::core
