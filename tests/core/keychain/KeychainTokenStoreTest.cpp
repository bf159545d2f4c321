// Runs against a real Secret Service: ctest starts this executable through
// scripts/with-keyring.sh (a private D-Bus session with its own unlocked gnome-keyring).
// KeychainUnavailable runs as a separate ctest entry whose session bus does not exist.
#include "core/store/KeychainTokenStore.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/store/KeychainError.h"

namespace spendlark {
namespace {

// The items as any Secret Service client sees them, whatever schema wrote them.
const SecretSchema* anySchema() {
    // Built once, on the first call, and kept for the life of the program, so callers can hand
    // libsecret the pointer without owning anything. The entries after the two filled in stay
    // zeroed, and the first one without a name ends the attribute list.
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "org.freedesktop.Secret.Generic";
        s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &schema;
}

// The attributes of every item of that account, one map per item, read straight from the
// Secret Service over D-Bus. libsecret also records the writer's schema name
// ("xdg:schema"); lookups ignore it, so it is left out here.
std::vector<std::map<std::string, std::string>> itemsOf(const std::string& accountID) {
    // GLib sets the error only when it returns null, so the error is read and freed on that branch
    // alone. The connection is a shared one of which this call takes a reference, hence the unref
    // on each later way out.
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    EXPECT_NE(bus, nullptr) << (error ? error->message : "");
    if (bus == nullptr) {
        g_error_free(error);
        return {};
    }
    // Both attributes must match for an item to be found. The call takes over the arguments built
    // from this builder, so neither is freed here.
    GVariantBuilder query;
    g_variant_builder_init(&query, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&query, "{ss}", "service", "Spendlark");
    g_variant_builder_add(&query, "{ss}", "account", accountID.c_str());
    // The reply type is part of the check: a reply of another shape comes back as null with an
    // error set, so the unpacking below can rely on two arrays of object paths. A timeout of -1
    // means the D-Bus default.
    GVariant* found = g_dbus_connection_call_sync(
        bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
        "org.freedesktop.Secret.Service", "SearchItems", g_variant_new("(a{ss})", &query),
        G_VARIANT_TYPE("(aoao)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    EXPECT_NE(found, nullptr) << (error ? error->message : "");
    std::vector<std::map<std::string, std::string>> out;
    if (found == nullptr) {
        g_error_free(error);
        g_object_unref(bus);
        return out;
    }
    GVariantIter* unlocked = nullptr;
    GVariantIter* locked = nullptr;
    // The reply lists unlocked matches first and locked ones second. Each iterator is allocated
    // here and must be freed by the caller.
    g_variant_get(found, "(aoao)", &unlocked, &locked);
    const char* path = nullptr;
    // The & in the format borrows the path from the reply instead of copying it, so found has to
    // stay referenced until the loop is over.
    while (g_variant_iter_next(unlocked, "&o", &path)) {
        // No error is asked for here. An item whose attributes cannot be read still adds an empty
        // map below, so the number of maps stays the number of unlocked items and a comparison of
        // contents fails visibly.
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.secrets", path, "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", "org.freedesktop.Secret.Item", "Attributes"),
            G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        std::map<std::string, std::string> attributes;
        if (reply != nullptr) {
            GVariant* boxed = nullptr;
            // Unboxing yields a new reference to the attribute dictionary. Keys and values are
            // borrowed from it, and the map copies them before boxed is released.
            g_variant_get(reply, "(v)", &boxed);
            GVariantIter entries;
            g_variant_iter_init(&entries, boxed);
            const char* key = nullptr;
            const char* value = nullptr;
            while (g_variant_iter_next(&entries, "{&s&s}", &key, &value)) {
                attributes[key] = value;
            }
            g_variant_unref(boxed);
            g_variant_unref(reply);
        }
        attributes.erase("xdg:schema");
        out.push_back(std::move(attributes));
    }
    // Locked items are not read above, so without this check a locked keyring would look like an
    // account with no items. The count covers the whole array, however far the iterator has moved.
    EXPECT_EQ(g_variant_iter_n_children(locked), 0u) << "the test keyring is unlocked";
    g_variant_iter_free(unlocked);
    g_variant_iter_free(locked);
    g_variant_unref(found);
    g_object_unref(bus);
    return out;
}

// Writes an item's data byte for byte, as another program could.
void storeRawItem(const std::string& accountID, const std::string& bytes) {
    // The length is passed explicitly, so bytes that are not valid text, or a NUL among them,
    // reach the item unchanged.
    SecretValue* value = secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()),
                                          "application/octet-stream");
    GError* error = nullptr;
    // The attributes follow as name and value pairs, and the final nullptr ends them. They are the
    // same two that itemsOf searches for, which makes the raw item belong to the account.
    secret_password_store_binary_sync(anySchema(), SECRET_COLLECTION_DEFAULT, "raw", value, nullptr,
                                      &error, "service", "Spendlark", "account", accountID.c_str(),
                                      nullptr);
    // Released before the assertion, because a failed ASSERT returns from the function at once.
    secret_value_unref(value);
    ASSERT_EQ(error, nullptr) << error->message;
}

// Locks the test keyring's default collection, as a screen lock would, for its lifetime.
// The standard Unlock call needs a prompt, which has no display here, so the keyring is
// unlocked again with its password through gnome-keyring's own interface.
class LockedKeyring {
public:
    // Failures are recorded with ADD_FAILURE, since the fatal assertions return from the function
    // and cannot be used in a constructor. If the connection fails, bus_ stays null and the
    // destructor has nothing to undo.
    LockedKeyring() {
        GError* error = nullptr;
        bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (bus_ == nullptr) {
            ADD_FAILURE() << error->message;
            g_error_free(error);
            return;
        }
        // Lock and unlock need the collection's own object path, so the alias is resolved first.
        // If that fails, collection_ stays empty and the destructor only drops the connection.
        GVariant* alias = call(bus_, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                               "ReadAlias", g_variant_new("(s)", "default"), "(o)");
        if (alias == nullptr) {
            return;
        }
        const char* path = nullptr;
        g_variant_get(alias, "(&o)", &path);
        // The path is borrowed from the reply, so it is copied into the member before the reply is
        // released.
        collection_ = path;
        g_variant_unref(alias);
        // The ^ao format reads a C array of paths up to its null entry.
        const char* objects[] = {collection_.c_str(), nullptr};
        if (GVariant* locked =
                call(bus_, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
                     g_variant_new("(^ao)", objects), "(aoo)")) {
            g_variant_unref(locked);
        }
    }

