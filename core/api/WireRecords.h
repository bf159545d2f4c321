#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/model/Decimal.h"
#include "core/model/Json.h"

// Records of the billing API's answers. Private to the billing client: decoded, never encoded.
// Field names are the JSON keys exactly as the API spells them.
namespace spendlark {

// The "result_info" object of list answers.
struct PageInfo {
    std::optional<std::int64_t> page;
    std::optional<std::int64_t> total_pages;
};

// The top-level object of every answer. T = std::optional<U> accepts a null "result";
// the "result" key itself is always required.
template <class T>
struct Envelope {
    bool success = false;
    T result{};
    std::optional<PageInfo> result_info;
};

// A loose reading of an answer body, used to analyse failures.
struct APIStatus {
    struct Item {
        std::optional<std::int64_t> code;
        std::optional<std::string> message;
    };
    std::optional<bool> success;
    std::optional<std::vector<Item>> errors;
};

// One billing anchor; timestamps stay text until parsed.
struct Anchor {
    std::string id;
    std::string billing_cycle_anchor_timestamp;
    std::string start_timestamp;
    std::optional<std::string> end_timestamp;
};

// The billable-usage information of an account.
struct Info {
    bool covered = false;
    std::vector<Anchor> subscriptions;
};

struct RatePlan {
    std::optional<std::string> id;
    std::optional<std::string> currency;
    std::optional<bool> externally_managed;
};

// Every field optional so that an incomplete subscription still decodes.
struct Subscription {
    std::optional<std::string> id;
    std::optional<std::string> currency;
    std::optional<Decimal> price;
    std::optional<std::string> current_period_start;
    std::optional<std::string> current_period_end;
    std::optional<std::string> state;
    std::optional<std::string> frequency;
    std::optional<std::string> initial_period_start;
    std::optional<RatePlan> rate_plan;
};

struct Zone {
    std::string id;
    std::string name;
};

// One billable-usage row; every column optional. Its texts share buffers with equal texts of
// other rows read from the same answer.
struct Usage {
    std::optional<SharedText> BillingCurrency;
    std::optional<Decimal> ContractedCost;
    std::optional<Decimal> CumulatedContractedCost;
    std::optional<SharedText> ChargePeriodStart;
    std::optional<SharedText> ChargePeriodEnd;
    std::optional<SharedText> ServiceName;
    std::optional<SharedText> SubscriptionId;
    std::optional<SharedText> ZoneId;
    std::optional<SharedText> BillingPeriodStart;
    std::optional<SharedText> PricingUnit;
    std::optional<SharedText> ConsumedUnit;
    std::optional<SharedText> ChargeDescription;
    std::optional<SharedText> ServiceFamilyName;
};

// The identity of one billed dimension of usage rows: everything but costs and charge period.
// Texts compare and hash as canonically equivalent Unicode (their NFC forms); an absent
// field differs from an empty one.
struct UsageDimension {
    std::optional<SharedText> subscription;
    std::optional<SharedText> zone;
    std::optional<SharedText> currency;
    std::optional<SharedText> service;
    std::optional<SharedText> family;
    std::optional<SharedText> description;
    std::optional<SharedText> pricingUnit;
    std::optional<SharedText> consumedUnit;
    std::optional<SharedText> billingStart;

    UsageDimension() = default;
    explicit UsageDimension(const Usage& usage);

    std::size_t hash() const;
    friend bool operator==(const UsageDimension& a, const UsageDimension& b);
};

// UsageDimension(a) == UsageDimension(b) and UsageDimension(row).hash(), without copying the
// rows' texts.
bool sameUsageDimension(const Usage& a, const Usage& b);
std::size_t usageDimensionHash(const Usage& row);

}  // namespace spendlark

template <>
struct std::hash<spendlark::UsageDimension> {
    std::size_t operator()(const spendlark::UsageDimension& d) const noexcept { return d.hash(); }
};

namespace spendlark::json {

template <>
struct Coding<PageInfo> {
    static PageInfo decode(Value& value);
    static PageInfo read(Scanner& in);
};
template <>
struct Coding<APIStatus::Item> {
    static APIStatus::Item decode(Value& value);
};
template <>
struct Coding<APIStatus> {
    static APIStatus decode(Value& value);
};
template <>
struct Coding<Anchor> {
    static Anchor decode(Value& value);
    static Anchor read(Scanner& in);
};
template <>
struct Coding<Info> {
    static Info decode(Value& value);
    static Info read(Scanner& in);
};
template <>
struct Coding<RatePlan> {
    static RatePlan decode(Value& value);
    static RatePlan read(Scanner& in);
};
template <>
struct Coding<Subscription> {
    static Subscription decode(Value& value);
    static Subscription read(Scanner& in);
};
template <>
struct Coding<Zone> {
    static Zone decode(Value& value);
    static Zone read(Scanner& in);
};
template <>
struct Coding<Usage> {
    static Usage decode(Value& value);
    static Usage read(Scanner& in) {
        Usage u;
        readInto(in, u);
        return u;
    }
    static void readInto(Scanner& in, Usage& u);
};

namespace detail {
template <class T>
struct IsList : std::false_type {};
template <class T>
struct IsList<std::vector<T>> : std::true_type {};
}  // namespace detail

template <class T>
struct Coding<Envelope<T>> {
    static Envelope<T> decode(Value& value) {
        Object o = value.object();
        Envelope<T> e;
        e.success = o.required<bool>("success");
        // For a non-optional T a null result fails inside field(); for std::optional<U>
        // null is none, while a missing key still fails.
        e.result = o.required<T>("result");
        e.result_info = o.optional<PageInfo>("result_info");
        return e;
    }

