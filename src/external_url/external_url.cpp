#include "external_url/external_url.hpp"

#include <algorithm>
#include <chrono>

#include "core/config.hpp"
#include "platform/main_thread.hpp"

namespace rilo::external_url {

std::string confirm_dialog_message(std::string_view display) {
  return "Open " + std::string(display) + " in your browser?";
}

Classification classify(std::string_view address, std::span<const std::string> trusted_hosts) {
  auto url = url::parse(address);
  if (!url) return Refused{std::string(kInvalidAddress)};
  if (!url->host || url->host->text.empty()) return Refused{std::string(kUnsafeAddress)};
  std::string host = url->host->text;
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  if (url->scheme != "https" || !url->username.empty() || !url->password.empty())
    return Refused{std::string(kUnsafeAddress)};
  // A site on a port of its own is not the trusted site, whatever its name.
  if (url->port) return NeedsConfirmation{std::move(*url), host + ":" + std::to_string(*url->port)};
  if (std::find(trusted_hosts.begin(), trusted_hosts.end(), host) != trusted_hosts.end())
    return Trusted{std::move(*url)};
  return NeedsConfirmation{std::move(*url), std::move(host)};
}

Result<bool> confirm(platform::App& app, const std::string& display) {
  if (!app.is_main_thread()) return fail(std::string(kNeedsMainThread));
  return app.desktop().confirm_link(display);
}

namespace {

// Asks on the main thread and waits for the user for as long as they take.
Result<bool> ask_user(platform::App& app, const std::string& display) {
  auto answer = platform::call_on_main_thread(app, [&app, display] { return confirm(app, display); });
  if (!answer) return fail(std::string(kCouldNotAsk));
  return std::move(*answer);
}

// Opening the browser involves no user, so the wait for the main thread is
// bounded; a request that comes too late is dropped rather than run.
constexpr auto kBrowserWait = std::chrono::seconds(10);

Result<void> open_in_browser(platform::App& app, const std::string& href) {
  auto opened = platform::call_on_main_thread_for(app, kBrowserWait,
                                                  [&app, href] { return app.desktop().open_in_browser(href); });
  if (!opened || !*opened) return fail(std::string(kCouldNotOpenBrowser));
  return {};
}

}  // namespace

platform::CommandOutcome open_external_url(core::CallContext& call) {
  // The calling window is injected like every command's; this command only
  // needs the main thread it leads to, which the application gives.
  TRY(call.window());
  auto address = TRY(call.string("url"));
  platform::App& app = call.app();

  auto trusted = core::config_of(app).setting_list("TRUSTED_LINK_HOSTS");
  auto outcome = classify(address, trusted);
  if (auto* refused = std::get_if<Refused>(&outcome)) return core::plain_error(refused->message);

  std::string href;
  if (auto* ask = std::get_if<NeedsConfirmation>(&outcome)) {
    bool open = TRY(ask_user(app, ask->display));
    if (!open) return core::ok();
    href = ask->url.href();
  } else {
    href = std::get<Trusted>(outcome).url.href();
  }
  TRY(open_in_browser(app, href));
  return core::ok();
}

}  // namespace rilo::external_url