    // Runs at the end of the scope even when an exception leaves it, so the keyring does not stay
    // locked for later tests. It opens a session, wraps the password as a secret of that session
    // and passes both to the unlock call. A step that fails records a test failure and the
    // connection is still released.
    ~LockedKeyring() {
        if (bus_ == nullptr) {
            return;
        }
        const char* password = std::getenv("SPENDLARK_TEST_KEYRING_PASSWORD");
        GVariant* opened = nullptr;
        if (password == nullptr) {
            ADD_FAILURE() << "SPENDLARK_TEST_KEYRING_PASSWORD is not set; run through "
                             "scripts/with-keyring.sh";
        } else if (!collection_.empty()) {
            // A plain session carries secrets unencrypted, which is why the password can be sent
            // as its raw bytes below.
            opened = call(bus_, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                          "OpenSession", g_variant_new("(sv)", "plain", g_variant_new_string("")),
                          "(vo)");
        }
        if (opened != nullptr) {
            const char* session = nullptr;
            GVariant* output = nullptr;
            // The session path is borrowed from opened, so that reply must live until the secret
            // has been built. The output is a reference of its own and is released even though its
            // content is not used.
            g_variant_get(opened, "(v&o)", &output, &session);
            // A Secret Service secret is a tuple of session, parameters, value and content type.
            // The value's length comes from strlen, so the terminating NUL is not sent as part of
            // the password.
            GVariant* secret = g_variant_new(
                "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
                g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password, std::strlen(password), 1),
                "text/plain");
            // The @ in the format puts the finished tuple into the arguments as it is. That takes
            // over its floating reference, so secret needs no unref of its own.
            if (GVariant* unlocked =
                    call(bus_, "/org/freedesktop/secrets",
                         "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                         "UnlockWithMasterPassword",
                         g_variant_new("(o@(oayays))", collection_.c_str(), secret), "()")) {
                g_variant_unref(unlocked);
            }
            g_variant_unref(output);
            g_variant_unref(opened);
        }
        g_object_unref(bus_);
    }

private:
    // Sends one blocking call and returns a reply the caller must unref, or null once the failure
    // has been recorded under the method's name. The call takes over floating arguments, so
    // callers can build them in place. A reply that does not match replyType counts as a failure
    // too.
    static GVariant* call(GDBusConnection* bus, const char* path, const char* interface,
                          const char* method, GVariant* arguments, const char* replyType) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.secrets", path, interface, method, arguments,
            G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        if (reply == nullptr) {
            ADD_FAILURE() << method << ": " << error->message;
            g_error_free(error);
        }
        return reply;
    }

