/*
 * Turns the body of an update manifest into a Release and supplies the version order, date check
 * and endpoint text that go with it. parse_manifest takes the fields in turn: the version goes
 * through Version::parse, the date through is_rfc3339, and the signature loses its base64 layer.
 * The first bad field ends the parse with a sentence that names it. Two parsed versions are
 * ordered by operator<=>, which relies on what Version::parse has already refused. The functions
 * share no state, so they need no particular order of calls.
 */
#include "updater/manifest.hpp"

#include <algorithm>
#include <charconv>

#include "common/base64.hpp"
#include "common/bytes.hpp"

namespace rilo::updater {
namespace {

// Empty text is not a number here, which lets callers read text[0] after a true result. Only ASCII
// digits count, whatever the locale.
bool is_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Refusing empty text is what rejects a doubled or trailing dot: split turns "a..b" into "a", ""
// and "b".
bool is_identifier(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// Keeps empty parts and returns at least one part, so "1.0.0-" yields one empty pre-release
// identifier and is refused. The parts are views into text, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto end = text.find(separator);
    parts.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return parts;
    text.remove_prefix(end + 1);
  }
}

// "0" passes and "01" does not. A number too large for 64 bits makes from_chars report an error,
// so it is refused rather than wrapped.
std::optional<std::uint64_t> numeric(std::string_view text) {
  if (!is_digits(text) || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Numbers rank below identifiers with letters or hyphens, and those compare by their bytes.
std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  bool a_num = is_digits(a), b_num = is_digits(b);
  if (a_num && b_num) {
    // Leading zeros were refused in parse, so the longer number is the larger one: "9" sorts
    // before "10". Comparing text this way also works for numbers beyond 64 bits.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  if (a_num != b_num) return a_num ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

// Gives -1 when the two characters are missing or not digits; callers catch it with their range
// checks.
int two_digits(std::string_view text, std::size_t at) {
  if (at + 2 > text.size() || !is_digits(text.substr(at, 2))) return -1;
  return (text[at] - '0') * 10 + (text[at + 1] - '0');
}

std::unexpected<std::string> invalid(const std::string& what) { return fail("The update manifest " + what + "."); }

}  // namespace

std::optional<Version> Version::parse(std::string_view text) {
  Version v;
  v.text = std::string(text);
  std::string_view rest = text;
  // Build metadata is cut off first because it may hold hyphens: in "1.0.0+a-b" the hyphen must
  // not start a pre-release.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    std::string_view build = rest.substr(plus + 1);
    for (auto part : split(build, '.'))
      if (!is_identifier(part)) return std::nullopt;
    v.build = std::string(build);
    rest = rest.substr(0, plus);
  }
  // The first hyphen alone separates; later ones belong to identifiers, so "1.0.0-rc-1.2" has the
  // pre-release "rc-1", "2".
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    for (auto part : split(rest.substr(dash + 1), '.')) {
      if (!is_identifier(part) || (is_digits(part) && part.size() > 1 && part[0] == '0')) return std::nullopt;
      v.prerelease.emplace_back(part);
    }
    rest = rest.substr(0, dash);
  }
  auto core = split(rest, '.');
  if (core.size() != 3) return std::nullopt;
  auto major = numeric(core[0]), minor = numeric(core[1]), patch = numeric(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

// Equality is defined through this operator, so versions that differ just in build metadata are
// equal even though their text differs.
std::strong_ordering Version::operator<=>(const Version& other) const {
  if (auto c = std::tie(major, minor, patch) <=> std::tie(other.major, other.minor, other.patch); c != 0) return c;
  // A release ranks above its pre-releases.
  if (prerelease.empty() != other.prerelease.empty())
    return prerelease.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  for (std::size_t i = 0; i < std::min(prerelease.size(), other.prerelease.size()); ++i)
    if (auto c = compare_identifier(prerelease[i], other.prerelease[i]); c != 0) return c;
  // With all shared identifiers equal, the longer list ranks higher: 1.0.0-rc sorts before
  // 1.0.0-rc.1.
  return prerelease.size() <=> other.prerelease.size();
}

std::string_view current_target() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
#error "updates are published for x86_64 and aarch64 only"
#endif
}

// Works in one pass over the endpoint, so inserted values are not searched for placeholders again.
// An unknown placeholder is copied as it stands. The counts 10 and 19 are the lengths of the two
// placeholders and must change with them.
std::string expand_endpoint(std::string_view endpoint, std::string_view target, std::string_view current_version) {
  std::string out;
  while (!endpoint.empty()) {
    if (endpoint.starts_with("{{target}}")) {
      out += target;
      endpoint.remove_prefix(10);
    } else if (endpoint.starts_with("{{current_version}}")) {
      out += current_version;
      endpoint.remove_prefix(19);
    } else {
      out.push_back(endpoint.front());
      endpoint.remove_prefix(1);
    }
  }
  return out;
}

// The shortest valid form has 20 characters, 19 up to the seconds and a "Z". That length check
// comes first and makes the fixed positions below readable.
bool is_rfc3339(std::string_view t) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
  if (t.size() < 20 || !is_digits(t.substr(0, 4)) || t[4] != '-' || t[7] != '-' || t[13] != ':' || t[16] != ':')
    return false;
  if (t[10] != 'T' && t[10] != 't' && t[10] != ' ') return false;
  int year = (t[0] - '0') * 1000 + (t[1] - '0') * 100 + two_digits(t, 2);
  int month = two_digits(t, 5), day = two_digits(t, 8);
  int hour = two_digits(t, 11), minute = two_digits(t, 14), second = two_digits(t, 17);
  // The lower bounds also reject the -1 of two_digits. Second 60 is allowed for leap seconds. The
  // month must be checked before it indexes kDays.
  if (month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 ||
      second > 60)
    return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // 2024 and 2000 are leap years, 1900 is not, so 2024-02-29 passes and 1900-02-29 fails.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day > kDays[month - 1] + (month == 2 && leap ? 1 : 0)) return false;
  std::string_view rest = t.substr(19);
  if (rest.starts_with('.')) {
    // Counting starts after the dot, so a result of 1 means a dot without digits.
    std::size_t digits = 1;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    if (digits == 1) return false;
    rest.remove_prefix(digits);
  }
  if (rest == "Z" || rest == "z") return true;
  if (rest.size() != 6 || (rest[0] != '+' && rest[0] != '-') || rest[3] != ':') return false;
  int offset_hours = two_digits(rest, 1), offset_minutes = two_digits(rest, 4);
  return offset_hours >= 0 && offset_hours <= 23 && offset_minutes >= 0 && offset_minutes <= 59;
}

// Checks the entry for target alone; a malformed entry for another platform does not fail the
// parse.
Result<Release> parse_manifest(std::string_view body, std::string_view target) {
  auto parsed = parse_json(body);
  if (!parsed) return invalid("is not valid JSON");
  const Json& manifest = *parsed;
  if (!manifest.is_object()) return invalid("is not a JSON object");

  Release release;
  auto version = manifest.find("version");
  if (version == manifest.end() || !version->is_string()) return invalid("has no version");
  auto parsed_version = Version::parse(version->get<std::string>());
  if (!parsed_version)
    return invalid("names version \"" + version->get<std::string>() + "\", which is not a semantic version");
  release.version = std::move(*parsed_version);

  // A null value counts as absent, here and for pub_date; any other value that is not text fails
  // the whole manifest.
  if (auto notes = manifest.find("notes"); notes != manifest.end() && !notes->is_null()) {
    if (!notes->is_string()) return invalid("has notes that are not text");
    release.notes = notes->get<std::string>();
  }
  if (auto date = manifest.find("pub_date"); date != manifest.end() && !date->is_null()) {
    if (!date->is_string() || !is_rfc3339(date->get<std::string>()))
      return invalid("has a pub_date that is not an RFC 3339 time");
    release.pub_date = date->get<std::string>();
  }

  auto platforms = manifest.find("platforms");
  if (platforms == manifest.end() || !platforms->is_object()) return invalid("has no platforms");
  auto entry = platforms->find(std::string(target));
  if (entry == platforms->end()) return invalid("has no release for " + std::string(target));
  // Begins with "'s" so that the messages read "The update manifest's release for linux-x86_64 has
  // no url."
  const std::string where = "'s release for " + std::string(target);
  if (!entry->is_object()) return fail("The update manifest" + where + " is not an object.");
  auto url = entry->find("url");
  if (url == entry->end() || !url->is_string() || url->get<std::string>().empty())
    return fail("The update manifest" + where + " has no url.");
  release.url = url->get<std::string>();
  auto signature = entry->find("signature");
  if (signature == entry->end() || !signature->is_string())
    return fail("The update manifest" + where + " has no signature.");
  // Removes just the outer base64 layer. The layout of the text inside is not looked at here;
  // parse_signature reads that format.
  auto decoded = base64_decode(signature->get<std::string>());
  if (!decoded) return fail("The update manifest" + where + " has a signature that is not base64 text.");
  release.signature = std::string(as_text(*decoded));
  return release;
}

}  // namespace rilo::updater
