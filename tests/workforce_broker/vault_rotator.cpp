// vault_rotator HOME ROUNDS: one copy of the program rotating the workforce
// session's token in the vault, as the broker does after each refresh, for
// the two-process test in keychain_vault_test.cpp. The vault keeps its item
// in the Secret Service of the session bus and its lock file under HOME.
//
// Each round reads the saved token and replaces it with a fresh one. One
// JSON line per outcome on standard output:
//   {"from": T, "to": U}   rotated
//   {"err": "..."}         refused (the read or the rotation)
// The tokens are test values made for this run.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "account_storage/secret_service_store.hpp"
#include "account_storage/store_choice.hpp"
#include "common/base64.hpp"
#include "common/json.hpp"
#include "common/random.hpp"
#include "core/config.hpp"
#include "main/assembly.hpp"
#include "platform/headless/headless_host.hpp"
#include "workforce_broker/keychain_vault.hpp"

int main(int argc, char** argv) {
  using namespace rilo;
  using namespace rilo::core;
  using rilo::main::assemble_application;
  using namespace rilo::workforce_broker;
  if (argc != 3) {
    std::fprintf(stderr, "usage: vault_rotator HOME ROUNDS\n");
    return 2;
  }
  Config config = Config::from_build_settings();
  config.set_identifier(config.setting("PRODUCTION_IDENTIFIER"));
  auto definition = assemble_application(std::make_shared<const Config>(std::move(config)));
  account_storage::use_credential_store(definition, std::make_shared<account_storage::SecretServiceStore>());
  platform::headless::HeadlessHost host(std::move(definition), platform::headless::HeadlessOptions{argv[1]});
  KeychainVault vault(host);

  auto say = [](const Json& line) {
    std::string text = to_json_text(line) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  };
  const int rounds = std::atoi(argv[2]);
  for (int i = 0; i < rounds; ++i) {
    auto saved = vault.read();
    if (!saved) {
      say(Json{{"err", saved.error()}});
      continue;
    }
    if (!*saved) {
      say(Json{{"err", "nothing saved"}});
      continue;
    }
    std::string next = base64url_encode(secure_random_bytes(32));
    auto rotated = vault.rotate(**saved, next);
    if (rotated)
      say(Json{{"from", **saved}, {"to", next}});
    else
      say(Json{{"err", rotated.error()}});
  }
  return 0;
}
