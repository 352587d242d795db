/*
 * Stores credentials as Secret Service items through libsecret's blocking calls. Each public
 * operation takes the mutex, connects, builds the attribute table for (service, account) and
 * searches, then acts on the matches. Unlocked matches are used directly, while locked ones are
 * only noted and reported as NoStorageAccess. Library errors pass through one mapping, so callers
 * see the same three outcomes whichever step failed. An empty search result needs a further look
 * at the default collection before it may count as NoEntry.
 */
#include "account_storage/secret_service_store.hpp"

#include <libsecret/secret.h>

#include <memory>
#include <vector>

#include "common/glib_ptr.hpp"
#include "common/utf8.hpp"

namespace rilo::account_storage {
namespace {

// Searches and item creation share this schema, so what set writes carries the attributes that
// later calls look for. The entry with a null name ends the attribute list.
const SecretSchema* credential_schema() {
  // Matching ignores the schema name so that items made by other tools with
  // the same two attributes are found too; items made here carry the name.
  static const SecretSchema schema = {
      kSecretSchemaName,
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
  };
  return &schema;
}

using ValuePtr = GPtr<SecretValue, secret_value_unref>;

// Accepts null. When the error came over D-Bus, the remote error name is appended in brackets,
// giving "message [remote name]"; that name is an allocated copy and has to be freed here.
std::string describe(const GError* error) {
  if (!error) return "the Secret Service gave no reason";
  gchar* remote = g_dbus_error_get_remote_error(error);
  std::string text = error->message ? error->message : "";
  if (remote) {
    text += " [";
    text += remote;
    text += "]";
    g_free(remote);
  }
  return text;
}

// The service, its bus or its session are gone or cannot be reached.
bool unreachable(const GError* error) {
  // Codes are only meaningful within their domain, since the same number stands for different
  // errors in D-Bus and GIO, so the domain is tested first. Codes not listed, such as a D-Bus
  // access denial, make the caller report PlatformFailure.
  if (error->domain == G_DBUS_ERROR) {
    switch (error->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_TIMEOUT:
      case G_DBUS_ERROR_TIMED_OUT:
      case G_DBUS_ERROR_NO_NETWORK:
      case G_DBUS_ERROR_SPAWN_FAILED:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
        return true;
      default:
        return false;
    }
  }
  if (error->domain == G_IO_ERROR) {
    switch (error->code) {
      case G_IO_ERROR_CLOSED:
      case G_IO_ERROR_TIMED_OUT:
      case G_IO_ERROR_CONNECTION_REFUSED:
      case G_IO_ERROR_CONNECTION_CLOSED:
      case G_IO_ERROR_NOT_FOUND:
        return true;
      default:
        return false;
    }
  }
  return false;
}

// The null tests come before each use because unreachable dereferences its argument. A null error,
// or a libsecret error other than the two named, stays PlatformFailure.
std::unexpected<StoreError> failure_from(const GError* error) {
  StoreFailure kind = StoreFailure::PlatformFailure;
  if (error && error->domain == SECRET_ERROR) {
    if (error->code == SECRET_ERROR_IS_LOCKED) kind = StoreFailure::NoStorageAccess;
    if (error->code == SECRET_ERROR_NO_SUCH_OBJECT) kind = StoreFailure::NoEntry;
  } else if (error && unreachable(error)) {
    kind = StoreFailure::NoStorageAccess;
  }
  return store_error(kind, describe(error));
}

StoreResult<GObjectPtr<SecretService>> connect() {
  GErrorPtr error;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, error.out());
  // Whatever keeps us from the service (no bus, no service, no session) means
  // the store cannot be reached now.
  if (!service) return store_error(StoreFailure::NoStorageAccess, describe(error.get()));
  return GObjectPtr<SecretService>(service);
}

GHashTablePtr attributes_for(const std::string& service, const std::string& account) {
  // Keys and values are borrowed: the strings outlive the table's use.
  GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
  g_hash_table_insert(table, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
  return GHashTablePtr(table);
}

// The items matching (service, account), locked ones included; the secrets
// of unlocked ones are loaded. Never asks to unlock anything.
struct Matches {
  std::vector<GObjectPtr<SecretItem>> unlocked;
  bool any_locked = false;
};

// Only get needs load_secrets; set and remove work on the items themselves. SECRET_SEARCH_ALL asks
// for every match instead of just the first, which lets set and remove reach duplicates.
StoreResult<Matches> search(SecretService* service, GHashTable* attributes, bool load_secrets) {
  GErrorPtr error;
  int flags = SECRET_SEARCH_ALL | (load_secrets ? SECRET_SEARCH_LOAD_SECRETS : 0);
  GList* found = secret_service_search_sync(service, credential_schema(), attributes,
                                            static_cast<SecretSearchFlags>(flags), nullptr, error.out());
  // The error decides, not the list: a null GList is simply an empty one and means that nothing
  // matched.
  if (error) return failure_from(error.get());
  Matches matches;
  for (GList* l = found; l; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    if (secret_item_get_locked(item)) {
      matches.any_locked = true;
      g_object_unref(item);
    } else {
      // The reference that came with the list moves into the vector. Locked items drop theirs
      // above, so g_list_free below has only the list nodes left to release.
      matches.unlocked.emplace_back(item);
    }
  }
  g_list_free(found);
  return matches;
}

// The collection new items go to, or nullptr when the service has none.
StoreResult<GObjectPtr<SecretCollection>> default_collection(SecretService* service) {
  GErrorPtr error;
  SecretCollection* collection = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                                  SECRET_COLLECTION_NONE, nullptr, error.out());
  // A null collection without an error is a valid answer, and callers must test the pointer inside
  // the successful result.
  if (error) return failure_from(error.get());
  return GObjectPtr<SecretCollection>(collection);
}

// What "nothing matched" means: NoEntry, unless the default collection is
// locked, in which case its items may merely be hidden from us.
std::unexpected<StoreError> nothing_matched(SecretService* service) {
  // If the lookup itself fails, that failure is returned, since it is then unknown whether items
  // are hidden. A missing default collection hides nothing and gives NoEntry.
  auto collection = default_collection(service);
  if (!collection) return std::unexpected(collection.error());
  if (*collection && secret_collection_get_locked(collection->get()))
    return store_error(StoreFailure::NoStorageAccess, "the default collection is locked");
  return store_error(StoreFailure::NoEntry);
}

// Uses the secret the search already loaded and asks the service again only when there is none.
StoreResult<std::string> secret_text(SecretItem* item) {
  ValuePtr value(secret_item_get_secret(item));
  if (!value) {
    GErrorPtr error;
    if (!secret_item_load_secret_sync(item, nullptr, error.out())) return failure_from(error.get());
    value.reset(secret_item_get_secret(item));
    if (!value) return store_error(StoreFailure::PlatformFailure, "the service returned no secret");
  }
  gsize length = 0;
  const gchar* data = secret_value_get(value.get(), &length);
  if (!data || !valid_utf8(std::string_view(data, length)))
    return store_error(StoreFailure::PlatformFailure, "the stored secret is not UTF-8 text");
  // The explicit length keeps any zero bytes inside the text.
  return std::string(data, length);
}

}  // namespace

