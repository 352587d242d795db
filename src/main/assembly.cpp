/*
 * Builds the configuration, then fills one application definition with the picker scheme, the
 * command table, the shared state objects and the run-loop hooks. The configuration has to exist
 * first: the picker handler keeps a reference to it, and the setup step later reads it back
 * through the running application. Setup then creates the main window, whose navigation and
 * new-window handlers carry the sandbox flag they were created with, and finishes with the
 * credential check, the updater and the save registries.
 */
#include "main/assembly.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "account_choice/register.hpp"
#include "account_storage/register.hpp"
#include "account_storage/store_choice.hpp"
#include "core/access_policy.hpp"
#include "core/commands.hpp"
#include "exports/register.hpp"
#include "external_url/register.hpp"
#include "main/picker.hpp"
#include "main/quit.hpp"
#include "native_sign_in/register.hpp"
#include "original_save/register.hpp"
#include "original_save/save_states.hpp"
#include "updater/host.hpp"
#include "updater/register.hpp"
#include "url/url.hpp"
#include "window_visibility/register.hpp"
#include "workforce_broker/register.hpp"
#include "workforce_broker/workforce_broker_state.hpp"
#include "workspace_cache/register.hpp"
#include "workspace_cache/workspace_lock.hpp"

namespace rilo::main {

// A pthread start routine takes a single pointer, so the function to run, its result and the
// failure flag travel together in a Job on this stack frame. The caller reads them only after
// pthread_join, which is why no lock is needed and why the function must not return before
// joining.
std::shared_ptr<const core::Config> build_context_on_thread(std::function<core::Config()> make) {
  struct Job {
    std::function<core::Config()> make;
    std::optional<core::Config> config;
    bool panicked = false;
  } job{std::move(make), std::nullopt, false};

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // The stack size is read when the thread is created, so it has to be set before pthread_create.
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  auto body = [](void* arg) -> void* {
    auto* j = static_cast<Job*>(arg);
    // An exception that left the start routine would end the process through std::terminate, so it
    // is turned into a flag that the waiting thread checks.
    try {
      j->config = j->make();
    } catch (...) {
      j->panicked = true;
    }
    return nullptr;
  };
  // pthread_create returns its error number directly. On failure there is no thread to join, so
  // the process stops before pthread_join is reached.
  int rc = pthread_create(&thread, &attr, body, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fputs("fatal: failed to spawn the thread that builds the Rilo context\n", stderr);
    std::abort();
  }
  pthread_join(thread, nullptr);
  if (job.panicked || !job.config) {
    std::fputs("the generated context panicked during creation\n", stderr);
    std::exit(101);
  }
  return std::make_shared<const core::Config>(std::move(*job.config));
}

platform::AppDefinition assemble_application(std::shared_ptr<const core::Config> config) {
  platform::AppDefinition def;
  def.info = core::host_info(*config);
  def.content.assets = config->assets;
  def.content.content_security_policy = config->content_security_policy();
  def.allow_call = core::check_call;

  // The handler holds its own shared pointer, so the configuration lives as long as the handler
  // does.
  def.schemes[kPickerScheme] = [config](const std::string& uri) { return picker_response(*config, uri); };

  auto table = std::make_shared<core::CommandTable>();
  workspace_cache::register_commands(*table);
  exports::register_commands(*table);
  original_save::register_commands(*table);
  native_sign_in::register_commands(*table);
  workforce_broker::register_commands(*table);
  account_choice::register_commands(*table);
  external_url::register_commands(*table);
  window_visibility::register_commands(*table);
  table->set_handler("finish_quit", finish_quit);
  // Capturing the table by shared pointer keeps the registered commands alive after this function
  // returns.
  def.dispatcher = [table](platform::App& app, platform::Invocation& invocation) {
    return table->dispatch(app, invocation);
  };
  // The host's "updater|..." commands and restart go through the updater.
  def.host_commands.answer = updater::answer_host_command;
  def.host_commands.restart_program = updater::restart_executable;

  def.manage(std::make_shared<workspace_cache::WorkspaceLock>());
  def.manage(std::make_shared<workforce_broker::WorkforceBroker>());
  def.manage(std::make_shared<original_save::OriginalSaves>());
  def.manage(std::make_shared<original_save::ExportSaves>());
  // This gives up the function's own reference, so `config` must not be used below this line; the
  // picker handler made its copy earlier.
  core::manage_config(def, std::move(config));
  // Filled by the updater registration at setup; empty without an updater.
  def.manage(std::make_shared<updater::UpdaterState>());
  // The platform's credential store; an entry point may pick another one.
  account_storage::use_credential_store(def, account_storage::platform_credential_store());

  def.on_page_load = on_page_load;
  def.on_window_event = on_window_event;
  def.setup = setup_application;
  def.on_exit_requested = on_exit_requested;
  def.on_exit = on_exit;
  return def;
}

bool allow_navigation(bool sandbox, const std::string& url) {
  if (!sandbox) return true;
  // The sandbox build may only show the local development origin, named
  // with its port and without credentials.
  auto target = url::parse(url);
  return target && target->scheme == "http" && target->host && target->host->text == "127.0.0.1" &&
         target->port == 1470 && target->username.empty() && target->password.empty();
}

namespace {

// "https" with no user name and no password.
bool popup_url_acceptable(const std::string& url) {
  auto target = url::parse(url);
  return target && target->scheme == "https" && target->username.empty() && target->password.empty();
}

}  // namespace

std::shared_ptr<platform::Window> open_popup(platform::App& app, bool sandbox, std::atomic<std::uint64_t>& counter,
                                             const platform::NewWindowRequest& request) {
  if (sandbox) return nullptr;
  if (!popup_url_acceptable(request.url)) return nullptr;
  // fetch_add returns the value before the increment, so the labels run provider-consent-0,
  // provider-consent-1 and so on. The number is taken before the window is created, so a failed
  // creation leaves a gap but no label repeats.
  std::uint64_t n = counter.fetch_add(1);
  platform::WindowSpec spec;
  spec.label = "provider-consent-" + std::to_string(n);
  spec.url = request.url;
  spec.external = true;
  spec.title = "Connect your account";
  spec.width = 600;
  spec.height = 760;
  spec.opened_by = request;
  auto window = app.create_window(std::move(spec));
  // A creation failure becomes null, which the caller cannot tell from a refusal.
  return window ? *window : nullptr;
}

Result<void> setup_application(platform::App& app) {
  const core::Config& config = core::config_of(app);
  const bool sandbox = config.is_sandbox();

  const core::WindowConfig* main = nullptr;
  // There is no early exit, so if several entries qualify the last one wins. If none does, no
  // window is created here and the remaining setup steps still run.
  for (const auto& w : config.windows)
    if (platform::is_main_window(w.label) && !w.auto_create) main = &w;

  if (main) {
    platform::WindowSpec spec;
    spec.label = main->label;
    spec.url = main->url;
    spec.title = main->title;
    spec.width = main->width;
    spec.height = main->height;
    spec.min_size = std::make_pair(main->min_width, main->min_height);
    spec.background_rgb = main->background_rgb;
    spec.title_hidden = true;
    // This flag and the hiding of the standard buttons below depend on the same condition; change
    // both together, or the page and the window would disagree about who draws the controls.
    if (!sandbox) spec.initialization_script = kWindowControlsScript;
    spec.on_navigation = [sandbox](const std::string& url) { return allow_navigation(sandbox, url); };
    // The counter is on the heap because the handler outlives this function, and copies of the
    // handler must go on sharing one number sequence.
    auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
    spec.on_new_window = [sandbox, counter](platform::App& a, const platform::NewWindowRequest& request) {
      return open_popup(a, sandbox, *counter, request);
    };
    auto window = TRY(app.create_window(std::move(spec)));
    if (!sandbox) window->hide_standard_buttons();
  }

  // TRY returns the first failure from setup, so a failed step keeps the later ones from running.
  TRY(account_storage::check_credential_namespace(app));
  TRY(updater::register_updater(app));
  TRY(original_save::start_save_registries(app));
  return {};
}

}  // namespace rilo::main
