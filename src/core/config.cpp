/*
 * Loads the compiled-in setting table into a map and derives from it what other code asks for: the
 * identifier's case, the updater entry, the API origin, the policy text, and the host and HTTP
 * client options. Whatever depends on the identifier goes through identifier_case(), so the
 * settings must be loaded before set_identifier() runs. The updater entry is stored as a copy and
 * has to be rebuilt when its settings change, while the API origin and the policy are computed on
 * each call.
 */
#include "core/config.hpp"

#include <sstream>

#include "common/verify.hpp"

namespace rilo::core {
namespace {

struct SettingRow {
  const char* name;
  const char* value;
  const char* role;
};

#define RILO_SETTING(name, value, role) SettingRow{name, value, role},
constexpr SettingRow kSettings[] = {
#include "rilo/build_settings.inc"
};
#undef RILO_SETTING

}  // namespace

IdentifierCase classify_identifier(std::string_view id, std::string_view production) {
  if (id == production) return IdentifierCase::Production;
  // The strict size check means the suffix is never empty: against "a.b", "a.b.sandbox" leaves
  // ".sandbox", while "a.bc" leaves "c" and falls through to Other.
  if (id.size() > production.size() && id.substr(0, production.size()) == production) {
    std::string_view suffix = id.substr(production.size());
    if (suffix == ".qualification") return IdentifierCase::Qualification;
    if (suffix == ".kolvan-reviewer") return IdentifierCase::KolvanReviewer;
    if (suffix == ".sandbox") return IdentifierCase::Sandbox;
  }
  return IdentifierCase::Other;
}

Config Config::from_build_settings() {
  Config config;
  for (const auto& row : kSettings) config.settings_.emplace(row.name, row.value);
  WindowConfig main;
  main.label = platform::kMainWindowLabel;
  main.url = "index.html";
  main.title = "Rilo";
  main.width = 1440;
  main.height = 940;
  main.min_width = 1280;
  main.min_height = 800;
  main.background_rgb = 0x303030;
  main.auto_create = false;
  config.windows.push_back(main);
  // Runs last because set_identifier() reads the map filled above, both for the comparison and for
  // the updater values.
  config.set_identifier(config.setting("PRODUCTION_IDENTIFIER"));
  return config;
}

Result<void> Config::set_setting(std::string_view name, std::string value) {
  auto it = settings_.find(name);
  if (it == settings_.end()) return fail("unknown setting " + std::string(name));
  it->second = std::move(value);
  // These three feed the stored updater entry. The identifier itself stays as it is, so after a
  // change of PRODUCTION_IDENTIFIER it may no longer count as Production, and the entry then goes.
  if (name == "PRODUCTION_IDENTIFIER" || name == "UPDATER_ENDPOINT" || name == "UPDATER_PUBKEY")
    set_identifier(identifier_);
  return {};
}

const std::string& Config::setting(std::string_view name) const {
  // Static, so the reference returned for an unknown name stays valid after the call.
  static const std::string empty;
  auto it = settings_.find(name);
  return it == settings_.end() ? empty : it->second;
}

void Config::set_identifier(std::string identifier) {
  identifier_ = std::move(identifier);
  // Starts from an empty object, so entries that other code put into plugins are dropped too.
  plugins = Json::object();
  // Only the production build checks for updates.
  if (identifier_case() == IdentifierCase::Production) {
    plugins["updater"] = Json{{"endpoints", Json::array({setting("UPDATER_ENDPOINT")})},
                              {"pubkey", setting("UPDATER_PUBKEY")},
                              {"requireSignedVersion", true}};
  }
}

IdentifierCase Config::identifier_case() const {
  return classify_identifier(identifier_, setting("PRODUCTION_IDENTIFIER"));
}

std::vector<std::string> Config::setting_list(std::string_view name) const {
  std::vector<std::string> items;
  std::istringstream in(setting(name));
  // Extraction skips runs of whitespace, so "a  b" gives two items and never an empty one.
  std::string item;
  while (in >> item) items.push_back(item);
  return items;
}

std::string Config::api_origin() const {
  switch (identifier_case()) {
    case IdentifierCase::Production:
      return setting("API_ORIGIN");
    case IdentifierCase::Qualification:
      return setting("QUALIFICATION_API_ORIGIN");
    default:
      return {};
  }
}

std::string Config::content_security_policy() const {
  std::string img = "'self'";
  for (const auto& host : setting_list("INTEGRATION_ASSET_HOSTS")) img += " https://" + host;
  img +=
      " data: blob: https://*." + setting("GOOGLE_MAIN_DOMAIN") + " https://*." + setting("GOOGLE_USER_CONTENT_DOMAIN");
  std::string connect = "'self' ipc: http://ipc.localhost";
  // The product API origin of the production build; a build without its own
  // API origin still names the production one so the policy text is stable.
  std::string api = api_origin().empty() ? setting("API_ORIGIN") : api_origin();
  connect += " " + api;
  std::string frame = "https://" + setting("INTEGRATION_SITE_HOST") + " rilo-picker: http://rilo-picker.localhost";
  return "default-src 'self'; worker-src 'self'; style-src 'self' 'unsafe-inline'; img-src " + img +
         "; font-src 'self'; connect-src " + connect +
         "; script-src 'self'; object-src 'none'; base-uri 'self'; "
         "frame-src " +
         frame;
}

const Config& config_of(const platform::App& app) {
  auto config = app.state<Config>();
  RILO_VERIFY(config != nullptr);
  return *config;
}

void manage_config(platform::AppDefinition& definition, std::shared_ptr<const Config> config) {
  // config_of() asks for Config, not const Config, so const is dropped here; its callers still get
  // a const reference.
  definition.manage(std::const_pointer_cast<Config>(std::move(config)));
}

platform::HostInfo host_info(const Config& config) {
  return {config.identifier(), config.setting("PRODUCT_NAME"), config.setting("VERSION")};
}

http::ClientOptions https_options(const Config& config) {
  http::ClientOptions options;
  options.extra_ca_file = config.setting("EXTRA_CA_FILE");
  return options;
}

}  // namespace rilo::core
