#pragma once
// The real application assembly on an in-process headless host (not run),
// with a chosen identifier, its folders under a temporary home and a chosen
// credential store: enough for code that needs an App.

#include <cstdlib>
#include <memory>
#include <string>

#include "account_storage/credential_store.hpp"
#include "account_storage/store_choice.hpp"
#include "core/config.hpp"
#include "main/assembly.hpp"
#include "platform/headless/headless_host.hpp"
#include "support/testing.hpp"

namespace rilo::testing {

inline std::string production_identifier() {
  return core::Config::from_build_settings().setting("PRODUCTION_IDENTIFIER");
}

inline bool keyring_running() {
  const char* session = std::getenv("RILO_KEYRING_SESSION");
  return session && std::string(session) == "running";
}

struct TestApp {
  explicit TestApp(const std::string& identifier, std::shared_ptr<account_storage::CredentialStore> chosen =
                                                      std::make_shared<account_storage::MemoryCredentialStore>())
      : store(std::move(chosen)) {
    core::Config config = core::Config::from_build_settings();
    config.set_identifier(identifier);
    auto definition = main::assemble_application(std::make_shared<const core::Config>(std::move(config)));
    account_storage::use_credential_store(definition, store);
    host = std::make_unique<platform::headless::HeadlessHost>(
        std::move(definition), platform::headless::HeadlessOptions{home.path(), nullptr});
  }
  platform::App& app() { return *host; }
  std::string data_dir() { return MUST(host->data_dir()); }

  TempDir home;
  std::shared_ptr<account_storage::CredentialStore> store;
  std::unique_ptr<platform::headless::HeadlessHost> host;
};

}  // namespace rilo::testing
