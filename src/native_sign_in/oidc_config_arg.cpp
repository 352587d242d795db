/*
 * Turns one JSON command argument into three configuration strings, filling the same struct from
 * either a positional array or an object with named fields. It checks shape and type only: an
 * empty or unusable string passes, and its content is judged by validated_authority. The first
 * problem found ends the parse with an error tied to the argument's key.
 */
#include "native_sign_in/oidc_config_arg.hpp"

namespace rilo::native_sign_in {

core::Arg<core::NativeOidcConfig> oidc_config_arg(core::CallContext& call, std::string_view key) {
  const Json* v = TRY(call.raw(key, core::ArgType::OidcConfig));
  if (!v) return call.invalid(key, "missing required key");
  core::NativeOidcConfig config;
  if (v->is_array()) {
    if (v->size() != 3) return call.invalid(key, "expected an array of exactly three strings");
    // All items are checked before any is read, because get<std::string>() needs a string value.
    for (const auto& item : *v)
      if (!item.is_string()) return call.invalid(key, "expected an array of exactly three strings");
    config.authority = (*v)[0].get<std::string>();
    config.client_id = (*v)[1].get<std::string>();
    config.scope = (*v)[2].get<std::string>();
    return config;
  }
  if (!v->is_object()) return call.invalid(key, "expected an object with authority, clientId and scope");
  // Parsed objects never hold a key twice (the reader refuses duplicates), so
  // each field is found at most once here.
  struct Field {
    const char* name;
    std::string* target;
  };
  const Field fields[] = {{"authority", &config.authority}, {"clientId", &config.client_id}, {"scope", &config.scope}};
  // The outer loop follows the table, not the input, so errors come in a fixed order: {"scope": 1}
  // reports the missing `authority`, not the wrongly typed scope. Unknown keys are passed over.
  for (const auto& field : fields) {
    std::size_t seen = 0;
    for (auto it = v->begin(); it != v->end(); ++it) {
      if (it.key() != field.name) continue;
      if (++seen > 1) return call.invalid(key, std::string("duplicate field `") + field.name + "`");
      if (!it.value().is_string()) return call.invalid(key, std::string("field `") + field.name + "` must be a string");
      *field.target = it.value().get<std::string>();
    }
    if (seen == 0) return call.invalid(key, std::string("missing field `") + field.name + "`");
  }
  return config;
}

}  // namespace rilo::native_sign_in
