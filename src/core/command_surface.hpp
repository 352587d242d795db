/*
 * Declares the bridge's surface as compile-time tables, with small constexpr readers over them. A
 * command name goes through command_index to a position in kCommands, and the same position picks
 * the run mode and the handler in CommandTable. CallContext keeps a pointer to that row and asks
 * declared_arg about each key before it reads a value. The lists inside a row are fixed-size
 * arrays closed by the first empty entry, so readers go through args_of, messages_of or fields_of,
 * not the raw arrays. The rows hold no mutable state, and the spans and pointers handed out point
 * into the rows themselves.
 */
#pragma once
// Everything the web client can reach, described once: the program's 28
// commands (argument keys and JSON types, answers, error forms, the
// main-window gate, the messages they answer), the records those answers
// carry, the host commands granted to the main window and the events the
// native side sends.
//
// The command table, the argument extractors of CallContext and the access
// policy read this table; the TypeScript declarations (web/api/rilo-api.d.ts)
// and the command reference (docs/commands.md) are generated from it by
// tools/api_reference.cpp, and a test fails when the committed copies differ
// from what the table generates. A handler that extracts a key the table does
// not declare for its command, or with another type, gets an argument error.
//
// Plain constexpr data; any thread.

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace rilo::core {

// CommandTable::dispatch reads this. Sync runs the handler before dispatch returns, so a slow
// handler holds up the delivering thread; any value other than Sync goes to a spawned task, so a
// third mode would run as a task until dispatch learned about it.
enum class RunMode { Sync, Async };

// The JSON forms of keyed arguments.
enum class ArgType {
  // A missing key and null are both errors here, but an empty string passes. A command that needs
  // text must test for emptiness itself.
  String,          // a JSON string
  // Absent and null give an empty optional, while "" stays a present value. A number or an object
  // is refused, not taken for absent.
  OptionalString,  // a string, null, or the key left out
  // Three outcomes reach the handler: true, false and absent. Absent is not folded into false, so
  // each handler picks its own default; 0 and "true" are refused.
  OptionalBool,    // true, false, null, or the key left out
  // The test is on the JSON number's kind, not only its value: 5 passes, while 5.0 is stored as a
  // floating-point number and is refused. The largest accepted value is 18446744073709551615.
  U64,             // a non-negative integer that fits 64 bits
  // The binary body is looked up first and the JSON array is the fallback. An empty array is valid
  // and gives an empty buffer.
  Bytes,           // a Uint8Array (sent as binary) or an array of integers 0-255
  // CallContext has no extractor of its own for this form. One written elsewhere goes through
  // CallContext::raw and must pass this very enumerator, or the declaration check refuses the key.
  OidcConfig,      // {authority, clientId, scope}, or the three strings as an array
  // Host command arguments only.
  Bool,         // true or false
  Number,       // any JSON number
  // Serves the width and height of window|set_min_size, where leaving both out has a meaning of
  // its own. Absence must therefore stay distinct from 0.
  OptionalU64,  // a non-negative integer, null, or the key left out
};

// How a command's failures reach the web client.
enum class ErrorForm {
  // The shape that plain_error builds: the JSON value is the bare string, with no code for the
  // client to branch on.
  Plain,       // a message string
  Structured,  // a BrokerError object (argument errors stay strings)
  // Concerns the outcome the handler itself returns, and finish_quit is the one row that uses it.
  // CommandTable::run still answers a plain string if a handler throws.
  Never,       // the command always succeeds
};

// A default-built ArgSpec has an empty key, and that is what marks an unused slot. A real argument
// therefore needs a non-empty key.
struct ArgSpec {
  // Compared byte for byte with the key an extractor passes, so "byteLength" and "bytelength" are
  // different arguments.
  std::string_view key;
  // Unused slots also read as String because of this default. The type means something only for
  // slots that args_of returns.
  ArgType type = ArgType::String;
  // Descriptive text that the extractors do not enforce. The note "64 hexadecimal digits" on
  // sha256, for instance, does not stop CallContext::string from accepting "abc"; such limits
  // belong to the command.
  std::string_view note = {};
};

// Rows such as begin_original_save (name, sha256, byteLength) already use all three slots. A
// fourth argument does not compile until this grows. A full row has no empty slot to end it, which
// is why args_of also tests the array size.
inline constexpr std::size_t kMaxArgs = 3;
// The longest lists at present hold six messages, in begin_original_save and begin_export_save.
// Exceeding the limit is a compile error, not a silent cut.
inline constexpr std::size_t kMaxMessages = 12;

// Rows are filled by position, so the field order is part of the contract. Several neighbours
// share the type std::string_view: swapping group and summary in a row, for example, would still
// compile.
struct CommandSpec {
  // Must be unique. command_index returns the first match, so a second row with the same name
  // could not be reached by name.
  std::string_view name;
  RunMode mode;
  std::array<ArgSpec, kMaxArgs> args;  // in extraction order; unused slots have an empty key
  // Text for readers and generated declarations. CallContext and CommandTable do not compare a
  // handler's JSON with it, so a handler that changes its answer needs this string changed by
  // hand.
  std::string_view answer;             // a TypeScript type over the records below
  ErrorForm errors;
  // Describes what the handler does; dispatch does not read it. Setting it to true does not by
  // itself add a check to a command.
  bool main_window_gate;   // refuses windows other than "main" after its argument checks
  std::string_view group;  // the subsystem folder that implements it
  std::string_view summary;
  // Messages (plain) or "CODE: message" lines (structured) the command may
  // answer besides argument errors; each appears verbatim in its subsystem.
  std::array<std::string_view, kMaxMessages> messages = {};
};

// The arguments of a command, without the unused slots.
constexpr std::span<const ArgSpec> args_of(const CommandSpec& spec) {
  // Counts slots up to the first empty key: load_workspace has "scope" and then an empty slot, so
  // n is 1; purge_workspaces gives 0. The size test comes first because a full row drives n to 3,
  // where reading args[3] would be out of bounds. Arguments must be packed from the front, since
  // one placed after an empty slot would be invisible.
  std::size_t n = 0;
  while (n < spec.args.size() && !spec.args[n].key.empty()) ++n;
  // The span points into the row that was passed in, so the row must outlive it. That holds for
  // rows of kCommands; a span taken from a temporary CommandSpec would dangle.
  return std::span<const ArgSpec>(spec.args.data(), n);
}
// Trims as args_of does, with empty text as the end mark: load_workspace yields 4 messages and
// finish_quit none. An empty string in the middle of a list would hide those after it.
constexpr std::span<const std::string_view> messages_of(const CommandSpec& spec) {
  std::size_t n = 0;
  while (n < spec.messages.size() && !spec.messages[n].empty()) ++n;
  return std::span<const std::string_view>(spec.messages.data(), n);
}

struct FieldSpec {
  // May end in "?", TypeScript's mark for a property that can be left out, as in "url?". Code that
  // looks up the JSON member by this text has to drop the mark first.
  std::string_view key;
  // May name another record, as Monitor's size names PhysicalSize. The link is by spelling alone,
  // so renaming a record means searching these strings too.
  std::string_view type;  // TypeScript
  std::string_view note = {};
};

// A JSON object that answers carry.
struct RecordSpec {
  // Commands refer to a record by this text inside a larger type expression, for example
  // "AccessGrant | null". The compiler does not tie the two together.
  std::string_view name;
  std::string_view summary;
  // WindowVisibility fills all eight slots, so a ninth field there needs a larger array. Slots
  // left over keep an empty key, which ends the list.
  std::array<FieldSpec, 8> fields;
};

// Gives the declared fields in table order. Optional ones count as well, because their key is not
// empty: StartReply has route, attemptId? and url?, so n ends at 3. With WindowVisibility the loop
// stops on the size test instead, at 8.
constexpr std::span<const FieldSpec> fields_of(const RecordSpec& record) {
  std::size_t n = 0;
  while (n < record.fields.size() && !record.fields[n].key.empty()) ++n;
  return std::span<const FieldSpec>(record.fields.data(), n);
}

// A command of the host granted to the main window, "<group>|<command>".
struct HostCommandSpec {
  // Names with "|" do not occur in kCommands, so command_index does not find them and
  // CommandTable::dispatch returns false. Handlers for these are not set through CommandTable.
  std::string_view name;
  // Sized apart from kMaxArgs. event|listen and window|set_size already take both slots, so a host
  // command with three arguments needs this number raised.
  std::array<ArgSpec, 2> args;
  std::string_view answer;
  std::string_view summary;
};

// An overload with the same name as the one for program commands, so code that lists arguments can
// treat both kinds of row alike. The returned span borrows from the host row under the same
// lifetime rule.
constexpr std::span<const ArgSpec> args_of(const HostCommandSpec& spec) {
  std::size_t n = 0;
  while (n < spec.args.size() && !spec.args[n].key.empty()) ++n;
  return std::span<const ArgSpec>(spec.args.data(), n);
}

// Describes the opposite direction from the commands: the native side sends, the page receives.
// There is no answer field; where a reply is expected, the summary names the command that gives
// it, as finish_quit does for rilo:quit-requested.
struct EventSpec {
  std::string_view name;
  // The payload can be a union that the page tells apart by a member. In rilo:updater-progress
  // that member is "event", and contentLength may be null after "Started", so a page cannot count
  // on knowing the total.
  std::string_view payload;  // TypeScript
  std::string_view summary;
};

// ---- Records ---------------------------------------------------------------

inline constexpr std::array<RecordSpec, 10> kRecords = {{
    {"NativeOidcConfig",
     "The identity provider's configuration that the native sign-in and account-choice commands take.",
     {{{"authority", "string", "https URL of the authority"}, {"clientId", "string"}, {"scope", "string"}}}},
    {"NativeToken",
     "An access token of the native sign-in.",
     {{{"accessToken", "string"},
       {"expiresAt", "string", "RFC 3339 time"},
       {"accountKey", "string", "64 lowercase hexadecimal digits"}}}},
    {"AccessGrant",
     "An access token of the workforce sign-in.",
     {{{"accessToken", "string"}, {"expiresAt", "number", "milliseconds since the Unix epoch"}}}},
    {"StartReply",
     "How a workforce sign-in goes on.",
     {{{"route", "string"}, {"attemptId?", "string"}, {"url?", "string"}}}},
    {"AccountChoiceState",
     "The saved account choice and the kinds of account this build offers.",
     {{{"selected", "\"workforce\" | \"microsoft\" | null"},
       {"available", "Array<\"workforce\" | \"microsoft\">"},
       {"accountKey", "string | null"}}}},
    {"WindowVisibility",
     "Native evidence of whether the main window is really visible.",
     {{{"supported", "boolean"},
       {"windowAttached", "boolean"},
       {"viewHiddenAncestor", "boolean"},
       {"windowVisible", "boolean"},
       {"minimized", "boolean"},
       {"keyWindow", "boolean"},
       {"appHidden", "boolean"},
       {"occlusionVisible", "boolean"}}}},
    {"BrokerErrorData",
     "The structured error of the sign-in commands, as it crosses the bridge.",
     {{{"kind", "\"api\" | \"local\""},
       {"code", "string"},
       {"status?", "number", "HTTP status; api errors only"},
       {"message", "string", "a finished sentence to show as it stands"},
       {"requestId?", "string", "quote it when reporting a problem"}}}},
    {"UpdateInfo",
     "An update that the update manifest offers.",
     {{{"version", "string"}, {"currentVersion", "string"}, {"date", "string | null"}, {"body", "string | null"}}}},
    {"PhysicalSize", "A size in physical pixels.", {{{"width", "number"}, {"height", "number"}}}},
    {"Monitor",
     "The monitor that shows the window.",
     {{{"name", "string | null"},
       {"size", "PhysicalSize"},
       {"position", "{ x: number; y: number }"},
       {"scaleFactor", "number"}}}},
}};

// ---- The program's commands --------------------------------------------------

inline constexpr std::string_view kOriginalGate = "Original saving requires the main desktop window.";
// Shared by the three begin_ rows of the save commands, so their texts cannot drift apart in this
// table.
inline constexpr std::string_view kBadName = "Choose a valid original filename.";
// One text stands for two arguments, sha256 and byteLength, so a client cannot tell from it which
// was refused. In the rows it precedes the window gate, in keeping with the gate coming after the
// argument checks.
inline constexpr std::string_view kBadDeclaration = "Original length or SHA-256 is invalid.";
// Follows the "CODE: message" form because the rows that use it answer structured errors:
// NATIVE_REQUIRED is the code and the sentence after the colon is the message. kOriginalGate has
// no code because its rows are Plain.
inline constexpr std::string_view kWorkforceGate = "NATIVE_REQUIRED: Sign-in requires the main Rilo window.";
// Carries the same code as kWorkforceGate with another sentence. A client that branches on the
// code treats both alike; only the message shows which group of commands refused.
inline constexpr std::string_view kChoiceGate = "NATIVE_REQUIRED: Open the main Rilo window.";

// A row's position is its identity at run time. "export_text" is found at position 3, its mode
// there is Sync, and entry 3 of the handler array runs it with "name" and "content" as the
// permitted keys. Rows may be reordered, since positions are looked up and not stored as literals.
// When adding or removing one, change the 28 as well: too many rows fail to compile, but too few
// leave a row with an empty name, which a lookup of "" would match.
inline constexpr std::array<CommandSpec, 28> kCommands = {{
    {"load_workspace",
     RunMode::Async,
     {{{"scope", ArgType::OptionalString}}},
     "string | null",
     ErrorForm::Plain,
     false,
     "workspace_cache",
     "Reads the member's sealed local workspace copy; null when there is none.",
     {"Invalid workspace cache scope.", "Secure workspace storage is unavailable.", "Workspace cache key is invalid.",
      "Unsupported sample workspace."}},
    {"save_workspace",
     RunMode::Async,
     {{{"data", ArgType::String}, {"scope", ArgType::OptionalString}}},
     "null",
     ErrorForm::Plain,
     false,
     "workspace_cache",
     "Seals and stores the member's local workspace copy.",
     {"Invalid workspace cache scope.", "Sample workspace exceeds the local storage limit.",
      "Secure workspace storage is unavailable.", "Workspace cache encryption is unavailable."}},
    {"purge_workspaces",
     RunMode::Sync,
     {},
     "null",
     ErrorForm::Plain,
     false,
     "workspace_cache",
     "Removes every local workspace copy and its key.",
     {"Rilo's workspace storage is busy. Try again shortly."}},
    {"export_text",
     RunMode::Sync,
     {{{"name", ArgType::String}, {"content", ArgType::String}}},
     "string",
     ErrorForm::Plain,
     false,
     "exports",
     "Writes a small text file into the exports folder; answers its path.",
     {"Export exceeds the local sample limit.", "Invalid export filename."}},
    {"export_binary",
     RunMode::Sync,
     {{{"name", ArgType::String}, {"bytes", ArgType::Bytes}}},
     "string",
     ErrorForm::Plain,
     false,
     "exports",
     "Writes a small binary file into the exports folder; answers its path.",
     {"Original exceeds the local export limit.", "Invalid export filename."}},
    {"begin_original_save",
     RunMode::Async,
     {{{"name", ArgType::String}, {"sha256", ArgType::String, "64 hexadecimal digits"}, {"byteLength", ArgType::U64}}},
     "string | null",
     ErrorForm::Plain,
     true,
     "original_save",
     "Asks where to save a downloaded original and starts a save session; answers its id, null when the user "
     "cancels.",
     {kBadName, kBadDeclaration, kOriginalGate, "Original saving is unavailable.",
      "Original Save dialog could not complete.", "The original's desktop window closed."}},
    {"begin_import_original_save",
     RunMode::Async,
     {{{"name", ArgType::String}, {"sha256", ArgType::String}, {"byteLength", ArgType::U64}}},
     "string | null",
     ErrorForm::Plain,
     true,
     "original_save",
     "As begin_original_save, for an imported original (up to 1 GiB).",
     {kBadName, kBadDeclaration, kOriginalGate, "Original saving is unavailable."}},
    {"write_original_save",
     RunMode::Sync,
     {{{"sessionId", ArgType::String}, {"bytes", ArgType::Bytes}}},
     "null",
     ErrorForm::Plain,
     true,
     "original_save",
     "Appends a chunk to an original save session.",
     {kOriginalGate}},
    {"finish_original_save",
     RunMode::Sync,
     {{{"sessionId", ArgType::String}}},
     "string",
     ErrorForm::Plain,
     true,
     "original_save",
     "Verifies and links the saved original into place; answers its path.",
     {kOriginalGate}},
    {"abort_original_save",
     RunMode::Sync,
     {{{"sessionId", ArgType::String}}},
     "null",
     ErrorForm::Plain,
     true,
     "original_save",
     "Abandons an original save session and removes its staged file.",
     {kOriginalGate}},
    {"begin_export_save",
     RunMode::Async,
     {{{"name", ArgType::String}, {"sha256", ArgType::String}, {"byteLength", ArgType::U64}}},
     "string | null",
     ErrorForm::Plain,
     true,
     "original_save",
     "As begin_original_save, for an export.",
     {kBadName, kBadDeclaration, kOriginalGate, "Export saving is unavailable.",
      "Export Save dialog could not complete.", "The export's desktop window closed."}},
    {"write_export_save",
     RunMode::Sync,
     {{{"sessionId", ArgType::String}, {"bytes", ArgType::Bytes}}},
     "null",
     ErrorForm::Plain,
     true,
     "original_save",
     "Appends a chunk to an export save session.",
     {kOriginalGate, "Export saving is unavailable."}},
    {"finish_export_save",
     RunMode::Sync,
     {{{"sessionId", ArgType::String}}},
     "string",
     ErrorForm::Plain,
     true,
     "original_save",
     "Verifies and links the saved export into place; answers its path.",
     {kOriginalGate, "Export saving is unavailable."}},
    {"abandon_export_save",
     RunMode::Sync,
     {{{"sessionId", ArgType::String}}},
     "null",
     ErrorForm::Plain,
     true,
     "original_save",
     "Abandons an export save session and removes its staged file.",
     {kOriginalGate, "Export saving is unavailable."}},
    {"finish_quit",
     RunMode::Sync,
     {},
     "null",
     ErrorForm::Never,
     false,
     "main",
     "Answers \"rilo:quit-requested\": aborts open save sessions and exits.",
     {}},
    {"oidc_sign_in",
     RunMode::Async,
     {{{"config", ArgType::OidcConfig}, {"loginHint", ArgType::OptionalString}}},
     "NativeToken",
     ErrorForm::Plain,
     false,
     "native_sign_in",
     "Signs in through the system browser.",
     {}},
    {"oidc_pairing_reauthenticate",
     RunMode::Async,
     {{{"config", ArgType::OidcConfig}, {"nonce", ArgType::String}, {"loginHint", ArgType::OptionalString}}},
     "string",
     ErrorForm::Plain,
     false,
     "native_sign_in",
     "Asks for a fresh login to pair a device; answers the ID token.",
     {}},
    {"oidc_refresh",
     RunMode::Async,
     {{{"config", ArgType::OidcConfig}}},
     "NativeToken",
     ErrorForm::Structured,
     false,
     "native_sign_in",
     "Refreshes the native sign-in silently.",
     {}},
    {"oidc_sign_out",
     RunMode::Async,
     {{{"config", ArgType::OidcConfig}}},
     "null",
     ErrorForm::Plain,
     false,
     "native_sign_in",
     "Signs out of the native sign-in.",
     {}},
    {"workforce_sign_in_start",
     RunMode::Async,
     {{{"method", ArgType::String, "\"email\" or \"google\""},
       {"email", ArgType::OptionalString},
       {"routed", ArgType::OptionalBool}}},
     "StartReply",
     ErrorForm::Structured,
     true,
     "workforce_broker",
     "Starts a workforce sign-in.",
     {"AUTH_METHOD_INVALID: This sign-in option is unavailable.", "AUTH_EMAIL_INVALID: Enter a valid email address.",
      kWorkforceGate, "AUTH_START_INVALID: Sign-in could not start. Try again."}},
    {"workforce_account_state",
     RunMode::Async,
     {{{"config", ArgType::OidcConfig}}},
     "AccountChoiceState",
     ErrorForm::Structured,
     true,
     "account_choice",
     "Reads the saved account choice.",
     {kChoiceGate}},
    {"workforce_account_choose",
     RunMode::Async,
     {{{"config", ArgType::OidcConfig}, {"choice", ArgType::OptionalString}, {"accountKey", ArgType::OptionalString}}},
     "null",
     ErrorForm::Structured,
     true,
     "account_choice",
     "Saves or clears the account choice.",
     {kChoiceGate}},
    {"workforce_sign_in_finish",
     RunMode::Async,
     {{{"attemptId", ArgType::String}, {"code", ArgType::OptionalString}}},
     "AccessGrant | null",
     ErrorForm::Structured,
     true,
     "workforce_broker",
     "Finishes a workforce sign-in; null while it is pending.",
     {"AUTH_CODE_INVALID: Enter the code from your email.", kWorkforceGate,
      "AUTH_ATTEMPT_MISSING: This sign-in expired. Start again.",
      "SIGN_IN_CANCELED: Sign-in was canceled. Start again."}},
    {"workforce_sign_in_cancel",
     RunMode::Async,
     {{{"attemptId", ArgType::OptionalString}}},
     "null",
     ErrorForm::Structured,
     true,
     "workforce_broker",
     "Cancels a workforce sign-in attempt.",
     {kWorkforceGate}},
    {"workforce_session_refresh",
     RunMode::Async,
     {{{"force", ArgType::OptionalBool}}},
     "AccessGrant | null",
     ErrorForm::Structured,
     true,
     "workforce_broker",
     "Answers a valid access token, refreshing it when needed; null when signed out.",
     {kWorkforceGate}},
    {"workforce_sign_out",
     RunMode::Async,
     {},
     "null",
     ErrorForm::Structured,
     true,
     "workforce_broker",
     "Signs out of the workforce session.",
     {kWorkforceGate}},
    {"open_external_url",
     RunMode::Async,
     {{{"url", ArgType::String}}},
     "null",
     ErrorForm::Plain,
     false,
     "external_url",
     "Asks the user, then opens a web address in the system browser.",
     {"Rilo refused an invalid web address.", "Rilo refused an unsafe web address.",
      "Rilo could not ask before opening this link.", "Rilo could not open the system browser."}},
    {"native_window_visibility",
     RunMode::Async,
     {},
     "WindowVisibility",
     ErrorForm::Plain,
     true,
     "window_visibility",
     "Native evidence of whether the main window is visible.",
     {"Window evidence unavailable."}},
}};

// Exact, case-sensitive lookup.
constexpr std::optional<std::size_t> command_index(std::string_view name) {
  // A plain scan, at most 28 comparisons. It returns the position and not the row because callers
  // use it for the handler array too. "purge_workspaces" gives 2; "Purge_workspaces" gives no
  // match.
  for (std::size_t i = 0; i < kCommands.size(); ++i)
    if (kCommands[i].name == name) return i;
  // Callers treat no match differently: dispatch returns false, set_handler drops the handler
  // without a report, and CallContext works without a row.
  return std::nullopt;
}

// The declared argument of a command, if any.
constexpr const ArgSpec* declared_arg(const CommandSpec& spec, std::string_view key) {
  // Matches on the key alone and leaves the type to the caller, which lets CallContext::undeclared
  // tell a wrong type from an unknown key. The pointer refers into the row passed in and lives as
  // long as that row.
  for (const auto& arg : args_of(spec))
    if (arg.key == key) return &arg;
  // An empty key ends here too, since args_of has already cut off the unused slots it would
  // otherwise match.
  return nullptr;
}

// ---- Host commands granted to the main window ---------------------------------

inline constexpr std::array<HostCommandSpec, 21> kHostCommands = {{
    {"app|version", {}, "string", "The program's version."},
    {"event|listen",
     {{{"event", ArgType::String}, {"id", ArgType::U64}}},
     "null",
     "Delivers the named event to this page as listener `id`."},
    {"event|unlisten", {{{"event", ArgType::String}, {"id", ArgType::U64}}}, "null", "Removes listener `id`."},
    {"process|restart", {}, "null", "Restarts the program (the newly installed version after an update)."},
    {"updater|check", {}, "UpdateInfo | null", "Asks the update manifest for a newer version."},
    {"updater|download", {}, "null", "Downloads and verifies the offered update."},
    {"updater|download_and_install", {}, "null", "Downloads, verifies and installs the offered update."},
    {"updater|install", {}, "null", "Installs the downloaded update."},
    {"webview|set_webview_zoom", {{{"value", ArgType::Number, "above 0 and up to 10"}}}, "null", "Sets the page zoom."},
    {"window|close", {}, "null", "Asks the window to close (held back for the quit handshake)."},
    {"window|current_monitor", {}, "Monitor | null", "The monitor that shows the window."},
    {"window|destroy", {}, "null", "Closes the window at once."},
    {"window|inner_size", {}, "PhysicalSize", "The size of the page area."},
    {"window|is_fullscreen", {}, "boolean", "Whether the window fills the screen."},
    {"window|minimize", {}, "null", "Minimizes the window."},
    {"window|scale_factor", {}, "number", "Physical pixels per logical pixel."},
    {"window|set_fullscreen", {{{"value", ArgType::Bool}}}, "null", "Fills the screen, or leaves it."},
    {"window|set_min_size",
     {{{"width", ArgType::OptionalU64}, {"height", ArgType::OptionalU64}}},
     "null",
     "Sets the least page size in logical pixels (1 to 100000); without both, removes it."},
    {"window|set_size",
     {{{"width", ArgType::U64}, {"height", ArgType::U64}}},
     "null",
     "Sets the page size in logical pixels (1 to 100000)."},
    {"window|start_dragging", {}, "null", "Moves the window with the pressed mouse button."},
    {"window|toggle_maximize", {}, "null", "Maximizes the window, or restores it."},
}};

// ---- Events ------------------------------------------------------------------

inline constexpr std::array<EventSpec, 3> kEvents = {{
    {"rilo:quit-requested", "null",
     "An exit that the program did not ask for was held back; answer with finish_quit once unsaved work is safe."},
    {"rilo:original-save-recovery", "string[]",
     "Notices about save sessions that the previous run left behind and that this start cleaned up."},
    {"rilo:updater-progress",
     "{ event: \"Started\"; contentLength: number | null } | { event: \"Progress\"; chunkLength: number } | "
     "{ event: \"Finished\" }",
     "Progress of an update download."},
}};

}  // namespace rilo::core
