/*
 * Embeds the picker's page and script in the program at build time and answers requests for them
 * from memory. A request's URI is reduced to its path, which selects the script, the page or a
 * 404. Each answer is a new copy of the resource with its placeholder filled from the
 * configuration, sent with a content security policy built from the same settings.
 */
#include "main/picker.hpp"

#include <cstring>

// RILO_PICKER_RESOURCES is the absolute path of resources/picker, set by the
// build for this file only (which also rebuilds it when a resource changes).
#ifndef RILO_PICKER_RESOURCES
#error "RILO_PICKER_RESOURCES must name the picker resources folder"
#endif

// The bytes of the file lie between the two labels; the zero byte comes after the end label and so
// is not part of the content. `.previous` returns to the section in use before, without which
// whatever follows would be assembled into .rodata.
#define RILO_EMBED(symbol, file)                                                                                 \
  __asm__(".section .rodata\n.balign 16\n" #symbol ":\n.incbin \"" RILO_PICKER_RESOURCES "/" file "\"\n" #symbol \
          "_end:\n.byte 0\n.previous\n")

extern "C" {
// Declared as arrays so that each name stands for the label's address; a pointer declaration would
// read the file's first bytes as an address.
extern const char rilo_picker_page[], rilo_picker_page_end[];
extern const char rilo_picker_script[], rilo_picker_script_end[];
}

RILO_EMBED(rilo_picker_page, "google-drive-picker.html");
RILO_EMBED(rilo_picker_script, "google-drive-picker.js");

namespace rilo::main {
namespace {

// The search resumes behind the inserted value, so a value that contains the placeholder is not
// expanded again. The placeholder must not be empty, since an empty one matches everywhere and the
// loop would not end.
std::string replace_all(std::string text, std::string_view placeholder, const std::string& value) {
  for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size()))
    text.replace(at, placeholder.size(), value);
  return text;
}

// Works in one pass, so the ampersands it adds are not escaped again. Apostrophes stay as they
// are, so the result suits only an attribute in double quotes; the policy's 'none' comes through
// unchanged.
std::string html_attribute_escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string picker_page(const core::Config& config) {
  std::string page(rilo_picker_page, rilo_picker_page_end);
  return replace_all(std::move(page), "{{PICKER_POLICY}}",
                     html_attribute_escape(picker_content_security_policy(config, PickerPolicyForm::Page)));
}

// The host inserted here comes from the same setting that script-src uses, so the policy permits
// the script address.
std::string picker_script(const core::Config& config) {
  std::string script(rilo_picker_script, rilo_picker_script_end);
  return replace_all(std::move(script), "{{GOOGLE_API_SCRIPT_URL}}",
                     "https://" + config.setting("GOOGLE_API_SCRIPT_HOST") + "/js/api.js");
}

platform::SchemeResponse served(const core::Config& config, std::string content_type, const std::string& body) {
  platform::SchemeResponse response;
  response.status = 200;
  response.headers = {
      {"Content-Type", std::move(content_type)},
      {"X-Content-Type-Options", "nosniff"},
      {"Content-Security-Policy", picker_content_security_policy(config, PickerPolicyForm::Header)},
  };
  response.body.assign(body.begin(), body.end());
  return response;
}

}  // namespace

// Browsers enforce every policy a page receives, so a source must be allowed by both forms to
// load. base-uri and form-action are spelled out because they do not fall back to default-src.
std::string picker_content_security_policy(const core::Config& config, PickerPolicyForm form) {
  const std::string api_script = "https://" + config.setting("GOOGLE_API_SCRIPT_HOST");
  std::string script_src = form == PickerPolicyForm::Page ? "'self' " : "";
  script_src +=
      "rilo-picker: http://rilo-picker.localhost " + api_script + " https://" + config.setting("GOOGLE_STATIC_HOST");
  return "default-src 'none'; script-src " + script_src + "; style-src 'unsafe-inline' " + api_script +
         "; img-src data: blob: https://*." + config.setting("GOOGLE_MAIN_DOMAIN") + " https://*." +
         config.setting("GOOGLE_USER_CONTENT_DOMAIN") + "; connect-src https://" + config.setting("GOOGLE_APIS_HOST") +
         " " + api_script + "; frame-src https://" + config.setting("GOOGLE_DOCS_HOST") + " https://" +
         config.setting("GOOGLE_DRIVE_HOST") + " https://" + config.setting("GOOGLE_ACCOUNTS_HOST") +
         "; base-uri 'none'; form-action 'none'";
}

std::string_view uri_path(std::string_view uri) {
  std::size_t start = 0;
  if (auto scheme_end = uri.find("://"); scheme_end != std::string_view::npos) {
    start = uri.find('/', scheme_end + 3);
    auto query = uri.find_first_of("?#", scheme_end + 3);
    if (start == std::string_view::npos || (query != std::string_view::npos && query < start)) return "/";
  } else if (auto colon = uri.find(':'); colon != std::string_view::npos) {
    start = colon + 1;
  }
  std::string_view rest = uri.substr(start);
  rest = rest.substr(0, rest.find_first_of("?#"));
  return rest.empty() ? std::string_view("/") : rest;
}

// Paths are compared exactly, without percent-decoding, after any query has been dropped.
platform::SchemeResponse picker_response(const core::Config& config, std::string_view uri) {
  std::string_view path = uri_path(uri);
  if (path == kPickerScriptPath) return served(config, "text/javascript; charset=utf-8", picker_script(config));
  if (path == kPickerPagePath) return served(config, "text/html; charset=utf-8", picker_page(config));
  return platform::SchemeResponse{404, {}, {}};
}

}  // namespace rilo::main
