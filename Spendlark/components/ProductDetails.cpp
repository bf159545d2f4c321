/*
 * Joins the products model and its list view into one widget, and holds the formatting helpers
 * that both draw on. New data enters through the constructor or the setter and goes straight to
 * the model, whose reset signal makes the view lay itself out again. The widget keeps no copy of
 * the snapshot, cycle or sample flag: its getters read them back from the model.
 */
#include "Spendlark/components/ProductDetails.h"

#include <cmath>
#include <map>
#include <memory>
#include <utility>

#include <QVBoxLayout>

#include <unicode/locid.h>
#include <unicode/numfmt.h>
#include <unicode/unistr.h>

#include "Spendlark/base/Localization.h"
#include "Spendlark/components/BrandComponents.h"
#include "Spendlark/components/ProductListModel.h"
#include "Spendlark/components/ProductListView.h"
#include "core/calc/BillingCalculator.h"

namespace spendlark {

namespace {

// The user's own locale, not the override's: the formatting rule without the override.
std::string userLocaleIdentifier() {
    // Takes the override away for one call. The destructor runs after the return value has been
    // made, and also if the call throws, so the override comes back on either path.
    struct Restore {
        std::optional<std::string> saved;
        ~Restore() { previewLanguageOverride = std::move(saved); }
    } restore{std::exchange(previewLanguageOverride, std::nullopt)};
    return formattingLocaleIdentifier();
}

}  // namespace

QString shareText(double share) {
    // One formatter per locale: a list of hundreds of products formats a share per row.
    thread_local std::map<std::string, std::unique_ptr<icu::NumberFormat>> formatters;
    const std::string identifier = userLocaleIdentifier();
    auto& formatter = formatters[identifier];
    if (!formatter) {
        UErrorCode status = U_ZERO_ERROR;
        formatter.reset(icu::NumberFormat::createPercentInstance(
            icu::Locale::createCanonical(identifier.c_str()), status));
        // The slot is emptied on failure, so the next call for this locale tries again. The
        // fallback ignores the locale's separators: 0.1234 gives "12.3%" everywhere.
        if (U_FAILURE(status) || !formatter) {
            formatter.reset();
            return QString::number(share * 100, 'f', 1) + QLatin1Char('%');
        }
        formatter->setMinimumFractionDigits(1);
        formatter->setMaximumFractionDigits(1);
    }
    icu::UnicodeString text;
    formatter->format(share, text);
    // Both libraries store UTF-16, so the buffer can be read as it is. The length is passed
    // because ICU does not promise a terminating null here.
    return QString(reinterpret_cast<const QChar*>(text.getBuffer()), text.length());
}

std::optional<Decimal> currentPeriodOverlapAmount(const BillingSnapshot& snapshot,
                                                  const std::optional<Cycle>& cycle,
                                                  const FixedSubscription& subscription) {
    if (!cycle || !subscription.price) {
        return std::nullopt;
    }
    // The calculator gets this one subscription and an empty list, so the first total can be read
    // as the subscription's own part. Without a source time the cycle's start stands in.
    const auto totals = BillingCalculator::calculate(
        *cycle, {subscription}, {}, snapshot.sourceAsOf().value_or(cycle->start), true);
    if (totals.empty()) {
        return std::nullopt;
    }
    return totals.front().fixedCost;
}

std::string subscriptionDisplayName(const FixedSubscription& subscription, bool isSample) {
    if (isSample && subscription.name == "Example subscription") {
        return localized("Example subscription", "示例订阅");
    }
    if (subscription.name == "Account") {
        return localized("Account subscription", "账户订阅");
    }
    return subscription.name;
}

ProductDetails::ProductDetails(std::shared_ptr<const BillingSnapshot> snapshot,
                               std::optional<Cycle> cycle, bool isSample, SharedProductLines lines,
                               QWidget* parent)
    : QWidget(parent) {
    // The model comes first because the view reads it while being built. Both have this widget as
    // their Qt parent, which deletes them.
    model_ = new ProductListModel(std::move(snapshot), std::move(cycle), isSample, std::move(lines),
                                  this);
    view_ = new ProductListView(model_, this);
    stackOf(this, 0)->addWidget(view_);
}

void ProductDetails::setSnapshot(std::shared_ptr<const BillingSnapshot> snapshot,
                                 std::optional<Cycle> cycle, bool isSample,
                                 SharedProductLines lines) {
    model_->setSnapshot(std::move(snapshot), std::move(cycle), isSample, std::move(lines));
}

const BillingSnapshot& ProductDetails::snapshot() const {
    return model_->snapshot();
}

const std::optional<Cycle>& ProductDetails::cycle() const {
    return model_->cycle();
}

bool ProductDetails::isSample() const {
    return model_->isSample();
}

void ProductDetails::setSample(bool isSample) {
    model_->setSample(isSample);
}

const std::set<std::string>& ProductDetails::showZero() const {
    return model_->showZero();
}

std::vector<FixedSubscription> ProductDetails::currentSubscriptions() const {
    // The qualifier reaches the free function, since the bare name would find this member instead.
    return spendlark::currentSubscriptions(snapshot(), cycle());
}

std::optional<Decimal> ProductDetails::currentPeriodOverlapAmount(
    const FixedSubscription& subscription) const {
    return spendlark::currentPeriodOverlapAmount(snapshot(), cycle(), subscription);
}

}  // namespace spendlark
