# Build settings: every value that varies between builds of Rilo lives here,
# each with its role. The program reads them through rilo::Config; the
# headless driver can override any of them with --setting NAME=VALUE.
#
# A setting is fixed when the program is built: there is no settings file and
# the desktop program reads no environment for them.

set(RILO_SETTINGS_ROWS "")
macro(rilo_setting name value role)
  string(APPEND RILO_SETTINGS_ROWS "RILO_SETTING(\"${name}\", \"${value}\", \"${role}\")\n")
  set(RILO_${name} "${value}")
endmacro()

# Identity
rilo_setting(PRODUCT_NAME "Rilo" "product name shown to users")
rilo_setting(VERSION "${PROJECT_VERSION}" "semantic version of this build")
rilo_setting(PACKAGE_NAME "rilo-desktop" "package name")
rilo_setting(PACKAGE_DESCRIPTION "Rilo desktop application" "package description")
rilo_setting(PRODUCT_DOMAIN "rilo.example" "the product's own domain")
rilo_setting(PRODUCTION_IDENTIFIER "example.rilo.desktop" "application identifier of the production build; the qualification, reviewer and sandbox identifiers append .qualification, .kolvan-reviewer and .sandbox")

# Product API
rilo_setting(API_ORIGIN "https://api.rilo.example" "product API origin of the production build")
rilo_setting(QUALIFICATION_API_ORIGIN "https://qual-api.rilo.example" "product API origin of the qualification build")
rilo_setting(API_BASE_URL "" "API base address the web client is meant to use (origin, optionally with /v1); empty means the product API origin. The sign-in broker only talks to the origin pinned by the identifier, and only when this names it")

# Identity providers
rilo_setting(SIGN_IN_HOST "login.microsoftonline.com" "host of the OpenID Connect provider for native sign-in")
rilo_setting(GOOGLE_ACCOUNTS_HOST "accounts.google.com" "Google's account sign-in and consent host")
rilo_setting(GOOGLE_MAIN_DOMAIN "google.com" "Google's main domain (images from any subdomain are allowed)")
rilo_setting(GOOGLE_USER_CONTENT_DOMAIN "googleusercontent.com" "Google's user-content domain (images from any subdomain are allowed)")
rilo_setting(GOOGLE_API_SCRIPT_HOST "apis.google.com" "host of Google's API loader script (picker)")
rilo_setting(GOOGLE_STATIC_HOST "www.gstatic.com" "Google's static-content host (picker)")
rilo_setting(GOOGLE_APIS_HOST "www.googleapis.com" "Google's APIs host (picker)")
rilo_setting(GOOGLE_DOCS_HOST "docs.google.com" "Google's Docs host (picker frames)")
rilo_setting(GOOGLE_DRIVE_HOST "drive.google.com" "Google's Drive host (picker frames)")

# Outside integration service
rilo_setting(INTEGRATION_SITE_HOST "weave.example" "the outside integration service's site (frame source, trusted link)")
rilo_setting(INTEGRATION_ASSET_HOSTS "cdn.weave.example assets.weave.example" "the integration service's two asset hosts (image sources), space separated")

# Links that open without confirmation: exactly 20 host names, space separated.
rilo_setting(TRUSTED_LINK_HOSTS
  "rilo.example www.rilo.example api.rilo.example qual.rilo.example qual-api.rilo.example accounts.google.com login.microsoftonline.com billing.kolvan.example checkout.kolvan.example marketplace.kolvan.example account.docusign.com account-d.docusign.com appcenter.intuit.com weave.example app.hubspot.com www.dropbox.com www.twilio.com www.linkedin.com www.facebook.com www.instagram.com"
  "hosts whose https links open without asking")

# Updater
rilo_setting(UPDATER_ENDPOINT "https://releases.rilo.example/desktop/{{target}}/{{current_version}}" "update manifest endpoint")
rilo_setting(UPDATER_PUBKEY "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgM0YxQzlBMEQ1MkI3RThBNApSV1EvSEpvTlVyZm9wQUFCQWdNRUJRWUhDQWtLQ3d3TkRnOFFFUklURkJVV0Z4Z1pHaHNjSFI0Zgo=" "minisign public key (base64) that verifies update signatures")

# HTTPS
rilo_setting(EXTRA_CA_FILE "" "extra CA bundle trusted besides the system store; empty in shipped builds, set by tests")

file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/rilo/build_settings.inc CONTENT "${RILO_SETTINGS_ROWS}")
