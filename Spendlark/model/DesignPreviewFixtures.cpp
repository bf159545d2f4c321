// The design preview never talks to the billing API: everything it shows is built here from
// fixed design data.
#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "Spendlark/base/Localization.h"
#include "Spendlark/model/AppModel.h"
#include "core/calc/BillingCalculator.h"
#include "core/model/Calendar.h"
#include "core/sample/SampleBilling.h"

namespace spendlark {

namespace {

// Seconds in a day, the unit in which the offsets added to an Instant below are given.
constexpr double kDay = 86400;
// 2026-11-01 00:00:00 UTC.
constexpr double kCycleStartUnix = 1793491200;
// 2026-11-04 00:00:00 UTC: the store screenshot's sample snapshot.
constexpr double kStoreScreenshotNowUnix = 1793750400;

// These two keys link the methods below: persistDemoSelection and resetDesignPreview write them,
// and seedDesignPreview reads them back when it is called with reset false.
const char* const kShownKey = "demo.accountIDs";
const char* const kSelectedKey = "demo.selected";
const char* const kFallbackName =
    "Browser Run - Extremely Long Demonstration Service Name for Picker Layout Verification";

// Each account has two ids, one for the plain preview and one for store-screenshot mode. Only one
// set is in use in a run, so ids stored under one mode match nothing in the other.
struct FixtureAccount {
    const char* previewID;
    const char* storeScreenshotID;
    const char* english;
    const char* chinese;
};

// The order matters: the first entry is the default selection, and seedDesignPreview pairs its
// snapshots with these entries by index.
constexpr FixtureAccount kFixtures[] = {
    {"demo", "a1b2c3d4e5f67890123456789abc9f0e", "Example account", "示例账户"},
    {"demo2", "d4e5f67890123456789abcdef0127b8c", "Studio account", "工作室账户"},
};

// One calendar month later in the process's time zone, the way a local calendar adds a month:
// same wall-clock time, day clamped to the target month's length. Falls back to UTC only if
// the C library cannot represent the result.
Instant addingOneLocalMonth(Instant start) {
    ::tzset();
    std::time_t t = static_cast<std::time_t>(start.unixSeconds());
    std::tm local{};
    if (::localtime_r(&t, &local) != nullptr) {
        int year = local.tm_year + 1900;
        // tm_mon counts from 0, so December (11) becomes 13 here and wraps below to month 1 of the
        // next year.
        int month = local.tm_mon + 2;  // 1-based, one month on
        if (month > 12) {
            month -= 12;
            year += 1;
        }
        local.tm_year = year - 1900;
        local.tm_mon = month - 1;
        // West of UTC the preview's cycle start falls on 31 October local time, and November has
        // no 31st. Without the clamp mktime would roll the date over to 1 December instead of 30
        // November.
        local.tm_mday = std::min(local.tm_mday, calendar::daysInMonth(year, month));
        // Lets mktime work out whether daylight saving applies on the new date. Keeping the
        // start's flag would move the wall-clock time by an hour when the month crosses a clock
        // change.
        local.tm_isdst = -1;
        std::tm probe = local;
        std::time_t end = ::mktime(&probe);
        if (end != static_cast<std::time_t>(-1)) {
            return Instant::fromUnix(static_cast<double>(end));
        }
    }
    return calendar::instantOf(calendar::addingMonths(calendar::dateOf(start), 1));
}

// Amounts are given as text so that a figure such as 3.42 never passes through a binary double.
Decimal amount(const char* text) {
    return Decimal::fromString(text);
}

// Rebuilds the snapshot with every other field carried over. The three lists replace the old ones
// even when they are nullopt, which clears a list rather than keeping it. The totals are copied,
// not calculated again, so new entries must not change what the account costs.
BillingSnapshot replacingUsageLists(const BillingSnapshot& s,
                                    std::optional<std::vector<UsageProductTotal>> productTotals,
                                    std::optional<std::vector<UsageTrend>> trends,
                                    std::optional<std::vector<UsageTrend>> totalTrends) {
    return BillingSnapshot(s.accountID(), s.cycles(), s.totals(), s.checkedAt(), s.isComplete(),
                           s.subscriptions(), s.usage(), s.issues(), s.sourceAsOf(),
                           s.forecastIsEstimate(), s.selectedCycle(), s.forecastNote(),
                           s.fixedCostIsEstimate(), s.fixedEstimateNote(), s.usageDiagnostics(),
                           std::move(productTotals), std::move(trends), std::move(totalTrends));
}

struct FixtureContents {
    std::vector<UsageCharge> usage;
    std::vector<UsageProductTotal> productTotals;
    std::vector<UsageTrend> trends;
    UsageTrend totalTrend;
};

BillingSnapshot fixtureSnapshot(const std::string& accountID, const Cycle& cycle,
                                const std::vector<FixedSubscription>& subscriptions,
                                FixtureContents contents) {
    // Three days in, the same moment as the last point of the three-value trends made by
    // makePreviewTrend.
    Instant checkedAt = cycle.start + 3 * kDay;
    // Must run before the return statement, which moves contents.usage away.
    auto totals =
        BillingCalculator::calculate(cycle, subscriptions, contents.usage, checkedAt, true);
    // The cycle is passed twice, as the only entry of the list and as the selected one;
    // seedProductFallbackPreview does nothing on a snapshot without a selected cycle.
    return BillingSnapshot(accountID, {cycle}, std::move(totals), checkedAt, true, subscriptions,
                           std::move(contents.usage), {}, checkedAt, true, cycle, std::nullopt,
                           false, std::nullopt, std::nullopt, std::move(contents.productTotals),
                           std::move(contents.trends),
                           std::vector<UsageTrend>{std::move(contents.totalTrend)});
}

}  // namespace

// With reset true the stored choice is ignored and both accounts are shown with the first
// selected; with false the stored list and selection are applied. Nothing is written to the
// defaults either way.
void AppModel::seedDesignPreview(bool reset) {
    if (!isDesignPreview_) {
        return;
    }
    setBudgetEnabled(false);
    setBudgetText("");
    setBudgetCurrency("USD");

    bool storeIDs = isStoreScreenshot_;
    std::vector<AccountProfile> profiles;
    std::vector<std::string> fixtureIDs;
    for (const auto& fixture : kFixtures) {
        std::string id = storeIDs ? fixture.storeScreenshotID : fixture.previewID;
        profiles.push_back(
            {id, localized(fixture.english, fixture.chinese), AccountSource::cloudflare});
        fixtureIDs.push_back(std::move(id));
    }

    // Stands when no list is stored. A stored empty list is a choice of its own and shows no
    // accounts.
    std::vector<std::string> shown = fixtureIDs;
    if (!reset) {
        if (auto stored = defaults_->textList(kShownKey)) {
            shown = std::move(*stored);
        }
    }
    auto isShown = [&](const std::string& id) {
        return std::find(shown.begin(), shown.end(), id) != shown.end();
    };

    AccountList accounts;
    // Walking the fixtures rather than the stored list keeps their order fixed and drops stored
    // ids that match no fixture.
    for (const auto& profile : profiles) {
        if (isShown(profile.id)) {
            accounts.push_back(profile);
        }
    }

    std::string selected = fixtureIDs.front();
    if (!reset) {
        if (auto stored = defaults_->text(kSelectedKey)) {
            selected = std::move(*stored);
        }
    }
    bool listed = std::any_of(accounts.begin(), accounts.end(),
                              [&](const AccountProfile& a) { return a.id == selected; });
    // A stored selection may name a hidden account: with "demo2" selected but only "demo" shown,
    // the selection becomes "demo". With no account shown it is empty.
    if (!listed) {
        selected = accounts.empty() ? std::string() : accounts.front().id;
    }

    Instant start = Instant::fromUnix(kCycleStartUnix);
    Cycle cycle{start, addingOneLocalMonth(start)};
    std::vector<FixedSubscription> subscriptions{
        {"workers", "USD", amount("5"), cycle, "Workers Paid"}};

    auto periodSum = [](const char* name, const char* cost) {
        return UsageProductTotal{name, "USD", amount(cost), "period-sum", true, std::nullopt};
    };
    SnapshotMap snapshots;
    // The figures have to agree with each other: usage 3.42 + 1.18 = 4.60 is the last point of the
    // total trend, whose earlier points are 1.00 + 0.30 = 1.30 and 2.10 + 0.70 = 2.80. Change one
    // and the others must follow.
    snapshots.emplace(
        fixtureIDs[0],
        share(fixtureSnapshot(fixtureIDs[0], cycle, subscriptions,
                              {{{"r2", "USD", amount("3.42"), cycle, "R2"},
                                {"images", "USD", amount("1.18"), cycle, "Images"}},
                               {periodSum("R2", "3.42"), periodSum("Images", "1.18")},
                               {makePreviewTrend("R2", {"1.00", "2.10", "3.42"}, start),
                                makePreviewTrend("Images", {"0.30", "0.70", "1.18"}, start)},
                               makePreviewTrend("", {"1.30", "2.80", "4.60"}, start)})));
    // With a single service, the total trend repeats that service's own values.
    snapshots.emplace(
        fixtureIDs[1],
        share(fixtureSnapshot(fixtureIDs[1], cycle, subscriptions,
                              {{{"kv", "USD", amount("14.70"), cycle, "KV"}},
                               {periodSum("KV", "14.70")},
                               {makePreviewTrend("KV", {"4.00", "9.00", "14.70"}, start)},
                               makePreviewTrend("", {"4.00", "9.00", "14.70"}, start)})));
    // Only the shown accounts keep their snapshots.
    std::erase_if(snapshots, [&](const auto& entry) { return !isShown(entry.first); });

    setAccountList(std::move(accounts));
    setSelectedIDValue(std::move(selected));
    setSnapshotMap(std::move(snapshots));
}

// The values are running totals, not daily costs: the first belongs to one day after start, the
// second to two days after, and so on. The flag in each point is set for the first one only. An
// empty service name is used for the trend of the whole account.
UsageTrend AppModel::makePreviewTrend(const std::string& serviceName,
                                      const std::vector<std::string>& values, Instant start) {
    std::vector<UsageTrendPoint> points;
    points.reserve(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        points.push_back(
            {start + static_cast<double>(i + 1) * kDay, Decimal::fromString(values[i]), i == 0});
    }
    return UsageTrend{"USD", serviceName, std::move(points), true, "cumulative"};
}

// Replaces the accounts, selection and snapshots with the single sample account, in
// store-screenshot mode only. The stored demo selection is neither read nor changed.
void AppModel::seedStoreScreenshot() {
    if (!isDesignPreview_ || !isStoreScreenshot_) {
        return;
    }
    AccountProfile sample = SampleBilling::account();
    SnapshotMap snapshots;
    snapshots.emplace(sample.id,
                      share(SampleBilling::snapshot(Instant::fromUnix(kStoreScreenshotNowUnix))));
    // Copied first, because the profile is moved into the account list before the selection is
    // set.
    std::string id = sample.id;
    setAccountList({std::move(sample)});
    setSelectedIDValue(std::move(id));
    setSelectedCycle(std::nullopt);
    setSnapshotMap(std::move(snapshots));
    setBudgetEnabled(false);
    setBudgetText("");
    setBudgetCurrency("USD");
}

// Adds a zero-cost product with a very long name to the current snapshot. It needs a seeded,
// selected account and returns without effect otherwise. Each call appends another entry.
void AppModel::seedProductFallbackPreview() {
    if (!isDesignPreview_) {
        return;
    }
    const BillingSnapshot* snapshot = currentSnapshot();
    if (snapshot == nullptr || !snapshot->selectedCycle()) {
        return;
    }
    Instant start = snapshot->selectedCycle()->start;
    std::vector<UsageTrendPoint> points;
    for (int day = 1; day <= 3; ++day) {
        points.push_back({start + day * kDay, Decimal(0), day == 1});
    }
    auto productTotals = snapshot->usageProductTotals().value_or(std::vector<UsageProductTotal>{});
    // A zero amount keeps the list in step with the totals, which replacingUsageLists leaves as
    // they were.
    productTotals.push_back({kFallbackName, "USD", Decimal(0), "cumulative", true,
                             std::vector<std::string>{kFallbackName}});
    auto trends = snapshot->usageTrends().value_or(std::vector<UsageTrend>{});
    trends.push_back({"USD", kFallbackName, std::move(points), true, "cumulative"});

    // The total trends become an empty list, which is not the same as nullopt, no list at all.
    BillingSnapshot copy = replacingUsageLists(*snapshot, std::move(productTotals),
                                               std::move(trends), std::vector<UsageTrend>{});
    // Taken before the snapshot is moved into share.
    std::string accountID = copy.accountID();
    setSnapshot(accountID, share(std::move(copy)));
}

// Stores the shown ids and the selection for a later seedDesignPreview(false). An empty selection
// is harmless there, since it matches no account and the first shown one is taken.
void AppModel::persistDemoSelection() {
    std::vector<std::string> ids;
    ids.reserve(accounts_.size());
    for (const auto& account : accounts_) {
        ids.push_back(account.id);
    }
    defaults_->setTextList(kShownKey, std::move(ids));
    defaults_->setText(kSelectedKey, selectedID_);
}

void AppModel::resetDesignPreview() {
    if (!isDesignPreview_) {
        return;
    }
    // The ids of the running mode, so that restoring also works with the store-screenshot ids.
    auto id = [this](const FixtureAccount& f) {
        return std::string(isStoreScreenshot_ ? f.storeScreenshotID : f.previewID);
    };
    // Both keys are written before seeding, because seedDesignPreview(false) reads them; in the
    // other order the old choice would come back.
    defaults_->setTextList(kShownKey, {id(kFixtures[0]), id(kFixtures[1])});
    defaults_->setText(kSelectedKey, id(kFixtures[0]));
    setSelectedCycle(std::nullopt);
    seedDesignPreview(false);
}

}  // namespace spendlark
