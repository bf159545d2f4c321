/*
 * Stands in for the token store, login item, settings and network functions behind an AppModel,
 * recording what the model asks and answering from a script. ModelHarness holds the fakes through
 * shared pointers and passes the same ones to the model, so a test can seed them before make() and
 * inspect them afterwards. Refusals are set by flags or id sets on the fakes, and scripted errors
 * travel as exception pointers through the answer queues.
 */
#pragma once

// Fakes for the account, discovery, login-item and refresh tests: every service the model is
// given, scripted by the test and run on a ManualExecutor.

#include <deque>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <QTemporaryDir>

#include "Spendlark/model/AppModel.h"
#include "Spendlark/model/DefaultsStore.h"
#include "Spendlark/model/Tasks.h"
#include "Spendlark/platform/LoginItem.h"
#include "core/store/KeychainError.h"
#include "core/store/TokenStore.h"

namespace spendlark::test {

class FakeTokenStore final : public TokenStore {
public:
    // Tests may fill this directly, which leaves saves and writes untouched.
    std::map<std::string, std::string> tokens;
    // Ids whose save or removal throws, as a keyring that refuses would.
    std::set<std::string> failSave;
    std::set<std::string> failRemove;
    bool failLoads = false;
    // Counts attempts, so a refused save is included.
    int saves = 0;
    // "save <id>" and "remove <id>", in the order the keyring was asked.
    std::vector<std::string> writes;

    // The attempt is recorded before any refusal. With "a" in failSave, saving for "a" adds one to
    // saves and "save a" to writes, then throws and leaves an earlier token in place.
    void save(const std::string& token, const std::string& accountID) override {
        ++saves;
        writes.push_back("save " + accountID);
        if (failSave.contains(accountID)) {
            throw KeychainError(5, "secret-error");
        }
        tokens[accountID] = token;
    }
    // An unknown id gives no value, while a failing store throws, so the model can tell the two
    // apart. Loads are not recorded in writes.
    std::optional<std::string> load(const std::string& accountID) override {
        if (failLoads) {
            throw KeychainError(5, "secret-error");
        }
        auto it = tokens.find(accountID);
        return it == tokens.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    // Removing an id that has no token is recorded too, and otherwise changes nothing.
    void remove(const std::string& accountID) override {
        writes.push_back("remove " + accountID);
        if (failRemove.contains(accountID)) {
            throw KeychainError(5, "secret-error");
        }
        tokens.erase(accountID);
    }
    // Lists ids in sorted order, as the map keeps them. It ignores failLoads and returns a list
    // even when no token is stored.
    std::optional<std::vector<std::string>> storedAccountIDs() override {
        std::vector<std::string> ids;
        for (const auto& [id, _] : tokens) {
            ids.push_back(id);
        }
        return ids;
    }
};

class FakeLoginItem final : public LoginItem {
public:
    bool enabled = false;
    bool fail = false;
    // Counts registrations and removals together, refused ones included.
    int calls = 0;

    bool isEnabled() const override { return enabled; }
    // A refusal throws before enabled changes, so the state stays what it was before the call.
    void registerItem() override {
        ++calls;
        if (fail) {
            throw std::runtime_error("refused");
        }
        enabled = true;
    }
    void unregisterItem() override {
        ++calls;
        if (fail) {
            throw std::runtime_error("refused");
        }
        enabled = false;
    }
};

// Memory defaults that report a settings failure, as a file that could not be read does.
class ReportingDefaultsStore final : public DefaultsStore {
public:
    // The failure is only reported: reads and writes go on working in memory. Passing no value
    // gives a store without a failure.
    explicit ReportingDefaultsStore(std::optional<DefaultsFailure> failure)
        : failure_(std::move(failure)) {}
    std::optional<DefaultsValue> value(const std::string& key) const override {
        return memory_.value(key);
    }
    void set(const std::string& key, DefaultsValue value) override {
        memory_.set(key, std::move(value));
    }
    void remove(const std::string& key) override { memory_.remove(key); }
    std::vector<std::string> keys() const override { return memory_.keys(); }
    std::optional<DefaultsFailure> failureDetail() const override { return failure_; }

private:
    MemoryDefaultsStore memory_;
    std::optional<DefaultsFailure> failure_;
};

// One call the model made to its fetch or discovery function.
struct ServiceCall {
    // Filled for fetches; a discovery leaves only its token, in discoverTokens.
    AccountProfile account;
    std::string token;
    std::optional<Cycle> cycle;
};

// Answers of the fetch and discovery functions, taken in order; with none scripted the fetch
// answers a one-currency snapshot of the account and the discovery fails.
struct ScriptedServices {
    // Each entry is either a result or an exception to throw, which errorOf can make. An entry is
    // used once.
    std::deque<std::variant<BillingSnapshot, std::exception_ptr>> fetchAnswers;
    std::deque<std::variant<std::vector<AccountProfile>, std::exception_ptr>> discoverAnswers;
    std::vector<ServiceCall> fetches;
    std::vector<std::string> discoverTokens;
    // Times the model gave freed memory back to the system.
    int releases = 0;
};

inline const Instant kNow = Instant::fromUnix(1742464800);  // 2025-03-20 10:00 UTC

inline BillingSnapshot snapshotFor(const std::string& accountID,
                                   const std::string& currency = "EUR", int fixed = 5) {
    // Thirty days around the fixed clock, from five days before kNow to 25 after, so kNow lies
    // inside the cycle.
    const Cycle cycle{kNow - 5 * 86400, kNow + 25 * 86400};
    CurrencyTotals totals{currency, Decimal(fixed), Decimal(1), Decimal(7), true};
    return BillingSnapshot(accountID, {cycle}, {totals}, kNow, true, {}, {}, {}, kNow, false, cycle,
                           std::nullopt, false, std::nullopt, std::nullopt, std::nullopt,
                           std::nullopt, std::nullopt);
}

// A model over fakes; nothing runs until the test drives the executor.
struct ModelHarness {
    // Deleted together with the harness, so a model that uses the cache should not outlive it. The
    // "cache" path inside is only computed here, not created.
    QTemporaryDir folder;
    std::shared_ptr<MemoryDefaultsStore> defaults = std::make_shared<MemoryDefaultsStore>();
    std::shared_ptr<FakeTokenStore> tokens = std::make_shared<FakeTokenStore>();
    std::shared_ptr<ManualExecutor> executor = std::make_shared<ManualExecutor>();
    std::shared_ptr<FakeLoginItem> loginItem = std::make_shared<FakeLoginItem>();
    std::shared_ptr<ScriptedServices> services = std::make_shared<ScriptedServices>();
    std::filesystem::path cacheDirectory;