StoreResult<std::string> SecretServiceStore::get(std::string_view service_name, std::string_view account_name) {
  // Held for the whole operation, so calls on one store object run one after another, and no other
  // call on it comes between the search and the write in set.
  std::lock_guard lock(mutex_);
  auto service = connect();
  if (!service) return std::unexpected(service.error());
  // Named copies are needed because a string_view need not end in a zero byte, and the table keeps
  // pointers into these strings. They are declared before the table so that they outlive it.
  const std::string service_text(service_name), account_text(account_name);
  auto attributes = attributes_for(service_text, account_text);
  auto matches = search(service->get(), attributes.get(), true);
  if (!matches) return std::unexpected(matches.error());
  // A readable copy wins over locked ones; with several, the first one found is returned.
  if (!matches->unlocked.empty()) return secret_text(matches->unlocked.front().get());
  if (matches->any_locked) return store_error(StoreFailure::NoStorageAccess, "the item is locked");
  return nothing_matched(service->get());
}

StoreResult<void> SecretServiceStore::set(std::string_view service_name, std::string_view account_name,
                                          std::string_view secret) {
  std::lock_guard lock(mutex_);
  auto service = connect();
  if (!service) return std::unexpected(service.error());
  const std::string service_text(service_name), account_text(account_name);
  auto attributes = attributes_for(service_text, account_text);
  auto matches = search(service->get(), attributes.get(), false);
  if (!matches) return std::unexpected(matches.error());
  // The size is passed explicitly because the view need not be zero-terminated. The value holds
  // its own copy of the bytes and is reused for each matching item.
  ValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));

  if (!matches->unlocked.empty()) {
    // Replace the secret wherever the item is, so every copy reads the same.
    for (const auto& item : matches->unlocked) {
      GErrorPtr error;
      if (!secret_item_set_secret_sync(item.get(), value.get(), nullptr, error.out())) return failure_from(error.get());
    }
    return {};
  }
  // Creating an item here would leave a second one beside a secret that cannot be seen, so the
  // call stops.
  if (matches->any_locked) return store_error(StoreFailure::NoStorageAccess, "the item is locked");

  auto collection = default_collection(service->get());
  if (!collection) return std::unexpected(collection.error());
  if (!*collection) return store_error(StoreFailure::NoStorageAccess, "the Secret Service has no default collection");
  if (secret_collection_get_locked(collection->get()))
    return store_error(StoreFailure::NoStorageAccess, "the default collection is locked");

  // The label is for display in keyring tools; lookups go by the attributes. Service "a" and
  // account "b" give "a / b".
  const std::string label = service_text + " / " + account_text;
  GErrorPtr error;
  // The replace flag covers an item with the same attributes that appeared since the search: it is
  // overwritten instead of duplicated.
  SecretItem* created = secret_item_create_sync(collection->get(), credential_schema(), attributes.get(), label.c_str(),
                                                value.get(), SECRET_ITEM_CREATE_REPLACE, nullptr, error.out());
  if (!created) return failure_from(error.get());
  // Drops only the local reference; the stored item remains.
  g_object_unref(created);
  return {};
}

