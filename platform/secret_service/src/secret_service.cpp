#include "platform/secret_service.h"

#include <libsecret/secret.h>
#include <optional>

namespace velmora::platform {
namespace {

using Status = CredentialVault::Status;

struct ObjectUnref {
  void operator()(gpointer object) const {
    if (object) g_object_unref(object);
  }
};
template <typename T>
using GRef = std::unique_ptr<T, ObjectUnref>;

struct ErrorFree {
  void operator()(GError* error) const {
    if (error) g_error_free(error);
  }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct HashUnref {
  void operator()(GHashTable* table) const {
    if (table) g_hash_table_unref(table);
  }
};
struct ItemListFree {
  void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};
using ItemList = std::unique_ptr<GList, ItemListFree>;

const SecretSchema* credentialSchema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = kCredentialSchema;
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0].name = kCredentialTargetAttribute;
    s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return s;
  }();
  return &schema;
}

std::unique_ptr<GHashTable, HashUnref> targetAttributes(const std::string& target) {
  GHashTable* table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  g_hash_table_insert(table, g_strdup(kCredentialTargetAttribute), g_strdup(target.c_str()));
  return std::unique_ptr<GHashTable, HashUnref>(table);
}

class SecretServiceVault : public CredentialVault {
 public:
  Read read(const std::string& target) override {
    auto collection = openCollection();
    if (!collection) return {};
    auto items = search(collection.get(), target);
    if (!items) return {};
    if (items->empty) return {Status::notFound, {}};
    SecretItem* item = items->list.get() ? SECRET_ITEM(items->list->data) : nullptr;
    if (!item || secret_item_get_locked(item)) return {};
    SecretValue* value = secret_item_get_secret(item);
    if (!value) {
      GError* raw = nullptr;
      bool loaded = secret_item_load_secret_sync(item, nullptr, &raw);
      ErrorPtr error(raw);
      if (!loaded) return {};
      value = secret_item_get_secret(item);
      if (!value) return {};
    }
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    Read result{Status::ok, std::string(bytes, length)};
    secret_value_unref(value);
    return result;
  }

  Status write(const std::string& target, const std::string& value) override {
    auto collection = openCollection();
    if (!collection) return Status::failed;
    auto attributes = targetAttributes(target);
    SecretValue* secret = secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
    GError* raw = nullptr;
    GRef<SecretItem> item(secret_item_create_sync(collection.get(), credentialSchema(), attributes.get(),
                                                  target.c_str(), secret, SECRET_ITEM_CREATE_REPLACE, nullptr, &raw));
    ErrorPtr error(raw);
    secret_value_unref(secret);
    return item && !error ? Status::ok : Status::failed;
  }

  Status remove(const std::string& target) override {
    auto collection = openCollection();
    if (!collection) return Status::failed;
    auto items = search(collection.get(), target);
    if (!items) return Status::failed;
    if (items->empty) return Status::notFound;
    for (GList* node = items->list.get(); node; node = node->next) {
      SecretItem* item = SECRET_ITEM(node->data);
      if (secret_item_get_locked(item)) return Status::failed;
      GError* raw = nullptr;
      bool deleted = secret_item_delete_sync(item, nullptr, &raw);
      ErrorPtr error(raw);
      if (!deleted) return Status::failed;
    }
    return Status::ok;
  }

 private:
  struct Found {
    ItemList list;
    bool empty = true;
  };

  // The default collection, unlocked; nothing when the service, the collection or the unlock
  // state says no. Never prompts.
  struct Opened {
    GRef<SecretService> service;  // the collection does not keep its service alive
    GRef<SecretCollection> collection;
    explicit operator bool() const { return collection != nullptr; }
    SecretCollection* get() const { return collection.get(); }
  };

  static Opened openCollection() {
    GError* raw = nullptr;
    GRef<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
    ErrorPtr busError(raw);
    if (!bus || busError) return {};
    // A session bus that goes away should fail the store's calls, not end the program.
    g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
    raw = nullptr;
    // A service object of its own (not the shared one), so a keyring that went away and came
    // back is found again.
    GRef<SecretService> service(
        secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, &raw));
    ErrorPtr error(raw);
    if (!service || error) return {};
    raw = nullptr;
    GRef<SecretCollection> collection(secret_collection_for_alias_sync(service.get(), SECRET_COLLECTION_DEFAULT,
                                                                       SECRET_COLLECTION_NONE, nullptr, &raw));
    error.reset(raw);
    if (!collection || error || secret_collection_get_locked(collection.get())) return {};
    return Opened{std::move(service), std::move(collection)};
  }

  // Every matching item, locked ones included (so a locked item is seen, not missed).
  static std::optional<Found> search(SecretCollection* collection, const std::string& target) {
    auto attributes = targetAttributes(target);
    GError* raw = nullptr;
    GList* list = secret_collection_search_sync(
        collection, credentialSchema(), attributes.get(),
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr, &raw);
    ErrorPtr error(raw);
    Found found{ItemList(list), list == nullptr};
    if (error) return std::nullopt;
    return found;
  }
};

}  // namespace

std::unique_ptr<CredentialVault> makeSecretServiceVault() { return std::make_unique<SecretServiceVault>(); }

}  // namespace velmora::platform
