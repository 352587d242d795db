// The updater's place in the application: its registration at setup and the
// host's way to its commands.
#include "updater/register.hpp"

#include "core/config.hpp"
#include "http/client.hpp"
#include "updater/host.hpp"

namespace rilo::updater {

// Members not set here keep the defaults of Environment. Without a data folder install_root stays
// empty, which makes install refuse.
Environment environment_for(const platform::App& app) {
  Environment environment;
  const core::Config& config = core::config_of(app);
  environment.current_version = config.setting("VERSION");
  environment.http = core::https_options(config);
  if (auto data = app.data_dir()) environment.install_root = *data;
  if (auto cache = app.cache_dir()) environment.download_dir = *cache + "/updater";
  return environment;
}

// Returns true once the invocation has been answered or handed to a task that answers it. On false
// the responder has not been touched, so the caller still owes an answer.
bool answer_host_command(platform::App& app, platform::Invocation& invocation) {
  constexpr std::string_view kPrefix = "updater|";
  std::string_view name = invocation.command;
  if (!name.starts_with(kPrefix)) return false;
  std::string command(name.substr(kPrefix.size()));
  if (command != "check" && command != "download" && command != "install" && command != "download_and_install")
    return false;

  auto state = app.state<UpdaterState>();
  auto service = state ? state->service() : nullptr;
  // Without a registered service the command is still the updater's, so it gets an error answer
  // and counts as handled.
  if (!service) {
    invocation.responder.respond(platform::CommandOutcome(std::unexpected(Json(kNoUpdaterText))));
    return true;
  }
  // The service blocks, so it runs in a task. The shared_ptr keeps the service alive until the
  // task ends, and the responder moves in because the answer comes after this function has
  // returned. app is held by reference and must outlive the task.
  app.tasks().spawn([&app, service, command, responder = std::move(invocation.responder)]() mutable {
    auto progress = [&app](const DownloadEvent& event) { app.emit(kProgressEvent, progress_payload(event)); };
    auto answer = run_blocking([&] { return service->answer(command, progress); });
    // Three layers are unwrapped in order: whether the blocking run worked, whether the name was
    // known, and whether the command succeeded.
    if (!answer) {
      responder.respond(std::unexpected(Json(answer.error().text)));
    } else if (!answer->has_value()) {
      responder.respond(std::unexpected(Json(kNoUpdaterText)));
    } else if (!answer->value()) {
      responder.respond(std::unexpected(Json(answer->value().error())));
    } else {
      responder.respond(platform::CommandOutcome(std::move(*answer->value())));
    }
  });
  return true;
}

std::optional<std::string> restart_executable(const platform::App& app) {
  auto state = app.state<UpdaterState>();
  auto service = state ? state->service() : nullptr;
  return service ? service->restart_executable() : std::nullopt;
}

Result<void> register_updater(platform::App& app) {
  const core::Config& config = core::config_of(app);
  // Only the production build updates itself, and only when its
  // configuration carries the updater's settings.
  if (config.identifier_case() != core::IdentifierCase::Production) return {};
  // A missing or non-object entry is a success without a service, while an object with malformed
  // settings is a failure.
  auto entry = config.plugins.find("updater");
  if (entry == config.plugins.end() || !entry->is_object()) return {};

  auto settings = TRY(parse_settings(*entry));
  auto state = app.state<UpdaterState>();
  if (!state) return fail("The updater could not be registered: its state object is missing.");
  state->set(std::make_shared<Service>(std::move(settings), environment_for(app)));
  return {};
}

}  // namespace rilo::updater