// Unlocked copies are deleted before locked ones are considered. With one of each, the unlocked
// copy goes and the result is still NoStorageAccess.
StoreResult<void> SecretServiceStore::remove(std::string_view service_name, std::string_view account_name) {
  std::lock_guard lock(mutex_);
  auto service = connect();
  if (!service) return std::unexpected(service.error());
  const std::string service_text(service_name), account_text(account_name);
  auto attributes = attributes_for(service_text, account_text);
  auto matches = search(service->get(), attributes.get(), false);
  if (!matches) return std::unexpected(matches.error());

  for (const auto& item : matches->unlocked) {
    GErrorPtr error;
    if (!secret_item_delete_sync(item.get(), nullptr, error.out())) {
      auto failure = failure_from(error.get());
      // Gone in the meantime: that copy is deleted as far as we care.
      if (failure.error().kind != StoreFailure::NoEntry) return failure;
    }
  }
  // A locked copy is still stored: the secret is not deleted.
  if (matches->any_locked) return store_error(StoreFailure::NoStorageAccess, "the item is locked");
  // Reached with every unlocked match deleted or already gone, so this is success even if another
  // program removed them first. NoEntry is considered only when the search found nothing.
  if (!matches->unlocked.empty()) return {};
  return nothing_matched(service->get());
}

}  // namespace rilo::account_storage
