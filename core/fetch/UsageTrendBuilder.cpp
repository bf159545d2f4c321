#include "core/fetch/UsageTrendBuilder.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include "core/model/Cancellation.h"
#include "core/model/Text.h"

namespace spendlark::UsageTrendBuilder {

bool operator==(const Key& a, const Key& b) {
    return (a.service == b.service || nfc(a.service) == nfc(b.service)) &&
           (a.currency == b.currency || nfc(a.currency) == nfc(b.currency));
}

namespace {

using Series = std::vector<UsageTrendObservationRef>;

const std::string_view cumulativeSource = "cumulative";

int orderText(std::string_view a, std::string_view b) {
    return a == b ? 0 : compareScalar(nfc(a), nfc(b));
}

// A total order on instants for choosing among observations: NaN after everything.
int orderInstant(Instant a, Instant b) {
    const bool aNaN = std::isnan(a.seconds);
    const bool bNaN = std::isnan(b.seconds);
    if (aNaN || bNaN) {
        return aNaN == bNaN ? 0 : (aNaN ? 1 : -1);
    }
    return a < b ? -1 : (b < a ? 1 : 0);
}

// The observation that files a series. Taken as the earliest by end, start, currency and
// service rather than the first in the list, so that the list's order cannot move a series
// to another product; observations that tie here file under the same key anyway.
const UsageTrendObservationRef& filingObservation(const Series& series) {
    const auto before = [](const UsageTrendObservationRef& a, const UsageTrendObservationRef& b) {
        if (int c = orderInstant(a.period->end, b.period->end); c != 0) {
            return c < 0;
        }
        if (int c = orderInstant(a.period->start, b.period->start); c != 0) {
            return c < 0;
        }
        if (int c = orderText(*a.currency, *b.currency); c != 0) {
            return c < 0;
        }
        return orderText(*a.serviceName, *b.serviceName) < 0;
    };
    return *std::min_element(series.begin(), series.end(), before);
}

// Marks every observation that shares its end with another one or whose period overlaps
// another's (a.start < b.end and b.start < a.end; touching periods do not overlap).
// Sort and sweep instead of comparing every pair; `order` holds the observations without
// a NaN end, ascending by end. A NaN start overlaps nothing, but its end can still repeat.
std::vector<char> ambiguousObservations(const Series& series,
                                        const std::vector<std::size_t>& order) {
    std::vector<char> ambiguous(series.size(), 0);
    const auto end = [&](std::size_t i) { return series[i].period->end.seconds; };
    const auto start = [&](std::size_t i) { return series[i].period->start.seconds; };

    for (std::size_t i = 0; i < order.size();) {
        std::size_t j = i + 1;
        while (j < order.size() && end(order[j]) == end(order[i])) {
            ++j;
        }
        if (j - i > 1) {
            for (std::size_t k = i; k < j; ++k) {
                ambiguous[order[k]] = 1;
            }
        }
        i = j;
    }

    // For b, some other a overlaps it when a.start < b.end and a.end > b.start. With the
    // observations ascending by start, the candidates are a prefix; keeping the two largest
    // ends of every prefix lets b leave itself out.
    std::vector<std::size_t> byStart;
    byStart.reserve(order.size());
    std::copy_if(order.begin(), order.end(), std::back_inserter(byStart),
                 [&](std::size_t i) { return !std::isnan(start(i)); });
    // Any order by start does, as ties fall on the same side of every end; most series are in
    // order already.
    const auto startsBefore = [&](std::size_t a, std::size_t b) { return start(a) < start(b); };
    if (!std::is_sorted(byStart.begin(), byStart.end(), startsBefore)) {
        std::sort(byStart.begin(), byStart.end(), startsBefore);
    }
    constexpr double none = -std::numeric_limits<double>::infinity();
    struct Best {
        double first = none;
        std::size_t firstIndex = 0;
        double second = none;
    };
    std::vector<Best> prefix(byStart.size());
    Best best;
    for (std::size_t k = 0; k < byStart.size(); ++k) {
        const double e = end(byStart[k]);
        if (e > best.first || best.first == none) {
            best.second = best.first;
            best.first = e;
            best.firstIndex = byStart[k];
        } else if (e > best.second) {
            best.second = e;
        }
        prefix[k] = best;
    }
    std::vector<double> starts(byStart.size());
    std::transform(byStart.begin(), byStart.end(), starts.begin(), start);
    for (std::size_t b : order) {
        const auto count = static_cast<std::size_t>(
            std::lower_bound(starts.begin(), starts.end(), end(b)) - starts.begin());
        if (count == 0) {
            continue;
        }
        const Best& candidates = prefix[count - 1];
        const double other = candidates.firstIndex == b ? candidates.second : candidates.first;
        if (start(b) < other) {
            ambiguous[b] = 1;
        }
    }
    return ambiguous;
}

struct Taken {
    Instant end;
    Instant start;
    const Decimal* value;
};

// Walks one series in end order and appends its taken observations, ascending by end.
// Clears `flag` for every observation left out, every taken one that does not continue
// the chain from the cycle's start, and any ambiguity.
void takeObservations(const Series& series, const Key& key, const Cycle& cycle, Instant limit,
                      bool& flag, std::vector<Taken>& taken) {
    std::vector<std::size_t> order;
    order.reserve(series.size());
    for (std::size_t i = 0; i < series.size(); ++i) {
        if (std::isnan(series[i].period->end.seconds)) {
            flag = false;  // fails the limit test wherever it stands
        } else {
            order.push_back(i);
        }
    }
    const auto endsBefore = [&](std::size_t a, std::size_t b) {
        return series[a].period->end < series[b].period->end;
    };
    // A stable sort of a series in order, as most are, leaves it as it is.
    if (!std::is_sorted(order.begin(), order.end(), endsBefore)) {
        std::stable_sort(order.begin(), order.end(), endsBefore);
    }
    const std::vector<char> ambiguous = ambiguousObservations(series, order);
    if (std::find(ambiguous.begin(), ambiguous.end(), 1) != ambiguous.end()) {
        flag = false;
    }

    Instant previousEnd = cycle.start;
    // The texts are pooled: a series mostly points at the same two throughout.
    const auto matches = [](const std::string* text, const std::string& wanted,
                            const std::string*& matched) {
        if (text != matched && !equivalent(*text, wanted)) {
            return false;
        }
        matched = text;
        return true;
    };
    const std::string* matchedCurrency = nullptr;
    const std::string* matchedService = nullptr;
    for (std::size_t i : order) {
        const UsageTrendObservationRef& o = series[i];
        const bool usable = matches(o.currency, key.currency, matchedCurrency) &&
                            matches(o.serviceName, key.service, matchedService) &&
                            o.period->start >= cycle.start && o.period->end <= limit &&
                            o.period->end > o.period->start;
        if (!usable) {
            flag = false;
            continue;
        }
        const bool linked = o.period->start == previousEnd;
        previousEnd = o.period->end;
        if (ambiguous[i] || !o.cumulative) {
            flag = false;
            continue;
        }
        if (!linked) {
            flag = false;
        }
        taken.push_back({o.period->end, o.period->start, o.cumulative});
    }
}

// Sorts by end, keeping the order of equal ends (a stable sort). The series of a product
// mostly share a few ends, so each observation is counted into its end's place; with many
// distinct ends this falls back to sorting.
void orderByEnd(std::vector<Taken>& taken) {
    constexpr std::size_t manyEnds = 512;
    std::vector<Instant> ends;
    const auto endIndex = [&ends](Instant end) {
        return static_cast<std::size_t>(std::lower_bound(ends.begin(), ends.end(), end) -
                                        ends.begin());
    };
    for (const Taken& t : taken) {
        const std::size_t at = endIndex(t.end);
        if (at == ends.size() || t.end < ends[at]) {
            if (ends.size() == manyEnds) {
                std::stable_sort(taken.begin(), taken.end(),
                                 [](const Taken& a, const Taken& b) { return a.end < b.end; });
                return;
            }
            ends.insert(ends.begin() + static_cast<std::ptrdiff_t>(at), t.end);
        }
    }
    std::vector<std::size_t> next(ends.size() + 1, 0);
    std::vector<std::uint32_t> endOf(taken.size());
    for (std::size_t i = 0; i < taken.size(); ++i) {
        endOf[i] = static_cast<std::uint32_t>(endIndex(taken[i].end));
        ++next[endOf[i] + 1];
    }
    for (std::size_t e = 1; e < next.size(); ++e) {
        next[e] += next[e - 1];
    }
    std::vector<Taken> ordered(taken.size());
    for (std::size_t i = 0; i < taken.size(); ++i) {
        ordered[next[endOf[i]]++] = taken[i];
    }
    taken.swap(ordered);
}

// The points of one product, shared by every product total of the same key.
struct ProductCurve {
    std::vector<UsageTrendPoint> points;
    bool seriesComplete = true;
};

std::optional<ProductCurve> productCurve(const std::vector<const Series*>& filed, const Key& key,
                                         const Cycle& cycle, Instant limit, StopCheck& checkStop) {
    ProductCurve curve;
    std::vector<Taken> taken;
    for (const Series* series : filed) {
        checkStop(series->size());
        const std::size_t before = taken.size();
        takeObservations(*series, key, cycle, limit, curve.seriesComplete, taken);
        if (taken.size() == before) {
            return std::nullopt;
        }
    }
    // Stable, so each run of one end lists its series in filing order; a series takes an
    // end at most once, so an end is common exactly when its run covers every series.
    orderByEnd(taken);
    for (std::size_t i = 0; i < taken.size();) {
        std::size_t j = i + 1;
        while (j < taken.size() && taken[j].end == taken[i].end) {
            ++j;
        }
        checkStop(j - i);
        if (j - i != filed.size()) {
            curve.seriesComplete = false;
        } else {
            Decimal cost;
            bool startsSegment = curve.points.empty();
            for (std::size_t k = i; k < j; ++k) {
                if (!addChecked(cost, *taken[k].value)) {
                    return std::nullopt;
                }
                if (!startsSegment && taken[k].start != curve.points.back().at) {
                    startsSegment = true;
                }
            }
            curve.points.push_back({taken[i].end, cost, startsSegment});
        }
        i = j;
    }
    if (curve.points.empty()) {
        return std::nullopt;
    }
    return curve;
}

struct Located {
    Instant at;
    std::size_t trend;
    std::size_t point;
};

std::optional<UsageTrend> totalTrend(const std::string& currency,
                                     const std::vector<const UsageTrend*>& trends,
                                     const CurrencyTotals* currencyTotals,
                                     StopCheck& checkStop) {
    std::vector<Located> located;
    for (std::size_t t = 0; t < trends.size(); ++t) {
        checkStop(trends[t]->points.size());
        for (std::size_t p = 0; p < trends[t]->points.size(); ++p) {
            located.push_back({trends[t]->points[p].at, t, p});
        }
    }
    std::stable_sort(located.begin(), located.end(),
                     [](const Located& a, const Located& b) { return a.at < b.at; });

    UsageTrend total{currency, "", {}, false, std::string(cumulativeSource)};
    bool sameDates = true;
    for (std::size_t i = 0; i < located.size();) {
        std::size_t j = i + 1;
        while (j < located.size() && located[j].at == located[i].at) {
            ++j;
        }
        checkStop(j - i);
        if (j - i != trends.size()) {
            sameDates = false;
        } else {
            Decimal cost;
            bool startsSegment = total.points.empty();
            for (std::size_t k = i; k < j; ++k) {
                const std::vector<UsageTrendPoint>& points = trends[located[k].trend]->points;
                const std::size_t p = located[k].point;
                if (!addChecked(cost, points[p].cost)) {
                    return std::nullopt;
                }
                if (!startsSegment && (points[p].startsSegment || p == 0 ||
                                       points[p - 1].at != total.points.back().at)) {
                    startsSegment = true;
                }
            }
            total.points.push_back({located[i].at, cost, startsSegment});
        }
        i = j;
    }
    if (total.points.empty()) {
        return std::nullopt;
    }
    const bool productsComplete = std::all_of(trends.begin(), trends.end(),
                                              [](const UsageTrend* t) { return t->isComplete; });
    total.isComplete = productsComplete && sameDates && currencyTotals &&
                       currencyTotals->usageCost &&
                       *currencyTotals->usageCost == total.points.back().cost;
    return total;
}

}  // namespace

std::pair<std::vector<UsageTrend>, std::vector<UsageTrend>> build(
    const Cycle& cycle, Instant now, const std::vector<std::vector<UsageTrendObservation>>& series,
    const std::vector<UsageProductTotal>& productTotals, const std::vector<CurrencyTotals>& totals,
    bool usageComplete, std::stop_token stop) {
    std::vector<Series> refs;
    refs.reserve(series.size());
    StopCheck checkStop(stop);
    for (const auto& list : series) {
        checkStop(list.size());
        Series& out = refs.emplace_back();
        out.reserve(list.size());
        for (const UsageTrendObservation& o : list) {
            out.push_back(
                {&o.serviceName, &o.currency, &o.period, o.cumulative ? &*o.cumulative : nullptr});
        }
    }
    return build(cycle, now, refs, productTotals, totals, usageComplete, stop);
}

std::pair<std::vector<UsageTrend>, std::vector<UsageTrend>> build(
    const Cycle& cycle, Instant now, const std::vector<Series>& series,
    const std::vector<UsageProductTotal>& productTotals, const std::vector<CurrencyTotals>& totals,
    bool usageComplete, std::stop_token stop) {
    StopCheck checkStop(stop);
    // 1. File the series by product.
    std::unordered_map<Key, std::vector<const Series*>> filed;
    for (const Series& s : series) {
        checkStop(s.size());
        if (s.empty()) {
            continue;
        }
        const UsageTrendObservationRef& first = filingObservation(s);
        filed[Key{*first.serviceName, *first.currency}].push_back(&s);
    }

    // 2. Product trends. Every product total of one key sees the same series, so the curve
    // is made once per key.
    const Instant limit = now < cycle.end ? now : cycle.end;
    std::unordered_map<Key, std::optional<ProductCurve>> curves;
    std::vector<UsageTrend> productTrends;
    for (const UsageProductTotal& total : productTotals) {
        checkStop();
        if (total.source != cumulativeSource) {
            continue;
        }
        const Key key{total.serviceName, total.currency};
        const auto filing = filed.find(key);
        if (filing == filed.end()) {
            continue;
        }
        auto [cached, isNew] = curves.try_emplace(key);
        if (isNew) {
            cached->second = productCurve(filing->second, key, cycle, limit, checkStop);
        }
        if (!cached->second) {
            continue;
        }
        const ProductCurve& curve = *cached->second;
        const bool flag = total.isComplete && usageComplete && curve.seriesComplete;
        const bool complete = flag && total.cost && *total.cost == curve.points.back().cost;
        productTrends.push_back({total.currency, total.serviceName, curve.points, complete,
                                 std::string(cumulativeSource)});
    }

    // 3. Ascending by currency, then service name.
    struct SortKey {
        std::string currency;
        std::string service;
    };
    std::vector<SortKey> sortKeys;
    sortKeys.reserve(productTrends.size());
    for (const UsageTrend& t : productTrends) {
        checkStop();
        sortKeys.push_back({nfc(t.currency), nfc(t.serviceName)});
    }
    std::vector<std::size_t> order(productTrends.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (int c = compareScalar(sortKeys[a].currency, sortKeys[b].currency); c != 0) {
            return c < 0;
        }
        return compareScalar(sortKeys[a].service, sortKeys[b].service) < 0;
    });
    std::vector<UsageTrend> sortedTrends;
    sortedTrends.reserve(productTrends.size());
    for (std::size_t i : order) {
        sortedTrends.push_back(std::move(productTrends[i]));
    }

