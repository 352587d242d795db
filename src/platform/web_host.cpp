/*
 * Keeps the listener and held-event bookkeeping for pages, answers requests for app assets, and
 * decides whether an incoming call becomes a parsed command. A call passes through address,
 * method, name and policy checks before its headers and body are fetched, and then goes to the
 * wire-format parser. The event containers take no lock, so each needs a single caller at a time.
 */
#include "platform/web_host.hpp"

#include <cctype>

#include "platform/assets.hpp"

namespace rilo::platform {

namespace {
constexpr std::size_t kMaxEventName = 128;
}  // namespace

bool valid_event_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxEventName) return false;
  // Iterating as unsigned char keeps isalnum defined for bytes above 127.
  for (unsigned char c : name)
    if (!std::isalnum(c) && c != '-' && c != '/' && c != ':' && c != '_') return false;
  return true;
}

// Unknown events and ids are ignored. A set that becomes empty is erased with its key, so names
// nobody listens to do not pile up.
void EventListeners::remove(const std::string& event, std::uint64_t id) {
  auto it = ids_.find(event);
  if (it == ids_.end()) return;
  it->second.erase(id);
  if (it->second.empty()) ids_.erase(it);
}

bool EventListeners::listens(const std::string& event) const {
  auto it = ids_.find(event);
  return it != ids_.end() && !it->second.empty();
}

// The bound is shared by all event names: the 65th held event pushes out the oldest, whatever its
// name.
void PendingEvents::hold(std::string event, Json payload) {
  held_.emplace_back(std::move(event), std::move(payload));
  if (held_.size() > kMaxHeld) held_.pop_front();
}

std::vector<Json> PendingEvents::take(const std::string& event) {
  std::vector<Json> payloads;
  for (auto it = held_.begin(); it != held_.end();) {
    if (it->first == event) {
      payloads.push_back(std::move(it->second));
      // erase returns the element after the removed one, so this branch must not advance the
      // iterator again.
      it = held_.erase(it);
    } else {
      ++it;
    }
  }
  return payloads;
}

SchemeResponse serve_app_content(const WebContent& content, std::string_view uri, std::string_view raw_path) {
  SchemeResponse response;
  // Every early return before the asset is unpacked means not found, so 404 is set up front.
  response.status = 404;
  if (ipc::host_of(uri) != "localhost" || !content.assets) return response;
  // An empty path is looked up as "/". Decoding comes before the lookup, so the asset table is
  // searched by plain names.
  auto path = ipc::percent_decode(raw_path.empty() ? std::string_view("/") : raw_path);
  if (!path) return response;
  const AssetEntry* entry = lookup_asset(*content.assets, *path);
  if (!entry) return response;
  auto body = decompress_asset(*entry);
  if (!body) {
    response.status = 500;
    return response;
  }
  response.status = 200;
  response.headers = {{"Content-Type", mime_type_for(entry->path)}};
  if (is_html(entry->path)) response.headers.emplace_back("Content-Security-Policy", content.content_security_policy);
  response.body = std::move(*body);
  return response;
}

// Refusals before and after the policy step leave by_policy false; just the policy's own refusal
// sets it and carries the command name.
Expected<ipc::Call, CallRefusal> admit_call(const IncomingCall& call, const CallPolicy& policy,
                                            const std::function<bool(std::string_view)>& also_granted) {
  auto refuse = [](int status, std::string_view message) {
    return std::unexpected(CallRefusal{ipc::host_error(status, message)});
  };
  if (ipc::host_of(call.uri) != "localhost")
    return refuse(ipc::kStatusUnknownCommand, "IPC calls go to ipc://localhost/.");
  if (call.method != "POST") return refuse(405, "IPC calls must be POST requests.");
  auto command = ipc::command_from_path(call.raw_path);
  if (!command) return refuse(ipc::kStatusMalformed, command.error());

  // The access policy, before anything of the call is read.
  CallVerdict verdict =
      policy ? policy(call.window_label, call.from_app_origin, *command) : CallVerdict::UnknownCommand;
  // Only an unknown command can be lifted here; a refusal for the window or the origin stands.
  if (verdict == CallVerdict::UnknownCommand && also_granted && also_granted(*command)) verdict = CallVerdict::Allowed;
  if (verdict != CallVerdict::Allowed)
    return std::unexpected(CallRefusal{ipc::refusal_answer(*command, verdict), true, *command});

  auto header = [&](std::string_view name) { return call.header ? call.header(name) : std::nullopt; };
  auto args = header(ipc::kArgsHeader);
  if (args && args->size() > ipc::kMaxArgsHeaderBytes)
    return refuse(ipc::kStatusTooLarge, "The " + std::string(ipc::kArgsHeader) + " header is larger than " +
                                            std::to_string(ipc::kMaxArgsHeaderBytes) + " bytes.");
  // The reader may return one byte more than the limit. That extra byte is enough to prove the
  // body too large without reading the rest.
  Bytes body = call.read_body ? call.read_body(ipc::kMaxBodyBytes) : Bytes();
  if (body.size() > ipc::kMaxBodyBytes)
    return refuse(ipc::kStatusTooLarge,
                  "The request body is larger than " + std::to_string(ipc::kMaxBodyBytes) + " bytes.");
  // The size limits were tested above so that they answer 413; whatever parse_call itself refuses
  // becomes 422.
  auto parsed = ipc::parse_call(
      {call.raw_path, header("Content-Type").value_or(""), args, header(ipc::kBinaryKeyHeader), std::move(body)});
  if (!parsed) return refuse(ipc::kStatusMalformed, parsed.error());
  return std::move(*parsed);
}

}  // namespace rilo::platform