    // The two members record how far the constructor got: a null bus_ means no connection, an
    // empty collection_ means nothing was locked.
    GDBusConnection* bus_ = nullptr;
    std::string collection_;
};

// GoogleTest builds a new fixture for each test, so used_ holds only the ids of the running test.
class KeychainTokenStoreTest : public ::testing::Test {
protected:
    // Ids unique to the test, so a failed test cannot leak items into another.
    std::string account(const std::string& suffix) {
        // In StoredAccountsAreListedOnce the suffix a gives the id StoredAccountsAreListedOnce-a.
        std::string id = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        id += "-" + suffix;
        // Noted before the test can save anything, so cleanup covers the id wherever the test
        // stops.
        used_.push_back(id);
        return id;
    }
    // Also runs after a failed assertion. Ids that were not saved, or are already removed, may be
    // in the list because removing a missing item is no error. The keyring must be unlocked by
    // now, or remove would throw.
    void TearDown() override {
        for (const auto& id : used_) {
            store_.remove(id);
        }
    }

    KeychainTokenStore store_;
    std::vector<std::string> used_;
};

TEST_F(KeychainTokenStoreTest, SaveReplacesTheOneItemOfTheAccount) {
    const auto id = account("a");
    store_.save("first-token", id);
    store_.save("second-token", id);

    // Loading shows which token wins but could not show a leftover second item. The look through
    // itemsOf covers that.
    EXPECT_EQ(store_.load(id), "second-token");
    const std::map<std::string, std::string> attributes = {{"service", "Spendlark"},
                                                           {"account", id}};
    // Comparing whole maps fixes the attribute names as well as the number of items: an extra
    // attribute on the saved item would fail here.
    EXPECT_EQ(itemsOf(id), std::vector{attributes}) << "one item, identified by exactly these";
}