    // 4. The currencies of all product totals, each under the first text that names it.
    struct CurrencyGroup {
        std::string text;
        std::size_t productTotalCount = 0;
        std::vector<const UsageTrend*> trends;
        const CurrencyTotals* totals = nullptr;
    };
    std::unordered_map<std::string, CurrencyGroup> groups;
    for (const UsageProductTotal& total : productTotals) {
        auto [group, isNew] = groups.try_emplace(nfc(total.currency));
        if (isNew) {
            group->second.text = total.currency;
        }
        ++group->second.productTotalCount;
    }
    for (const UsageTrend& trend : sortedTrends) {
        groups.at(nfc(trend.currency)).trends.push_back(&trend);
    }
    for (const CurrencyTotals& entry : totals) {
        const auto group = groups.find(nfc(entry.currency));
        if (group != groups.end() && group->second.totals == nullptr) {
            group->second.totals = &entry;
        }
    }
    std::vector<const std::string*> currencies;
    currencies.reserve(groups.size());
    for (const auto& [normalised, group] : groups) {
        currencies.push_back(&normalised);
    }
    std::sort(currencies.begin(), currencies.end(),
              [](const std::string* a, const std::string* b) { return compareScalar(*a, *b) < 0; });

    // 5. Total trends.
    std::vector<UsageTrend> totalTrends;
    for (const std::string* currency : currencies) {
        const CurrencyGroup& group = groups.at(*currency);
        if (group.trends.size() != group.productTotalCount) {
            continue;
        }
        if (auto trend = totalTrend(group.text, group.trends, group.totals, checkStop)) {
            totalTrends.push_back(std::move(*trend));
        }
    }
    return {std::move(sortedTrends), std::move(totalTrends)};
}

}  // namespace spendlark::UsageTrendBuilder

std::size_t std::hash<spendlark::UsageTrendBuilder::Key>::operator()(
    const spendlark::UsageTrendBuilder::Key& key) const {
    return spendlark::detail::hashAll(spendlark::nfc(key.service), spendlark::nfc(key.currency));
}
