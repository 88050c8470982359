#include "core_v2/keyring.hpp"

#include <libsecret/secret.h>

#include <mutex>

namespace core_v2::keyring {
namespace {

// Matches items by their two attributes whatever schema wrote them, so an item
// written with secret-tool under the same attributes is found as well.
const SecretSchema kSchema = {
    "ch.pellmora.mail.VaultMasterKey",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

std::string take_error(GError* e, const char* what) {
  std::string out = what;
  if (e != nullptr) {
    out += ": ";
    out += e->message ? e->message : "";
    g_error_free(e);
  }
  return out;
}

struct GObjectUnref {
  void operator()(gpointer p) const noexcept {
    if (p != nullptr) g_object_unref(p);
  }
};

// One cancellable per object; cancel() may come from another thread at any time.
class Cancel {
 public:
  Cancel() : c_(g_cancellable_new()) {}
  ~Cancel() { g_object_unref(c_); }
  Cancel(const Cancel&) = delete;
  Cancel& operator=(const Cancel&) = delete;
  GCancellable* get() const noexcept { return c_; }
  void cancel() noexcept { g_cancellable_cancel(c_); }

 private:
  GCancellable* c_;
};

class SecretServiceItem final : public KeyringItem {
 public:
  SecretServiceItem(SecretService* service, std::string svc, std::string account)
      : service_(service), svc_(std::move(svc)), account_(std::move(account)) {}

  KeyringRead read() override {
    KeyringRead out;
    GHashTable* attrs = attributes();
    GError* error = nullptr;
    // No SECRET_SEARCH_UNLOCK: unlocking may show a prompt; a locked item is a failure.
    GList* items = secret_service_search_sync(service_.get(), &kSchema, attrs, SECRET_SEARCH_LOAD_SECRETS,
                                              cancel_.get(), &error);
    g_hash_table_unref(attrs);
    if (error != nullptr) {
      out.error = take_error(error, "lecture du trousseau impossible");
      return out;
    }
    if (items == nullptr) {
      out.status = ReadStatus::NoSuchItem;
      return out;
    }
    auto* item = static_cast<SecretItem*>(items->data);
    if (secret_item_get_locked(item)) {
      out.error = "element du trousseau verrouille";
    } else if (SecretValue* value = secret_item_get_secret(item)) {
      gsize len = 0;
      const gchar* bytes = secret_value_get(value, &len);
      const gchar* text = secret_value_get_text(value);  // null when not text/plain UTF-8
      if (text != nullptr && bytes != nullptr) {
        out.text = util::SecretString(std::string_view(bytes, len));
        out.status = ReadStatus::Text;
      } else {
        out.error = "donnees de l'element du trousseau non textuelles";
      }
      secret_value_unref(value);  // libsecret wipes its copy
    } else {
      out.error = "secret de l'element du trousseau non disponible";
    }
    g_list_free_full(items, g_object_unref);
    return out;
  }

  util::Result<void, std::string> store(const util::SecretString& text) override {
    // Only into a default collection that exists and is unlocked: creating or
    // unlocking one would show a prompt, and a prompt counts as "cannot be used".
    GError* error = nullptr;
    SecretCollection* coll = secret_collection_for_alias_sync(service_.get(), SECRET_COLLECTION_DEFAULT,
                                                              SECRET_COLLECTION_NONE, cancel_.get(), &error);
    if (error != nullptr) {
      if (coll != nullptr) g_object_unref(coll);
      return util::err(take_error(error, "trousseau par defaut inaccessible"));
    }
    if (coll == nullptr) return util::err(std::string("aucun trousseau par defaut"));
    std::unique_ptr<SecretCollection, GObjectUnref> collection(coll);
    if (secret_collection_get_locked(coll)) return util::err(std::string("trousseau par defaut verrouille"));

    // secret_value_new copies into libsecret's own wiped memory.
    SecretValue* value = secret_value_new(text.expose().data(), static_cast<gssize>(text.size()), "text/plain");
    GHashTable* attrs = attributes();
    std::string label = "Cle maitresse du coffre " + svc_;
    SecretItem* item = secret_item_create_sync(coll, &kSchema, attrs, label.c_str(), value,
                                               SECRET_ITEM_CREATE_REPLACE, cancel_.get(), &error);
    g_hash_table_unref(attrs);
    secret_value_unref(value);
    if (item == nullptr) return util::err(take_error(error, "ecriture dans le trousseau impossible"));
    g_object_unref(item);
    if (error != nullptr) g_error_free(error);
    return util::ok_void;
  }

  void cancel() noexcept override { cancel_.cancel(); }

 private:
  GHashTable* attributes() const {
    GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attrs, const_cast<char*>("service"), const_cast<char*>(svc_.c_str()));
    g_hash_table_insert(attrs, const_cast<char*>("account"), const_cast<char*>(account_.c_str()));
    return attrs;
  }

  std::unique_ptr<SecretService, GObjectUnref> service_;
  std::string svc_;
  std::string account_;
  Cancel cancel_;
};

class SecretServiceKeyring final : public Keyring {
 public:
  util::Result<std::shared_ptr<KeyringItem>, std::string> open_item(std::string_view service,
                                                                   std::string_view account) override {
    GError* error = nullptr;
    // A private proxy (not the process-wide one), with an encryption session:
    // fails when there is no session bus or nothing provides the Secret Service.
    SecretService* svc = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION,
                                                  cancel_.get(), &error);
    if (svc == nullptr) return util::err(take_error(error, "service de secrets indisponible"));
    if (error != nullptr) g_error_free(error);
    return std::shared_ptr<KeyringItem>(
        std::make_shared<SecretServiceItem>(svc, std::string(service), std::string(account)));
  }

  void cancel_open() noexcept override { cancel_.cancel(); }

 private:
  Cancel cancel_;
};

}  // namespace

std::shared_ptr<Keyring> make_secret_service_keyring() { return std::make_shared<SecretServiceKeyring>(); }

}  // namespace core_v2::keyring
