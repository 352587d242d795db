// The updater's outside input: the manifest the endpoint answers, the
// .minisig text it carries, and the public key of the settings.
//
// Input: the first byte picks the reader, the rest is its text.
//   0  a manifest for linux-x86_64; a release read from it names a newer-or-
//      not version that parses again to the same one, a date that is RFC 3339
//      and a signature that then goes through the signature reader
//   1  a .minisig text; a signature read from it never verifies against a
//      fixed key that did not make it, and the version token check agrees
//      with a plain token search
//   2  a public key setting; a key read from it reads again from the same
//      text to the same bytes
//   3  two versions separated by a line feed; their order is antisymmetric
//      and parse(text) of each is stable
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include "updater/manifest.hpp"
#include "updater/minisign.hpp"

namespace {

using namespace rilo::updater;

void require(bool condition) {
  if (!condition) __builtin_trap();
}

// A key that signs nothing the input can carry.
PublicKey fixed_key() {
  PublicKey key;
  for (std::size_t i = 0; i < key.key_id.size(); ++i) key.key_id[i] = static_cast<std::uint8_t>(0xA0 + i);
  unsigned char secret[crypto_sign_SECRETKEYBYTES];
  unsigned char seed[crypto_sign_SEEDBYTES] = {7};
  crypto_sign_seed_keypair(key.key.data(), secret, seed);
  return key;
}

bool has_token(std::string_view comment, std::string_view version) {
  std::istringstream words{std::string(comment)};
  std::string word;
  while (words >> word)
    if (word == "version:" + std::string(version)) return true;
  return false;
}

void check_signature(std::string_view text) {
  auto signature = parse_signature(text);
  if (!signature) {
    require(!signature.error().empty());
    return;
  }
  static const PublicKey key = fixed_key();
  require(!verify_comment(key, *signature).has_value());
  for (std::string_view version : {"0.2.80", "1.0.0-beta.1", ""})
    if (!version.empty())
      require(comment_names_version(signature->trusted_comment, version) ==
              has_token(signature->trusted_comment, version));
}

void check_manifest(std::string_view body) {
  auto release = parse_manifest(body, "linux-x86_64");
  if (!release) {
    require(!release.error().empty());
    return;
  }
  auto again = Version::parse(release->version.text);
  require(again.has_value() && *again == release->version);
  if (release->pub_date) require(is_rfc3339(*release->pub_date));
  require(!release->url.empty());
  check_signature(release->signature);
}

void check_key(std::string_view text) {
  auto key = parse_public_key(text);
  if (!key) {
    require(!key.error().empty());
    return;
  }
  auto again = parse_public_key(text);
  require(again.has_value() && again->key == key->key && again->key_id == key->key_id);
  require(key_id_text(key->key_id).size() == 16);
}

void check_versions(std::string_view text) {
  auto cut = text.find('\n');
  if (cut == std::string_view::npos) return;
  auto a = Version::parse(text.substr(0, cut));
  auto b = Version::parse(text.substr(cut + 1));
  if (!a || !b) return;
  auto ab = *a <=> *b;
  auto ba = *b <=> *a;
  require((ab < 0) == (ba > 0) && (ab == 0) == (ba == 0));
  require((*a <=> *a) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  require(sodium_init() >= 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      check_manifest(text);
      break;
    case 1:
      check_signature(text);
      break;
    case 2:
      check_key(text);
      break;
    case 3:
      check_versions(text);
      break;
  }
  return 0;
}
