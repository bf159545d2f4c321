/*
 * Checks how AppModel turns billing snapshots into budget notices, and how its budget form reads
 * and writes stored settings. A test puts accounts and budgets into an in-memory store, builds a
 * model on it, and hands that model a snapshot with chosen totals. Once the event loop has run,
 * the resulting notices land in a recording desk, which answers whether each was delivered. The
 * tests then compare the recorded identifiers and texts with the marks left in the store. Accounts
 * and cached snapshots must be in place before the model is built, because the list, the selection
 * and the form are taken up at construction.
 */
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QTemporaryDir>

#include "Spendlark/base/Localization.h"
#include "Spendlark/model/AppModel.h"
#include "Spendlark/model/DefaultsStore.h"
#include "Spendlark/model/Tasks.h"
#include "core/model/Json.h"
#include "core/sample/SampleBilling.h"
#include "core/store/SnapshotCache.h"
#include "support/app/InertServices.h"

namespace spendlark {
namespace {

using test::NoLoginItem;
using test::NoNotifier;
using test::NoTokens;

const Instant kNovember = Instant::fromUnix(1793491200);  // 2026-11-01 00:00:00 UTC
const Instant kDecember = Instant::fromUnix(1796083200);  // 2026-12-01 00:00:00 UTC
const Instant kJanuary = Instant::fromUnix(1798761600);   // 2027-01-01 00:00:00 UTC
// The two cycles touch but have different starts. Notice keys contain the start in seconds, so
// 1793491200 and 1796083200 keep the marks of the two cycles apart.
const Cycle kCycle{kNovember, kDecember};
const Cycle kNextCycle{kDecember, kJanuary};
const std::string kID = "0123456789abcdef0123456789abcdef";

// Amounts are given as text so that 79.99 and 80.00 reach the threshold checks as written, without
// a detour through a binary floating-point number.
Decimal dec(const char* text) {
    return Decimal::fromString(text);
}

// Complete figures whose current total is `total` (fixed 5 plus usage).
CurrencyTotals totals(const std::string& currency, const char* total,
                      std::optional<const char*> forecast = std::nullopt, bool complete = true) {
    // The usage part is the total less 5, so "79.99" gives 5 fixed and 74.99 usage. A total below
    // 5 would make the usage negative.
    return CurrencyTotals{currency, dec("5"), dec(total) - dec("5"),
                          forecast ? std::optional<Decimal>(dec(*forecast)) : std::nullopt,
                          complete};
}

// The `complete` here covers the whole snapshot and is separate from the flag of the same name
// inside each currency's totals; the tests switch them independently.
BillingSnapshot snapshot(const std::string& id, std::vector<CurrencyTotals> figures,
                         const Cycle& cycle = kCycle, bool complete = true) {
    // The snapshot is dated three days into its cycle, which for kCycle is the same instant as the
    // clock given to the model. The cycle is passed twice: in the list of cycles and again as the
    // snapshot's own.
    return BillingSnapshot(id, {cycle}, std::move(figures), cycle.start + 3 * 86400.0, complete, {},
                           {}, {}, std::nullopt, true, cycle, std::nullopt, false, std::nullopt,
                           std::nullopt, std::nullopt, std::nullopt, std::nullopt);
}

// Records every notice; answers at once unless the test holds the answers back.
struct NoticeDesk {
    std::vector<NotificationRequest> requests;
    // Answers not yet given, one for each request that arrived while `hold` was set, in order of
    // arrival.
    std::vector<std::function<void(bool)>> held;
    bool hold = false;
    bool answer = true;

