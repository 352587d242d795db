#pragma once
// The update manifest and the version order the updater decides by.
//
// The manifest endpoint answers 204 when there is no update, or 200 with:
//   {
//     "version": "0.2.80",                          semantic version
//     "notes": "What changed",                      optional text
//     "pub_date": "2026-03-01T12:00:00Z",           optional RFC 3339 time
//     "platforms": {
//       "linux-x86_64": { "url": "https://...tar.gz", "signature": "<base64 of the .minisig file>" },
//       "linux-aarch64": { ... }
//     }
//   }
// Other keys are ignored, so a manifest may serve other platforms too.
//
// Pure functions; any thread.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace rilo::updater {

// A semantic version (2.0.0): MAJOR.MINOR.PATCH, an optional pre-release
// after "-" and optional build metadata after "+". Ordered by precedence:
// build metadata is ignored, a pre-release sorts before its release.
struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> prerelease;
  std::string build;
  std::string text;  // as written

  static std::optional<Version> parse(std::string_view text);
  std::strong_ordering operator<=>(const Version& other) const;
  bool operator==(const Version& other) const { return (*this <=> other) == 0; }
};

// "linux-x86_64" or "linux-aarch64": this build's platform in manifests
// and archive names.
std::string_view current_target();

// The endpoint with "{{target}}" and "{{current_version}}" filled in.
std::string expand_endpoint(std::string_view endpoint, std::string_view target, std::string_view current_version);

// True for RFC 3339 date-times such as "2026-03-01T12:00:00Z" or
// "2026-03-01T12:00:00.5+02:00".
bool is_rfc3339(std::string_view text);

struct Release {
  Version version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;  // the .minisig file's text (decoded from base64)
};

// Reads a manifest body for one target. Fails with a finished sentence when
// the body is not a manifest, a field is malformed, or the target has no
// release. Does not compare versions.
Result<Release> parse_manifest(std::string_view body, std::string_view target);

}  // namespace rilo::updater