// Items another program wrote for the account (secret-tool, or a build with another
// schema name) are the account's items: save leaves exactly one, holding the new token.
TEST_F(KeychainTokenStoreTest, SaveReplacesItemsWrittenByOthers) {
    // No flags are set and the schema name is recorded with the item. Two writers with different
    // names therefore create two items for the same account instead of replacing each other's.
    const auto storeForeign = [](const char* schemaName, const std::string& id, const char* token) {
        SecretSchema schema{};
        schema.name = schemaName;
        schema.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        schema.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        GError* error = nullptr;
        secret_password_store_sync(&schema, SECRET_COLLECTION_DEFAULT, "foreign", token, nullptr,
                                   &error, "service", "Spendlark", "account", id.c_str(), nullptr);
        // A fatal assertion returns only from the lambda, so the loop that calls it goes on. The
        // lambda must return void for this to compile.
        ASSERT_EQ(error, nullptr) << error->message;
    };
    struct Case {
        const char* name;
        std::vector<const char*> writers;
    };
    const std::vector<Case> cases = {
        {"secret-tool", {"org.freedesktop.Secret.Generic"}},
        {"another schema", {"org.example.Other"}},
        {"several", {"org.freedesktop.Secret.Generic", "org.example.Other"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto id = account(c.name);
        for (const char* writer : c.writers) {
            storeForeign(writer, id, "old-token");
        }
        // Makes sure the starting point is real: for the last case two items must exist, or ending
        // up with one would prove nothing about save.
        ASSERT_EQ(itemsOf(id).size(), c.writers.size());
        store_.save("new-token", id);
        EXPECT_EQ(store_.load(id), "new-token");
        EXPECT_EQ(itemsOf(id).size(), 1u);
    }
}

TEST_F(KeychainTokenStoreTest, TokensRoundTripByteForByte) {
    // Covers plain ASCII, escaped multi-byte UTF-8, a token of 4096 bytes and the empty token. The
    // empty one must come back as an empty string, which differs from the nullopt of a missing
    // item.
    const std::vector<std::string> tokens = {
        "Yx7_QpR2-abcdefghijklmnopqrstuvwxyz0123",
        "t\xc3\xb8ken \xd0\xba\xd0\xbb\xd1\x8e\xd1\x87 \xf0\x9f\x94\x91",
        std::string(4096, 'k'),
        "",
    };
    // One id serves all rounds, so each save also replaces a token of another length, the last one
    // 4096 bytes with none.
    const auto id = account("a");
    for (const auto& token : tokens) {
        SCOPED_TRACE(token.substr(0, 40));
        store_.save(token, id);
        EXPECT_EQ(store_.load(id), token);
    }
}

TEST_F(KeychainTokenStoreTest, AccountsNeverOverwriteEachOther) {
    const auto a = account("a");
    const auto b = account("b");
    store_.save("token-a", a);
    store_.save("token-b", b);
    EXPECT_EQ(store_.load(a), "token-a");
    EXPECT_EQ(store_.load(b), "token-b");

    // The two items differ only in their account attribute. A removal that matched on the service
    // alone would take the token of b as well.
    store_.remove(a);
    EXPECT_EQ(store_.load(a), std::nullopt);
    EXPECT_EQ(store_.load(b), "token-b");
}

// Every account with a token is listed once, and a removed one no longer.
TEST_F(KeychainTokenStoreTest, StoredAccountsAreListedOnce) {
    const auto a = account("a");
    const auto b = account("b");
    store_.save("token-a", a);
    store_.save("token-a2", a);
    store_.save("token-b", b);
    // Returns -1 when the store gives no list at all, so a failed listing cannot pass for the
    // expected 0 after the removal. Only the test's own ids are counted, because the list covers
    // the whole keyring.
    const auto contains = [&](const std::string& id) {
        const auto ids = store_.storedAccountIDs();
        return ids ? std::count(ids->begin(), ids->end(), id) : -1;
    };
    EXPECT_EQ(contains(a), 1);
    EXPECT_EQ(contains(b), 1);
    store_.remove(a);
    EXPECT_EQ(contains(a), 0);
    EXPECT_EQ(contains(b), 1);
}

TEST_F(KeychainTokenStoreTest, MissingItemsAreNoErrors) {
    const auto id = account("never-saved");
    EXPECT_EQ(store_.load(id), std::nullopt);
    // Removing twice shows that the call can be repeated, which TearDown relies on for ids a test
    // has removed itself.
    EXPECT_NO_THROW(store_.remove(id));
    EXPECT_NO_THROW(store_.remove(id));

    store_.save("token", id);
    store_.remove(id);
    EXPECT_EQ(store_.load(id), std::nullopt);
    // Asks the service itself, so an item that load merely failed to find would still show up.
    EXPECT_TRUE(itemsOf(id).empty());
}

TEST_F(KeychainTokenStoreTest, ItemThatIsNotUtf8FailsWithStatusZero) {
    const auto id = account("a");
    // Written past the store, since save refuses such a token. The byte 0xff cannot occur in
    // UTF-8, yet the attributes are right, so load finds the item and fails on its content.
    storeRawItem(id, "\xff\xfe token");
    try {
        store_.load(id);
        ADD_FAILURE() << "expected KeychainError";
    } catch (const KeychainError& error) {
        EXPECT_EQ(error.status(), 0);
    }
}

TEST_F(KeychainTokenStoreTest, IdsAndTokensThatAreNotTextAreRefused) {
    const auto id = account("a");
    // This token is the witness: after each refused save it must still load unchanged.
    store_.save("kept", id);
    struct Case {
        const char* name;
        std::string token;
        std::string accountID;
    };
    // The explicit length of 2 keeps the NUL and the x after it; as a plain C string the suffix
    // would be empty.
    const std::vector<Case> cases = {
        // Cut at the NUL, this id would name the item above.
        {"id with NUL", "overwritten", id + std::string("\0x", 2)},
        {"id not UTF-8", "overwritten", id + "\xff"},
        {"token not UTF-8", "bad\xff", id},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            store_.save(c.token, c.accountID);
            ADD_FAILURE() << "expected KeychainError";
        } catch (const KeychainError& error) {
            // Codes are only unique within their domain, so both are compared.
            EXPECT_EQ(error.status(), G_IO_ERROR_INVALID_ARGUMENT);
            EXPECT_EQ(error.domain(), "g-io-error-quark");
        }
        // The last case has a valid id and only a bad token, so loading by its id has to succeed.
        // It is left to the check below.
        if (c.accountID != id) {
            EXPECT_THROW(store_.load(c.accountID), KeychainError);
        }
        EXPECT_EQ(store_.load(id), "kept");
    }
}

// A locked keyring whose unlock prompt cannot be shown (or is dismissed) is a failure of
// every operation: never "no token", and never a removal that leaves the token behind.
TEST_F(KeychainTokenStoreTest, LockedKeyringFailsEveryOperation) {
    const auto id = account("a");
    const auto other = account("never-saved");
    store_.save("token", id);
    {
        // Declared inside its own block so that the keyring is unlocked before the closing checks
        // and before TearDown, both of which need to reach the item.
        LockedKeyring locked;
        struct Case {
            const char* name;
            std::function<void()> operation;
        };
        // The operations are wrapped in functions so that one loop can hold each to the same
        // error. They use the account saved before locking, since an item has to exist for the
        // lock to matter.
        const std::vector<Case> cases = {
            {"save", [&] { store_.save("replacement", id); }},
            {"load", [&] { store_.load(id); }},
            {"remove", [&] { store_.remove(id); }},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            try {
                c.operation();
                ADD_FAILURE() << "expected KeychainError";
            } catch (const KeychainError& error) {
                EXPECT_EQ(error.status(), SECRET_ERROR_IS_LOCKED);
                EXPECT_EQ(error.domain(), "secret-error");
            }
        }
        // An account without an item needs no unlocking.
        EXPECT_EQ(store_.load(other), std::nullopt);
        EXPECT_NO_THROW(store_.remove(other));
    }
    // Shows that the failed calls had no effect: the token is neither replacement nor gone, and
    // save left no second item behind.
    EXPECT_EQ(store_.load(id), "token");
    EXPECT_EQ(itemsOf(id).size(), 1u);
}

// Needs no keyring, as the errors are built directly. Status 0 survives only with an empty domain.
// With a domain it becomes genericFailure, so a foreign error that happens to have code 0 cannot
// be taken for an item without a token.
TEST(KeychainErrorTest, StatusZeroIsKeptForAnItemWithoutAToken) {
    struct Case {
        std::int32_t status;
        std::string domain;
        std::int32_t expected;
        const char* words;  // what the text says first
    };
    // The wording depends on domain and code together: known pairs get their own sentence, while a
    // code without a domain, such as -25300, keeps its number under the general one.
    const std::vector<Case> cases = {
        {0, "", 0, "the keychain item does not hold a token"},
        {0, "g-dbus-error-quark", KeychainError::genericFailure, "the session bus failed"},
        {0, "g-io-error-quark", KeychainError::genericFailure, "the keychain operation failed"},
        {SECRET_ERROR_IS_LOCKED, "secret-error", SECRET_ERROR_IS_LOCKED, "the keyring is locked"},
        {G_DBUS_ERROR_SERVICE_UNKNOWN, "g-dbus-error-quark", G_DBUS_ERROR_SERVICE_UNKNOWN,
         "no Secret Service answered"},
        {G_IO_ERROR_NOT_FOUND, "g-io-error-quark", G_IO_ERROR_NOT_FOUND,
         "no session bus is reachable"},
        {-25300, "", -25300, "the keychain operation failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.domain);
        const KeychainError error(c.status, c.domain);
        EXPECT_EQ(error.status(), c.expected);
        EXPECT_EQ(error.domain(), c.domain);
        const std::string text = error.what();
        EXPECT_TRUE(text.starts_with(c.words)) << text;
        // The number in the text is the status after mapping, so the text and status() agree.
        EXPECT_NE(text.find(std::to_string(c.expected)), std::string::npos) << text;
    }
}

// Must match the address ctest sets for this entry character for character, or the test below is
// skipped.
constexpr const char* kMissingBus = "unix:path=/nonexistent/spendlark-test-bus";

// Without a Secret Service nothing is stored anywhere: every operation throws.
TEST(KeychainUnavailable, EveryOperationThrowsKeychainError) {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // Against a working bus, save would succeed and leave an item behind, so the test runs only
    // with the missing address. The null check comes first because a std::string cannot be built
    // from a null pointer.
    if (address == nullptr || std::string(address) != kMissingBus) {
        GTEST_SKIP() << "ctest runs this with DBUS_SESSION_BUS_ADDRESS=" << kMissingBus;
    }
    KeychainTokenStore store;
    const std::string id = "0123456789abcdef0123456789abcdef";
    try {
        store.save("token", id);
        ADD_FAILURE() << "save: expected KeychainError";
    } catch (const KeychainError& error) {
        // A status of 0 would claim that an item was found without a token, which is wrong when no
        // service was reached.
        EXPECT_NE(error.status(), 0);
        EXPECT_FALSE(error.domain().empty());
        EXPECT_TRUE(std::string(error.what()).starts_with("no session bus is reachable"))
            << error.what();
    }
    EXPECT_THROW(store.load(id), KeychainError);
    EXPECT_THROW(store.remove(id), KeychainError);
}

}  // namespace
}  // namespace spendlark