    void deliver(const NotificationRequest& request, std::function<void(bool)> done) {
        requests.push_back(request);
        if (hold) {
            held.push_back(std::move(done));
        } else {
            // The answer is given inside the delivery call itself, so without `hold` a mark is
            // already stored when the fixture's evaluate returns.
            done(answer);
        }
    }
    // Answers the held deliveries, all with the same result. The list is moved out first, so a
    // callback that leads to a new delivery appends to an empty list and not to the one being
    // walked.
    void release(bool delivered) {
        auto pending = std::move(held);
        held.clear();
        for (auto& done : pending) {
            done(delivered);
        }
    }
    // Keeps delivery order and repeats, so comparing the result with a list checks the sequence
    // and also that nothing came twice.
    std::vector<std::string> identifiers() const {
        std::vector<std::string> ids;
        for (const auto& r : requests) {
            ids.push_back(r.identifier);
        }
        return ids;
    }
};

// The store, the executor, the cache folder and the desk belong to the fixture, and models are
// locals of the test body. A model's callbacks capture the fixture, so a model must not outlive
// it.
class Budgets : public ::testing::Test {
protected:
    // The expected notice texts are English unless a test switches the language. The override is
    // global, hence the reset afterwards, which keeps it from reaching other tests in the process.
    void SetUp() override { previewLanguageOverride = "en"; }
    void TearDown() override { previewLanguageOverride.reset(); }

    // Must run before makeModel, which builds the model on what the store then holds.
    void storeAccounts(const AccountList& accounts, const std::string& selected) {
        defaults->setData("accounts", json::encode(accounts));
        defaults->setText("selected", selected);
    }
    // The prefix names account and currency, such as "budget.<id>.USD", or "sample.budget.USD" for
    // the sample. With no amount given, the amount key stays absent, which is a different case
    // from an empty text.
    void storeBudget(const std::string& prefix, bool enabled, std::optional<std::string> amount) {
        defaults->setBool(prefix + ".enabled", enabled);
        if (amount) {
            defaults->setText(prefix + ".amount", *amount);
        }
    }

    // The model receives the store pointer as it is now, but reaches the desk through the fixture.
    // A test that replaces `defaults` therefore needs a new model, while resetting `desk` takes
    // effect on an existing one too.
    std::unique_ptr<AppModel> makeModel(bool seedSample = false, bool designPreview = false) {
        AppModelOptions options;
        options.designPreview = designPreview;
        options.defaults = defaults;
        // The preview settings share the one store, so a test can watch or prepare them through
        // `defaults` as well.
        options.previewDefaults = defaults;
        options.tokenStore = std::make_shared<NoTokens>();
        options.cacheDirectory = std::filesystem::path(cacheDir.path().toStdString());
        options.seedSample = seedSample;
        options.startLifecycle = false;
        options.clock = [] { return kNovember + 3 * 86400.0; };
        // Work given to this executor waits until someone runs it, and no test here does. A
        // refresh can thus be started and stay unfinished.
        options.executor = executor;
        options.notifier = std::make_shared<NoNotifier>();
        options.loginItem = std::make_shared<NoLoginItem>();
        options.requestNotificationAuthorization = [this] { ++authorizationRequests; };
        options.deliverNotice = [this](const NotificationRequest& request,
                                       std::function<void(bool)> done) {
            desk.deliver(request, std::move(done));
        };
        // A fetch that ran after all would throw instead of supplying figures, so every snapshot
        // judged here comes from the test.
        options.fetch = [](const AccountProfile&, const std::string&, const OptionalCycle&,
                           std::stop_token) -> BillingSnapshot {
            throw std::runtime_error("no fetch in these tests");
        };
        return std::make_unique<AppModel>(std::move(options));
    }

    // One account "Acme" with a USD budget of 100 switched on.
    std::unique_ptr<AppModel> makeAcme(const std::string& amount = "100") {
        storeAccounts({{kID, "Acme", AccountSource::cloudflare}}, kID);
        storeBudget("budget." + kID + ".USD", true, amount);
        return makeModel();
    }

    // Evaluates, then lets the deliveries that the evaluation started run.
    void evaluate(AppModel& model, const BillingSnapshot& s) {
        model.evaluateBudgetAlerts(s);
        QCoreApplication::processEvents();
    }