    ModelHarness() { cacheDirectory = folder.filePath("cache").toStdString(); }

    AppModelOptions options(std::optional<bool> designPreview = false) const {
        AppModelOptions o;
        o.designPreview = designPreview;
        // New on each call, unlike defaults, which every model from this harness shares. A second
        // model therefore sees what the first one stored, as after a restart.
        o.previewDefaults = std::make_shared<MemoryDefaultsStore>();
        o.defaults = defaults;
        o.tokenStore = tokens;
        o.cacheDirectory = cacheDirectory;
        o.seedSample = false;
        o.startLifecycle = false;
        // Time stands still unless a test replaces the clock in the options.
        o.clock = [] { return kNow; };
        o.executor = executor;
        o.loginItem = loginItem;
        o.requestNotificationAuthorization = [] {};
        // Reports delivery as successful at once, within the call itself.
        o.deliverNotice = [](const NotificationRequest&, std::function<void(bool)> done) {
            done(true);
        };
        // The functions below share ownership of the script, so they remain valid without
        // referring back to the harness.
        auto s = services;
        o.fetch = [s](const AccountProfile& account, const std::string& token,
                      const std::optional<Cycle>& cycle, std::stop_token) {
            // Recorded before an answer is chosen, so a fetch that goes on to throw is listed as
            // well. The stop token is ignored: a cancelled fetch still uses up its answer.
            s->fetches.push_back({account, token, cycle});
            if (s->fetchAnswers.empty()) {
                return snapshotFor(account.id);
            }
            // Taken off the queue before it is examined, so a scripted error is used up by the
            // throw and the next call gets the next answer.
            auto answer = std::move(s->fetchAnswers.front());
            s->fetchAnswers.pop_front();
            if (auto* error = std::get_if<std::exception_ptr>(&answer)) {
                std::rethrow_exception(*error);
            }
            return std::get<BillingSnapshot>(std::move(answer));
        };
        o.releaseFreedMemory = [s] { ++s->releases; };
        o.discover = [s](const std::string& token, std::stop_token) {
            s->discoverTokens.push_back(token);
            if (s->discoverAnswers.empty()) {
                throw std::runtime_error("nothing scripted");
            }
            auto answer = std::move(s->discoverAnswers.front());
            s->discoverAnswers.pop_front();
            if (auto* error = std::get_if<std::exception_ptr>(&answer)) {
                std::rethrow_exception(*error);
            }
            return std::get<std::vector<AccountProfile>>(std::move(answer));
        };
        return o;
    }

    std::unique_ptr<AppModel> make(std::optional<bool> designPreview = false) const {
        return std::make_unique<AppModel>(options(designPreview));
    }

    // Stores an account list as the model would, before the model is made.
    void storeAccounts(const std::vector<AccountProfile>& accounts) {
        // Ids and names go in without escaping, so they must contain no quotes or backslashes. A
        // sample account with id "a" and name "N" becomes
        // [{"id":"a","name":"N","source":"sample"}], and an empty list becomes [].
        std::string json = "[";
        for (const auto& a : accounts) {
            // Longer than the opening bracket means an entry is already there.
            if (json.size() > 1) {
                json += ',';
            }
            json += R"({"id":")" + a.id + R"(","name":")" + a.name + R"(","source":")" +
                    (a.source == AccountSource::sample ? "sample" : "cloudflare") + "\"}";
        }
        defaults->setData("accounts", json + "]");
    }
};

// Pads the number with 'a' to 32 characters: 7 gives 31 letters and "7", 12 gives 30 letters and
// "12". Use numbers from zero up, since a minus sign is not a hex digit.
inline std::string hexID(int n) {
    std::string digits = std::to_string(n);
    return std::string(32 - digits.size(), 'a') + digits;
}

// Keeps the type E, so a handler for that type catches the error when a scripted answer rethrows
// it.
template <class E>
std::exception_ptr errorOf(E error) {
    return std::make_exception_ptr(std::move(error));
}

// Keeps order and duplicates, so a comparison also checks how the accounts are arranged.
inline std::vector<std::string> idsOf(const std::vector<AccountProfile>& accounts) {
    std::vector<std::string> ids;
    for (const auto& a : accounts) {
        ids.push_back(a.id);
    }
    return ids;
}

}  // namespace spendlark::test
