#include "core/store/KeychainTokenStore.h"

#include <libsecret/secret.h>

#include <algorithm>
#include <memory>

#include "core/store/KeychainError.h"

namespace spendlark {

namespace {

constexpr const char* kService = "Spendlark";

// Items are matched by service and account alone; the schema name that libsecret also
// records on each item is ignored by lookups.
const SecretSchema* tokenSchema() {
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "app.spendlark.Token";
        s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &schema;
}

struct ValueUnref {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
// Secret values live in libsecret's non-swappable memory and are wiped when released.
using Value = std::unique_ptr<SecretValue, ValueUnref>;

struct ItemsFree {
    void operator()(GList* items) const { g_list_free_full(items, g_object_unref); }
};
using Items = std::unique_ptr<GList, ItemsFree>;

[[noreturn]] void fail(GError* error) {
    KeychainError keychainError(error->code, g_quark_to_string(error->domain));
    g_error_free(error);
    throw keychainError;
}

[[noreturn]] void failInvalidArgument() {
    throw KeychainError(G_IO_ERROR_INVALID_ARGUMENT, g_quark_to_string(G_IO_ERROR));
}

// D-Bus carries attributes as NUL-terminated UTF-8: an id with a NUL byte would silently
// name another account's item, so such ids are refused instead.
bool isText(const std::string& text) {
    return g_utf8_validate_len(text.data(), text.size(), nullptr);
}

const char* checkedAccountID(const std::string& accountID) {
    if (!isText(accountID)) {
        failInvalidArgument();
    }
    return accountID.c_str();
}

// The items of the account, or of every account when it is null.
Items search(const char* account, SecretSearchFlags flags) {
    GHashTable* attributes =
        account == nullptr ? secret_attributes_build(tokenSchema(), "service", kService, nullptr)
                           : secret_attributes_build(tokenSchema(), "service", kService, "account",
                                                     account, nullptr);
    if (attributes == nullptr) {
        failInvalidArgument();
    }
    GError* error = nullptr;
    Items items(
        secret_service_search_sync(nullptr, tokenSchema(), attributes, flags, nullptr, &error));
    g_hash_table_unref(attributes);
    if (error != nullptr) {
        fail(error);
    }
    return items;
}

// The account's items. The password calls would be shorter, but they report an item in a
// locked keyring (its unlock prompt dismissed or impossible) as no item: load would say
// "no token" and remove would leave the token behind, both without an error.
Items itemsOf(const char* account, SecretSearchFlags flags) {
    return search(account, static_cast<SecretSearchFlags>(flags | SECRET_SEARCH_UNLOCK));
}

// Some calls report failure without an error.
[[noreturn]] void failOrGeneric(GError* error) {
    if (error == nullptr) {
        throw KeychainError(KeychainError::genericFailure, g_quark_to_string(G_IO_ERROR));
    }
    fail(error);
}

[[noreturn]] void failLocked() {
    throw KeychainError(SECRET_ERROR_IS_LOCKED, g_quark_to_string(SECRET_ERROR));
}

}  // namespace

void KeychainTokenStore::save(const std::string& token, const std::string& accountID) {
    const char* account = checkedAccountID(accountID);
    if (!isText(token)) {
        failInvalidArgument();
    }
    // The value API keeps the exact bytes (the password API would stop at a NUL).
    Value value(secret_value_new(token.data(), static_cast<gssize>(token.size()), "text/plain"));
    GError* error = nullptr;

    // Load takes any item of the account, whatever schema or program wrote it, and the
    // store call below replaces only an item with exactly our attributes. So an existing
    // item gets the new token in place and any others go: one item remains.
    const Items items = itemsOf(account, SECRET_SEARCH_ALL);
    if (items) {
        for (GList* entry = items.get(); entry != nullptr; entry = entry->next) {
            if (secret_item_get_locked(static_cast<SecretItem*>(entry->data))) {
                failLocked();
            }
        }
        auto* kept = static_cast<SecretItem*>(items->data);
        if (!secret_item_set_secret_sync(kept, value.get(), nullptr, &error)) {
            failOrGeneric(error);
        }
        for (GList* entry = items->next; entry != nullptr; entry = entry->next) {
            if (!secret_item_delete_sync(static_cast<SecretItem*>(entry->data), nullptr, &error)) {
                failOrGeneric(error);
            }
        }
        return;
    }

    const std::string label = std::string("Spendlark API token for account ") + account;
    const gboolean stored = secret_password_store_binary_sync(
        tokenSchema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(), nullptr, &error,
        "service", kService, "account", account, nullptr);
    if (!stored) {
        failOrGeneric(error);
    }
}

std::optional<std::string> KeychainTokenStore::load(const std::string& accountID) {
    const Items items = itemsOf(checkedAccountID(accountID), SECRET_SEARCH_LOAD_SECRETS);
    if (!items) {
        return std::nullopt;
    }
    auto* item = static_cast<SecretItem*>(items->data);
    if (secret_item_get_locked(item)) {
        failLocked();
    }
    const Value value(secret_item_get_secret(item));
    gsize length = 0;
    const gchar* data = value ? secret_value_get(value.get(), &length) : nullptr;
    if (data == nullptr || !g_utf8_validate_len(data, length, nullptr)) {
        throw KeychainError(0);
    }
    return std::string(data, length);
}

void KeychainTokenStore::remove(const std::string& accountID) {
    const Items items = itemsOf(checkedAccountID(accountID), SECRET_SEARCH_ALL);
    // No item: nothing to remove, which is fine.
    for (GList* entry = items.get(); entry != nullptr; entry = entry->next) {
        auto* item = static_cast<SecretItem*>(entry->data);
        if (secret_item_get_locked(item)) {
            failLocked();
        }
        GError* error = nullptr;
        if (!secret_item_delete_sync(item, nullptr, &error)) {
            failOrGeneric(error);
        }
    }
}

std::optional<std::vector<std::string>> KeychainTokenStore::storedAccountIDs() {
    // Attributes can be read while the keyring is locked, so listing never prompts.
    const Items items = search(nullptr, SECRET_SEARCH_ALL);
    std::vector<std::string> ids;
    for (GList* entry = items.get(); entry != nullptr; entry = entry->next) {
        GHashTable* found = secret_item_get_attributes(static_cast<SecretItem*>(entry->data));
        if (found == nullptr) {
            continue;
        }
        if (const auto* account = static_cast<const char*>(g_hash_table_lookup(found, "account"))) {
            ids.emplace_back(account);
        }
        g_hash_table_unref(found);
    }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

}  // namespace spendlark