    // Rebuilds the key under which a notice is both identified and marked as delivered, always for
    // kID and USD. The cast gives whole seconds; std::to_string on a double would append six
    // decimals.
    static std::string noticeKey(const std::string& event, const Cycle& cycle = kCycle) {
        return "notice." + kID +
               ".USD:" + std::to_string(static_cast<long long>(cycle.start.unixSeconds())) + ":" +
               event;
    }

    std::shared_ptr<MemoryDefaultsStore> defaults = std::make_shared<MemoryDefaultsStore>();
    std::shared_ptr<ManualExecutor> executor = std::make_shared<ManualExecutor>();
    QTemporaryDir cacheDir;
    NoticeDesk desk;
    int authorizationRequests = 0;
};

// The steps share one model and one store, so each depends on the marks left by those before it.
// Against a budget of 100, 79.99 is silent and 80.00 announces, so the threshold itself counts. At
// 85 the 80% mark already exists and nothing comes.
TEST_F(Budgets, EachThresholdIsAnnouncedOncePerCycle) {
    auto model = makeAcme();
    struct Step {
        const char* total;
        std::optional<const char*> forecast;
        Cycle cycle;
        std::vector<std::string> announced;
    };
    const std::vector<Step> steps{
        {"79.99", std::nullopt, kCycle, {}},
        {"80.00", std::nullopt, kCycle, {noticeKey("80")}},
        {"85", std::nullopt, kCycle, {}},
        {"100.00", std::nullopt, kCycle, {noticeKey("100")}},
        {"120", "150", kCycle, {noticeKey("forecast")}},
        {"120", "150", kCycle, {}},
        // A new cycle has new keys: all three come again, in threshold order.
        {"120",
         "150",
         kNextCycle,
         {noticeKey("80", kNextCycle), noticeKey("100", kNextCycle),
          noticeKey("forecast", kNextCycle)}},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        const Step& step = steps[i];
        // Only the record of requests is emptied; the marks in the store stay, and they are what
        // silences a repeated step.
        desk.requests.clear();
        evaluate(*model, snapshot(kID, {totals("USD", step.total, step.forecast)}, step.cycle));
        EXPECT_EQ(desk.identifiers(), step.announced);
        for (const auto& key : step.announced) {
            EXPECT_EQ(defaults->boolean(key), true) << key;
        }
    }
    // Spells the key out once in full, so that a mistake in the helper cannot hide behind
    // comparisons that use the helper on both sides.
    EXPECT_EQ(noticeKey("80"), "notice." + kID + ".USD:1793491200:80");
}

TEST_F(Budgets, FirstEvaluationAboveBudgetAnnouncesAllThreeInOrder) {
    auto model = makeAcme();
    evaluate(*model, snapshot(kID, {totals("USD", "120", "150")}));
    ASSERT_EQ(desk.identifiers(),
              (std::vector<std::string>{noticeKey("80"), noticeKey("100"), noticeKey("forecast")}));
    EXPECT_EQ(desk.requests[0].title, "Cloudflare budget");
    EXPECT_EQ(desk.requests[0].body,
              "Acme: USD " + formattedAmount(dec("120"), "USD") + ", reached 80% of budget.");
    EXPECT_EQ(desk.requests[1].body,
              "Acme: USD " + formattedAmount(dec("120"), "USD") + ", reached 100% of budget.");
    // The forecast notice quotes the forecast amount, 150, where the other two quote the current
    // total of 120.
    EXPECT_EQ(desk.requests[2].body,
              "Acme: USD " + formattedAmount(dec("150"), "USD") + ", forecast exceeds budget.");
}

TEST_F(Budgets, OnlyPlainPositiveAmountsAreBudgets) {
    struct Case {
        const char* amount;
        bool notifies;
    };
    // Total 120 against each typed amount.
    const std::vector<Case> cases{
        {"100", true},     {" 100 ", true},   {"0100", true},   {"100.", true},     {".5", true},
        {"+50", true},     {"119.999", true}, {"151", false},   {"0", false},       {"-5", false},
        {"", false},       {"abc", false},    {"1,000", false}, {"100 USD", false}, {"1e1", false},
        {"12.5.1", false}, {"-", false},      {".", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("amount '") + c.amount + "'");
        // Each case needs an empty store: the notice key does not contain the amount, so a mark
        // from an earlier case would silence the next one.
        defaults = std::make_shared<MemoryDefaultsStore>();
        desk.requests.clear();
        auto model = makeAcme(c.amount);
        evaluate(*model, snapshot(kID, {totals("USD", "120")}));
        EXPECT_EQ(!desk.requests.empty(), c.notifies);
        // The typed text is never rewritten.
        EXPECT_EQ(defaults->text("budget." + kID + ".USD.amount"), c.amount);
    }
}

TEST_F(Budgets, EachCurrencyIsJudgedByItsOwnBudget) {
    storeAccounts({{kID, "Acme", AccountSource::cloudflare}}, kID);
    storeBudget("budget." + kID + ".CHF", true, std::nullopt);  // no amount
    storeBudget("budget." + kID + ".EUR", false, "10");         // switched off
    storeBudget("budget." + kID + ".GBP", true, "ten");         // no number
    storeBudget("budget." + kID + ".USD", true, "100");
    auto model = makeModel();
    // The three unusable budgets face a total of 500, far above any amount typed for them. USD at
    // 90 of 100 passes 80% but not 100%, which leaves exactly one notice.
    evaluate(*model, snapshot(kID, {totals("CHF", "500"), totals("EUR", "500"),
                                    totals("GBP", "500"), totals("USD", "90")}));
    EXPECT_EQ(desk.identifiers(), std::vector<std::string>{noticeKey("80")});
}

TEST_F(Budgets, IncompleteFiguresNeverAnnounceACurrentTotal) {
    auto model = makeAcme();
    // An incomplete snapshot suppresses the forecast notice too, although 900 is far above 100. It
    // leaves no mark either, since the same forecast is announced by the next evaluation.
    evaluate(*model, snapshot(kID, {totals("USD", "500", "900")}, kCycle, false));
    EXPECT_TRUE(desk.requests.empty());

    // An incomplete currency has no current total, but its forecast still counts.
    evaluate(*model, snapshot(kID, {totals("USD", "500", "900", false)}));
    EXPECT_EQ(desk.identifiers(), std::vector<std::string>{noticeKey("forecast")});
}

TEST_F(Budgets, NothingForAnUnlistedAccountOrASnapshotWithoutCycle) {
    auto model = makeAcme();
    evaluate(*model, snapshot("ffffffffffffffffffffffffffffffff", {totals("USD", "500")}));
    // Without a cycle there is no start time to put into a notice key, so nothing could record
    // that the notice was given once per cycle.
    BillingSnapshot noCycle(kID, {}, {totals("USD", "500")}, kNovember, true, {}, {}, {},
                            std::nullopt, true, std::nullopt, std::nullopt, false, std::nullopt,
                            std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    evaluate(*model, noCycle);
    EXPECT_TRUE(desk.requests.empty());
}

// Covers both guards against repeats. Until the answers arrive, no mark is stored and the keys
// under way must block a second delivery; after the release, the stored marks do so.
TEST_F(Budgets, OverlappingEvaluationsDeliverEachKeyOnce) {
    auto model = makeAcme();
    desk.hold = true;
    const auto s = snapshot(kID, {totals("USD", "120", "150")});
    // Two evaluations start before the event loop runs, so the second must already see the keys
    // claimed by the first, even though no request has reached the desk.
    model->evaluateBudgetAlerts(s);
    model->evaluateBudgetAlerts(s);
    QCoreApplication::processEvents();
    evaluate(*model, s);  // while the deliveries still run
    EXPECT_EQ(desk.requests.size(), 3u);
    desk.release(true);
    evaluate(*model, s);
    EXPECT_EQ(desk.requests.size(), 3u);
    EXPECT_EQ(defaults->boolean(noticeKey("forecast")), true);
}

TEST_F(Budgets, AFailedDeliveryLeavesNoMarkAndComesAgain) {
    auto model = makeAcme();
    desk.answer = false;
    const auto s = snapshot(kID, {totals("USD", "80")});
    evaluate(*model, s);
    EXPECT_EQ(desk.requests.size(), 1u);
    // The mark depends on the answer, not on the attempt. Setting it before a failed delivery
    // would lose the notice for the rest of the cycle.
    EXPECT_FALSE(defaults->contains(noticeKey("80")));
    desk.answer = true;
    evaluate(*model, s);
    EXPECT_EQ(desk.requests.size(), 2u);
    EXPECT_EQ(defaults->boolean(noticeKey("80")), true);
}

// An answer counts only if the account has not been refreshed or removed since the delivery began.
// In both blocks the desk reports success, and still no mark may appear.
TEST_F(Budgets, ALateDeliveryOfAnOvertakenGenerationLeavesNoMark) {
    const AccountProfile acme{kID, "Acme", AccountSource::cloudflare};
    const auto s = snapshot(kID, {totals("USD", "80")});

    {
        SCOPED_TRACE("refreshed anew during the delivery");
        auto model = makeAcme();
        desk.hold = true;
        evaluate(*model, s);
        ASSERT_EQ(desk.held.size(), 1u);
        model->refreshAccount(acme, kCycle);  // takes a new generation; its fetch waits
        desk.release(true);
        EXPECT_FALSE(defaults->contains(noticeKey("80")));
        // Not pending any more: the next evaluation offers it again and marks it.
        desk.hold = false;
        evaluate(*model, s);
        // The count includes the held request from before the refresh, so two means exactly one
        // new delivery.
        EXPECT_EQ(desk.requests.size(), 2u);
        EXPECT_EQ(defaults->boolean(noticeKey("80")), true);
    }
    {
        SCOPED_TRACE("removed during the delivery");
        defaults = std::make_shared<MemoryDefaultsStore>();
        // Resets the switches as well as the lists; `hold` would otherwise carry over from the
        // block before.
        desk = {};
        auto model = makeAcme();
        desk.hold = true;
        evaluate(*model, s);
        ASSERT_EQ(desk.held.size(), 1u);
        model->removeAccount(acme);
        desk.release(true);
        EXPECT_FALSE(defaults->contains(noticeKey("80")));
    }
}

TEST_F(Budgets, NoticeTextsInBothLanguages) {
    struct Case {
        const char* language;
        const char* threshold;
        const char* title;
        // Only the tail of the body; the account name, currency and formatted amount in front of
        // it are put together in the check below.
        std::string body;
    };
    // Names are passed on as typed; escaping is the notification service's concern.
    const std::string name = "A&B <i>";
    const std::vector<Case> cases{
        {"en", "80", "Cloudflare budget", ", reached 80% of budget."},
        {"en", "100", "Cloudflare budget", ", reached 100% of budget."},
        {"en", "forecast", "Cloudflare budget", ", forecast exceeds budget."},
        {"zh", "80", "Cloudflare 预算", ", 达到预算的 80%."},
        {"zh", "100", "Cloudflare 预算", ", 达到预算的 100%."},
        {"zh", "forecast", "Cloudflare 预算", ", 预测超出预算."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.language) + " " + c.threshold);
        previewLanguageOverride = c.language;
        defaults = std::make_shared<MemoryDefaultsStore>();
        desk = {};
        storeAccounts({{kID, name, AccountSource::cloudflare}}, kID);
        storeBudget("budget." + kID + ".EUR", true, "100");
        auto model = makeModel();
        // With 120 now and 130 forecast against 100, every run yields all three notices, so the
        // wanted one is picked out by its key.
        evaluate(*model, snapshot(kID, {totals("EUR", "120", "130")}));
        const std::string threshold = c.threshold;
        const std::string key = "notice." + kID + ".EUR:1793491200:" + threshold;
        // Points into the desk's list, which is fine while no further delivery can grow it before
        // the checks.
        const NotificationRequest* request = nullptr;
        for (const auto& r : desk.requests) {
            if (r.identifier == key) {
                request = &r;
            }
        }
        ASSERT_NE(request, nullptr);
        EXPECT_EQ(request->title, c.title);
        const char* amount = threshold == "forecast" ? "130" : "120";
        EXPECT_EQ(request->body, name + ": EUR " + formattedAmount(dec(amount), "EUR") + c.body);
    }
}

// The sample account's keys carry no account id: "sample.budget.USD" for the budget and
// "sample.notice.USD:" plus cycle start and threshold for the mark. The budget of 1 is low enough
// for the sample figures to pass 80%.
TEST_F(Budgets, SampleAccountUsesItsOwnKeysAndName) {
    storeBudget("sample.budget.USD", true, "1");
    auto model = makeModel(/*seedSample=*/true);
    const AccountProfile sample = SampleBilling::account();
    ASSERT_EQ(model->selectedID(), sample.id);
    const BillingSnapshot s = SampleBilling::snapshot(kNovember + 3 * 86400.0);
    ASSERT_EQ(s.totals().front().currency, "USD");
    evaluate(*model, s);
    ASSERT_FALSE(desk.requests.empty());
    const std::string key = "sample.notice.USD:1793491200:80";
    EXPECT_EQ(desk.requests.front().identifier, key);
    EXPECT_EQ(defaults->boolean(key), true);
    // Searching backwards from position 0 can only match at the very start, so this tests the
    // beginning of the body and leaves the amount open.
    EXPECT_EQ(desk.requests.front().body.rfind("Example account (sample): USD ", 0), 0u)
        << desk.requests.front().body;

    previewLanguageOverride = "zh";
    desk = {};
    // A December snapshot brings a new cycle start and so unmarked keys; the November ones are
    // already marked and would stay silent.
    evaluate(*model, SampleBilling::snapshot(kDecember + 3 * 86400.0));
    ASSERT_FALSE(desk.requests.empty());
    EXPECT_EQ(desk.requests.front().body.rfind("示例账户（本地样例）: USD ", 0), 0u)
        << desk.requests.front().body;
}

TEST_F(Budgets, FormKeysFollowTheSelectedAccountAndCurrency) {
    storeAccounts({{kID, "Acme", AccountSource::cloudflare}}, kID);
    auto model = makeModel(/*seedSample=*/true);
    model->setBudgetCurrency("EUR");
    EXPECT_EQ(model->budgetKeyPrefix(), "budget." + kID + ".EUR");
    model->selectAccount(SampleBilling::account().id);
    model->setBudgetCurrency("JPY");
    EXPECT_EQ(model->budgetKeyPrefix(), "sample.budget.JPY");
    // A selection that names no listed account still keys by its id.
    model->selectAccount(kID);
    // Emptying the list leaves the selected id in place, and the key prefix is built from that id
    // alone.
    model->setAccounts({});
    model->setBudgetCurrency("USD");
    EXPECT_EQ(model->budgetKeyPrefix(), "budget." + kID + ".USD");
}

TEST_F(Budgets, SavingStoresTheFormAsTypedAndAsksForPermissionWhenOn) {
    auto model = makeAcme();
    model->setBudgetCurrency("EUR");
    model->setBudgetEnabled(false);
    // Not a usable budget amount, because of the comma, yet the form stores it unchanged, blanks
    // included.
    model->setBudgetText(" 12,5 ");
    model->saveBudgetSettings();
    EXPECT_EQ(defaults->boolean("budget." + kID + ".EUR.enabled"), false);
    EXPECT_EQ(defaults->text("budget." + kID + ".EUR.amount"), " 12,5 ");
    // Saving a budget that is switched off must not ask for notification permission; the request
    // comes with the first save that has it on.
    EXPECT_EQ(authorizationRequests, 0);

    model->setBudgetEnabled(true);
    model->saveBudgetSettings();
    EXPECT_EQ(defaults->boolean("budget." + kID + ".EUR.enabled"), true);
    EXPECT_EQ(authorizationRequests, 1);

    // Loading another currency and back restores what was saved, not what was typed since.
    model->setBudgetText("99");
    model->setBudgetCurrency("USD");
    model->loadBudgetSettings();
    EXPECT_TRUE(model->budgetEnabled());
    EXPECT_EQ(model->budgetText(), "100");
    model->setBudgetCurrency("EUR");
    model->loadBudgetSettings();
    EXPECT_EQ(model->budgetText(), " 12,5 ");

    // Nothing was ever stored for CHF, so loading must clear the form and not leave the EUR values
    // standing.
    model->setBudgetCurrency("CHF");
    model->loadBudgetSettings();
    EXPECT_FALSE(model->budgetEnabled());
    EXPECT_EQ(model->budgetText(), "");
}

TEST_F(Budgets, TheCurrencyFollowsTheSelectedSnapshot) {
    const std::string other = "fedcba9876543210fedcba9876543210";
    storeAccounts(
        {{kID, "Acme", AccountSource::cloudflare}, {other, "Empty", AccountSource::cloudflare}},
        kID);
    storeBudget("budget." + kID + ".EUR", true, "40");
    storeBudget("budget." + other + ".USD", true, "7");
    // Writes to the folder that makeModel passes on, so the model finds these snapshots when it is
    // built.
    SnapshotCache cache(cacheDir.path().toStdString());
    cache.save(snapshot(kID, {totals("EUR", "10"), totals("USD", "10")}));
    // A snapshot without totals offers no currency to follow. The form then falls back to USD, and
    // the stored amount 7 shows that the settings were loaded along with it.
    cache.save(snapshot(other, {}));
    auto model = makeModel();
    // Construction already synchronised the form with the selected account's first currency.
    EXPECT_EQ(model->budgetCurrency(), "EUR");
    EXPECT_TRUE(model->budgetEnabled());
    EXPECT_EQ(model->budgetText(), "40");

    model->selectAccount(other);
    model->syncBudgetCurrency();
    EXPECT_EQ(model->budgetCurrency(), "USD");
    EXPECT_EQ(model->budgetText(), "7");
}

TEST_F(Budgets, DesignPreviewNeitherSavesNorAnnounces) {
    auto model = makeModel(false, /*designPreview=*/true);
    ASSERT_TRUE(model->demo());
    // Comparing the full key list catches a save under any new key, not just under the expected
    // prefix.
    const auto keysBefore = defaults->keys();
    model->setBudgetEnabled(true);
    model->setBudgetText("1");
    model->saveBudgetSettings();
    EXPECT_EQ(defaults->keys(), keysBefore);
    EXPECT_EQ(authorizationRequests, 0);

    // Written straight into the store, because saving through the model does nothing here. With a
    // budget of 1 switched on, the silence that follows comes from preview mode and not from a
    // lack of settings.
    storeBudget("budget.demo.USD", true, "1");
    evaluate(*model, *model->snapshots().at("demo"));
    EXPECT_TRUE(desk.requests.empty());
    // Loading still reads the fixtures suite.
    model->loadBudgetSettings();
    EXPECT_TRUE(model->budgetEnabled());
    EXPECT_EQ(model->budgetText(), "1");
}

}  // namespace
}  // namespace spendlark
