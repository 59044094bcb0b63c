#include <fmt/format.h>
#include <libsecret/secret.h>

#include <memory>

#include "base/text.h"
#include "llm/keystore.h"

// The key store over the Secret Service (gnome-keyring, KWallet) through libsecret: one item
// per account in the default collection, attributes `service` and `account`, label
// "{account}.Tolm".
namespace tolm::llm {

namespace {

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct GObjectUnref {
  void operator()(gpointer o) const { g_object_unref(o); }
};
struct HashUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct ItemListFree {
  void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

const SecretSchema* schema() {
  // Items that another program stored with the same service and account are read as ours.
  static const SecretSchema s = {"software.tolm.app.ApiKey",
                                 SECRET_SCHEMA_DONT_MATCH_NAME,
                                 {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

std::string message_of(GError* e) {
  // Nothing on the bus provides the service, nor can start it: none is installed. The package
  // only recommends one, so the user is told which to install.
  if (e->domain == G_DBUS_ERROR && e->code == G_DBUS_ERROR_SERVICE_UNKNOWN)
    return std::string(kNoSecretService);
  if (e->domain == G_DBUS_ERROR) g_dbus_error_strip_remote_error(e);
  return e->message ? std::string(e->message) : std::string("unknown error");
}

// No Secret Service, no default collection, a locked collection or a dismissed prompt is
// "no access"; everything else is a failure of the store.
StoreError classify(GError* raw) {
  ErrorPtr e(raw);
  const bool no_access =
      (e->domain == SECRET_ERROR &&
       (e->code == SECRET_ERROR_IS_LOCKED || e->code == SECRET_ERROR_NO_SUCH_OBJECT)) ||
      (e->domain == G_IO_ERROR && e->code == G_IO_ERROR_CANCELLED) ||
      (e->domain == G_DBUS_ERROR &&
       (e->code == G_DBUS_ERROR_SERVICE_UNKNOWN || e->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
        e->code == G_DBUS_ERROR_NO_SERVER || e->code == G_DBUS_ERROR_DISCONNECTED ||
        e->code == G_DBUS_ERROR_UNKNOWN_METHOD || e->code == G_DBUS_ERROR_UNKNOWN_OBJECT));
  const std::string text = message_of(e.get());
  return no_access ? StoreError::no_access(text) : StoreError::platform(text);
}

std::expected<SecretService*, StoreError> service() {
  GError* err = nullptr;
  SecretService* s = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err);
  if (!s) {
    // Without a session bus or a service there is no store to reach at all.
    if (!err) return std::unexpected(StoreError::no_access("no Secret Service"));
    ErrorPtr e(err);
    return std::unexpected(StoreError::no_access(message_of(e.get())));
  }
  return s;
}

class SecretServiceBackend final : public KeyBackend {
 public:
  std::expected<std::string, StoreError> read(const std::string& account) override {
    auto svc = TRY(service());
    std::unique_ptr<SecretService, GObjectUnref> owner(svc);
    std::unique_ptr<GHashTable, HashUnref> attrs(
        secret_attributes_build(schema(), "service", std::string(kKeyService).c_str(), "account",
                                account.c_str(), nullptr));
    GError* err = nullptr;
    // A lookup on a locked item gives no secret and no error, so the lock is looked at here.
    std::unique_ptr<GList, ItemListFree> items(secret_service_search_sync(
        svc, schema(), attrs.get(),
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                       SECRET_SEARCH_LOAD_SECRETS),
        nullptr, &err));
    if (err) return std::unexpected(classify(err));
    if (!items) return std::unexpected(StoreError::no_entry());
    for (GList* l = items.get(); l; l = l->next) {
      auto* item = static_cast<SecretItem*>(l->data);
      if (secret_item_get_locked(item)) continue;
      std::unique_ptr<SecretValue, ValueUnref> value(secret_item_get_secret(item));
      if (!value) {
        if (!secret_item_load_secret_sync(item, nullptr, &err))
          return std::unexpected(classify(err));
        value.reset(secret_item_get_secret(item));
      }
      if (!value) return std::unexpected(StoreError::platform("the item has no secret"));
      gsize length = 0;
      const gchar* data = secret_value_get(value.get(), &length);
      std::string key(data ? data : "", data ? length : 0);
      if (!text::is_valid_utf8(key)) return std::unexpected(StoreError::bad_encoding());
      return key;
    }
    return std::unexpected(StoreError::no_access("the keyring is locked"));
  }

  std::expected<void, StoreError> write(const std::string& account,
                                        const std::string& key) override {
    const std::string label = fmt::format("{}.{}", account, kKeyService);
    // Stored with its length, so a key is kept whole whatever it holds.
    std::unique_ptr<SecretValue, ValueUnref> value(
        secret_value_new(key.data(), static_cast<gssize>(key.size()), "text/plain"));
    GError* err = nullptr;
    if (!secret_password_store_binary_sync(
            schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(), nullptr, &err,
            "service", std::string(kKeyService).c_str(), "account", account.c_str(), nullptr)) {
      if (!err) return std::unexpected(StoreError::platform("the key was not stored"));
      return std::unexpected(classify(err));
    }
    return {};
  }

  std::expected<void, StoreError> remove(const std::string& account) override {
    GError* err = nullptr;
    if (!secret_password_clear_sync(schema(), nullptr, &err, "service",
                                    std::string(kKeyService).c_str(), "account", account.c_str(),
                                    nullptr)) {
      if (err) return std::unexpected(classify(err));
      return std::unexpected(StoreError::no_entry());
    }
    return {};
  }
};

}  // namespace

std::shared_ptr<KeyBackend> secret_service_backend() {
  static const std::shared_ptr<KeyBackend> backend = std::make_shared<SecretServiceBackend>();
  return backend;
}

}  // namespace tolm::llm
