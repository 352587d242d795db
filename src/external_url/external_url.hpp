#pragma once
// External links: whether an address may leave the application, the
// question asked before an unknown site opens, and the "open_external_url"
// command that puts both together and hands the address to the browser.
//
// Only "https" addresses with a host and without credentials may leave.
// Hosts on the build's trusted list (exact names, no subdomains) open at
// once; any other host, and any address with an explicit port, opens only
// after the user chose "Open". The browser always gets the parsed,
// normalised address, never the text the page sent.

#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "common/result.hpp"
#include "core/commands.hpp"
#include "platform/app.hpp"
#include "url/url.hpp"

namespace rilo::external_url {

inline constexpr std::string_view kInvalidAddress = "Rilo refused an invalid web address.";
inline constexpr std::string_view kUnsafeAddress = "Rilo refused an unsafe web address.";
inline constexpr std::string_view kCouldNotAsk = "Rilo could not ask before opening this link.";
inline constexpr std::string_view kNeedsMainThread = "Link confirmation requires the desktop main thread.";
inline constexpr std::string_view kCouldNotOpenBrowser = "Rilo could not open the system browser.";

// The texts of the confirmation dialog, for the desktop hosts.
std::string confirm_dialog_message(std::string_view display);
inline constexpr std::string_view kConfirmDialogDetail =
    "Rilo doesn't recognize this website. Open it only if you expected this link.";

struct Refused {
  std::string message;
};
struct Trusted {
  url::Url url;
};
struct NeedsConfirmation {
  url::Url url;
  // The lower-case host, followed by ":" and the port when one is given.
  std::string display;
};
using Classification = std::variant<Refused, Trusted, NeedsConfirmation>;

// Pure; any thread. trusted_hosts are lower-case host names (the build
// setting TRUSTED_LINK_HOSTS).
Classification classify(std::string_view address, std::span<const std::string> trusted_hosts);

// Main thread only: asks the user through the desktop services and returns
// true only for "Open". Off the main thread it shows nothing and fails with
// kNeedsMainThread.
Result<bool> confirm(platform::App& app, const std::string& display);

// The "open_external_url" command (asynchronous; argument `url`).
platform::CommandOutcome open_external_url(core::CallContext& call);

}  // namespace rilo::external_url
