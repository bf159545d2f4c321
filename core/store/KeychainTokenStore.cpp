#include "core/store/KeychainTokenStore.h"

#include <libsecret/secret.h>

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

}  // namespace

void KeychainTokenStore::save(const std::string& token, const std::string& accountID) {
    const char* account = checkedAccountID(accountID);
    if (!isText(token)) {
        failInvalidArgument();
    }
    const std::string label = std::string("Spendlark API token for account ") + account;
    // The value API keeps the exact bytes (the password API would stop at a NUL).
    Value value(secret_value_new(token.data(), static_cast<gssize>(token.size()), "text/plain"));
    GError* error = nullptr;
    // Replaces the item with the same attributes, so an account never has two.
    const gboolean stored = secret_password_store_binary_sync(
        tokenSchema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(), nullptr, &error,
        "service", kService, "account", account, nullptr);
    if (!stored) {
        if (error == nullptr) {
            throw KeychainError(G_IO_ERROR_FAILED, g_quark_to_string(G_IO_ERROR));
        }
        fail(error);
    }
}

std::optional<std::string> KeychainTokenStore::load(const std::string& accountID) {
    const char* account = checkedAccountID(accountID);
    GError* error = nullptr;
    Value value(secret_password_lookup_binary_sync(tokenSchema(), nullptr, &error, "service",
                                                   kService, "account", account, nullptr));
    if (error != nullptr) {
        fail(error);
    }
    if (!value) {
        return std::nullopt;
    }
    gsize length = 0;
    const gchar* data = secret_value_get(value.get(), &length);
    if (data == nullptr || !g_utf8_validate_len(data, length, nullptr)) {
        throw KeychainError(0);
    }
    return std::string(data, length);
}

void KeychainTokenStore::remove(const std::string& accountID) {
    const char* account = checkedAccountID(accountID);
    GError* error = nullptr;
    // False without an error means there was nothing to remove, which is fine.
    secret_password_clear_sync(tokenSchema(), nullptr, &error, "service", kService, "account",
                               account, nullptr);
    if (error != nullptr) {
        fail(error);
    }
}

}  // namespace spendlark
