#pragma once
// The macOS backend of the credential store: generic-password items in the
// user's default keychain. Not built on Linux; it lives beside this header
// as keychain_store_macos.mm (Objective-C++, Security framework) and is
// picked by platform_credential_store() (store_choice.cpp) on Apple builds.
//
// What it has to do, so that the rest of the program cannot tell it from the
// Secret Service backend:
//
//   addressing   kSecAttrService = service, kSecAttrAccount = account, in
//                the user domain's default keychain
//                (SecKeychainCopyDomainDefault, kSecPreferencesDomainUser).
//   get          SecKeychainFindGenericPassword; the data must be UTF-8
//                (PlatformFailure otherwise); free it with
//                SecKeychainItemFreeContent.
//   set          find the item; when found, SecKeychainItemModifyAttributesAndData
//                with the new data; otherwise SecKeychainAddGenericPassword.
//   remove       find, then SecKeychainItemDelete.
//
//   OSStatus                                   outcome
//   errSecItemNotFound (-25300)                NoEntry
//   errSecNoSuchKeychain (-25294),
//   errSecInvalidKeychain (-25295),
//   errSecReadOnly (-25292),
//   errSecNotAvailable (-25291)                NoStorageAccess
//   any other status                           PlatformFailure
//
// The detail text of a failure is SecCopyErrorMessageString's, never the
// secret. Like every backend it is called on task-pool workers only, since
// the system may show its own access prompt and block until the user
// answers.

#include <memory>

#include "account_storage/credential_store.hpp"

namespace rilo::account_storage {

#if defined(__APPLE__)
std::shared_ptr<CredentialStore> make_keychain_store();
#endif

}  // namespace rilo::account_storage