    // The same in one pass, for large results. Look-ups by key go round the object from where
    // the last one stopped: "success" from the start, "result" from after the "success" found,
    // "result_info" from after the "result" found. Keys given twice are resolved the same way,
    // so the fields are those that decode() finds.
    static Envelope<T> read(Scanner& in) requires ReadsInOnePass<T> {
        using Mark = Scanner::Mark;
        Envelope<T> e;
        bool success = false;
        std::optional<Mark> firstResult;
        std::optional<Mark> resultAfterSuccess;
        std::optional<Mark> firstInfo;
        std::optional<Mark> infoAfterFirstResult;
        std::optional<Mark> infoAfterResultAfterSuccess;
        std::optional<Mark> readResult;            // where e.result was read from
        std::optional<DecodeError> resultFailure;  // of the result read from there
        if (in.objectBegin()) {
            do {
                const std::string_view key = in.key();
                if (key == "success") {
                    if (success) {
                        in.skipValue();
                    } else {
                        success = true;
                        e.success = in.boolean();
                    }
                } else if (key == "result") {
                    const Mark at = in.mark();
                    const bool first = !firstResult;
                    const bool found = success && !resultAfterSuccess;
                    if (first) {
                        firstResult = at;
                    }
                    if (found) {
                        resultAfterSuccess = at;
                    }
                    // After "success" the first result is the one decode() finds. An answer
                    // without "success" is refused whatever its result holds, so a result
                    // ahead of it is only read when "success" turns up late (answers that send
                    // it last name it near their end).
                    if (found || (first && in.tailMentions("\"success\""))) {
                        e.result = T{};
                        resultFailure.reset();
                        try {
                            e.result = resultOf(in);
                        } catch (const DecodeError& failure) {
                            // Told once the rest of the text is read: another failure may
                            // come first.
                            resultFailure = failure;
                        }
                        readResult = at;
                    } else {
                        in.skipValue();
                    }
                } else if (key == "result_info") {
                    const Mark at = in.mark();
                    if (!firstInfo) {
                        firstInfo = at;
                    }
                    if (firstResult && !infoAfterFirstResult) {
                        infoAfterFirstResult = at;
                    }
                    if (resultAfterSuccess && !infoAfterResultAfterSuccess) {
                        infoAfterResultAfterSuccess = at;
                    }
                    in.skipValue();
                } else {
                    in.skipValue();
                }
            } while (in.objectMore());
        }
        in.finish();
        // The whole text is known to be well formed, so these are decode()'s failures too;
        // refused without building any record of a result that may be huge.
        if (!success) {
            throw DecodeError(DecodeError::Kind::keyNotFound, {"success"});
        }
        const std::optional<Mark>& result = resultAfterSuccess ? resultAfterSuccess : firstResult;
        if (!result) {
            throw DecodeError(DecodeError::Kind::keyNotFound, {"result"});
        }
        const Mark end = in.mark();
        if (!readResult || readResult->at != result->at) {
            e.result = T{};
            in.seek(*result);
            try {
                e.result = resultOf(in);
            } catch (const DecodeError& failure) {
                throw inResult(failure);
            }
        } else if (resultFailure) {
            throw inResult(*resultFailure);
        }
        const std::optional<Mark>& infoAfter =
            resultAfterSuccess ? infoAfterResultAfterSuccess : infoAfterFirstResult;
        if (const std::optional<Mark>& info = infoAfter ? infoAfter : firstInfo) {
            in.seek(*info);
            e.result_info = Coding<std::optional<PageInfo>>::read(in);
        }
        in.seek(end);
        return e;
    }

private:
    // The answer's own list: in a text past the checking reader's size, an element the one
    // pass declines is read by the checking reader alone.
    static T resultOf(Scanner& in) {
        if constexpr (detail::IsList<T>::value) {
            return Coding<T>::read(in, in.checksElements());
        } else {
            return Coding<T>::read(in);
        }
    }
    static DecodeError inResult(const DecodeError& failure) {
        std::vector<std::string> path = {"result"};
        path.insert(path.end(), failure.codingPath().begin(), failure.codingPath().end());
        return DecodeError(failure.kind(), std::move(path));
    }
};

}  // namespace spendlark::json
