#include "core/api/WireRecords.h"

#include <array>
#include <type_traits>
#include <utility>

#include "core/model/Records.h"
#include "core/model/Text.h"

namespace spendlark {

namespace {

// The nine texts of a dimension, in declaration order.
using DimensionFields = std::array<const std::optional<SharedText>*, 9>;

DimensionFields fieldsOf(const UsageDimension& d) {
    return {&d.subscription, &d.zone,        &d.currency,     &d.service,     &d.family,
            &d.description,  &d.pricingUnit, &d.consumedUnit, &d.billingStart};
}

// The columns that UsageDimension(row) copies, in the same order.
DimensionFields fieldsOf(const Usage& row) {
    return {&row.SubscriptionId,    &row.ZoneId,
            &row.BillingCurrency,   &row.ServiceName,
            &row.ServiceFamilyName, &row.ChargeDescription,
            &row.PricingUnit,       &row.ConsumedUnit,
            &row.BillingPeriodStart};
}

bool sameField(const std::optional<SharedText>& a, const std::optional<SharedText>& b) {
    return a.has_value() == b.has_value() && (!a || a->sharesWith(*b) || equivalent(*a, *b));
}

bool sameFields(const DimensionFields& a, const DimensionFields& b) {
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!sameField(*a[i], *b[i])) {
            return false;
        }
    }
    return true;
}

// Absent and empty hash apart; texts hash by their canonical form.
std::size_t hashOfFields(const DimensionFields& fields) {
    std::size_t seed = 0;
    for (const auto* field : fields) {
        detail::hashMix(seed, *field ? canonicalHash(**field) * 31 + 1 : 0);
    }
    return seed;
}

}  // namespace

UsageDimension::UsageDimension(const Usage& usage)
    : subscription(usage.SubscriptionId),
      zone(usage.ZoneId),
      currency(usage.BillingCurrency),
      service(usage.ServiceName),
      family(usage.ServiceFamilyName),
      description(usage.ChargeDescription),
      pricingUnit(usage.PricingUnit),
      consumedUnit(usage.ConsumedUnit),
      billingStart(usage.BillingPeriodStart) {}

bool operator==(const UsageDimension& a, const UsageDimension& b) {
    return sameFields(fieldsOf(a), fieldsOf(b));
}

std::size_t UsageDimension::hash() const {
    return hashOfFields(fieldsOf(*this));
}

bool sameUsageDimension(const Usage& a, const Usage& b) {
    return sameFields(fieldsOf(a), fieldsOf(b));
}

std::size_t usageDimensionHash(const Usage& row) {
    return hashOfFields(fieldsOf(row));
}

}  // namespace spendlark

namespace spendlark::json {

PageInfo Coding<PageInfo>::decode(Value& value) {
    Object o = value.object();
    PageInfo p;
    p.page = o.optional<std::int64_t>("page");
    p.total_pages = o.optional<std::int64_t>("total_pages");
    return p;
}

PageInfo Coding<PageInfo>::read(Scanner& in) {
    // As in Envelope's read: "page" is looked up from the start, "total_pages" from after the
    // "page" found, round to the start.
    std::optional<Scanner::Mark> page;
    std::optional<Scanner::Mark> firstTotal;
    std::optional<Scanner::Mark> totalAfterPage;
    if (in.objectBegin()) {
        do {
            const std::string_view key = in.key();
            if (key == "page") {
                if (!page) {
                    page = in.mark();
                }
            } else if (key == "total_pages") {
                const Scanner::Mark at = in.mark();
                if (!firstTotal) {
                    firstTotal = at;
                }
                if (page && !totalAfterPage) {
                    totalAfterPage = at;
                }
            }
            in.skipValue();
        } while (in.objectMore());
    }
    const Scanner::Mark end = in.mark();
    PageInfo p;
    if (page) {
        in.seek(*page);
        p.page = Coding<std::optional<std::int64_t>>::read(in);
    }
    if (const auto& total = totalAfterPage ? totalAfterPage : firstTotal) {
        in.seek(*total);
        p.total_pages = Coding<std::optional<std::int64_t>>::read(in);
    }
    in.seek(end);
    return p;
}

namespace {

// Identifiers and timestamps are short texts the API makes: ids of 32 hex digits, ISO 8601
// times of 20 to 35 bytes. One past this is no value of a real answer; it fails the answer as
// corrupted data before it is copied, rather than being copied, hashed and parsed for seconds
// after a stop.
constexpr std::size_t maxShortTextBytes = 1024;

struct ShortText {
    std::string text;
};

}  // namespace

template <>
struct Coding<ShortText> {
    static ShortText decode(Value& v) {
        const std::string_view text = v.stringView();
        if (text.size() > maxShortTextBytes) {
            v.fail(DecodeError::Kind::dataCorrupted);
        }
        return {Coding<std::string>::decode(v)};
    }
    static ShortText read(Scanner& in) { return {in.string(maxShortTextBytes)}; }
};

namespace {

std::string shortText(Object& o, std::string_view key) {
    return std::move(o.required<ShortText>(key).text);
}

std::optional<std::string> optionalShortText(Object& o, std::string_view key) {
    auto t = o.optional<ShortText>(key);
    return t ? std::optional(std::move(t->text)) : std::nullopt;
}

}  // namespace

APIStatus::Item Coding<APIStatus::Item>::decode(Value& value) {
    Object o = value.object();
    APIStatus::Item i;
    i.code = o.optional<std::int64_t>("code");
    i.message = o.optional<std::string>("message");
    return i;
}

APIStatus Coding<APIStatus>::decode(Value& value) {
    Object o = value.object();
    APIStatus s;
    s.success = o.optional<bool>("success");
    s.errors = o.optional<std::vector<APIStatus::Item>>("errors");
    return s;
}

Anchor Coding<Anchor>::decode(Value& value) {
    Object o = value.object();
    Anchor a;
    a.id = shortText(o, "id");
    a.billing_cycle_anchor_timestamp = shortText(o, "billing_cycle_anchor_timestamp");
    a.start_timestamp = shortText(o, "start_timestamp");
    a.end_timestamp = optionalShortText(o, "end_timestamp");
    return a;
}

Info Coding<Info>::decode(Value& value) {
    Object o = value.object();
    Info i;
    i.covered = o.required<bool>("covered");
    i.subscriptions = o.required<std::vector<Anchor>>("subscriptions");
    return i;
}

RatePlan Coding<RatePlan>::decode(Value& value) {
    Object o = value.object();
    RatePlan r;
    r.id = o.optional<std::string>("id");
    r.currency = o.optional<std::string>("currency");
    r.externally_managed = o.optional<bool>("externally_managed");
    return r;
}

Subscription Coding<Subscription>::decode(Value& value) {
    Object o = value.object();
    Subscription s;
    s.id = optionalShortText(o, "id");
    s.currency = o.optional<std::string>("currency");
    s.price = o.optional<Decimal>("price");
    s.current_period_start = optionalShortText(o, "current_period_start");
    s.current_period_end = optionalShortText(o, "current_period_end");
    s.state = o.optional<std::string>("state");
    s.frequency = o.optional<std::string>("frequency");
    s.initial_period_start = optionalShortText(o, "initial_period_start");
    s.rate_plan = o.optional<RatePlan>("rate_plan");
    return s;
}

Zone Coding<Zone>::decode(Value& value) {
    Object o = value.object();
    Zone z;
    z.id = o.required<std::string>("id");
    z.name = o.required<std::string>("name");
    return z;
}

namespace {

// Reads an object's members in one pass, calling read(field) for each member whose key
// fieldOf knows (its field's number, below 32) and passing over the others. Returns the
// fields met. A known key given twice declines: the checking reader's look-ups, which go
// round the object from the last one found, decide which of the two counts.
//
// A field that fails in the one pass (a value refused past the checking reader's size) fails
// the record under its key once the object is read to its end, where the readers around it
// go on.
template <class FieldOf, class Read>
std::uint32_t readMembers(Scanner& in, FieldOf fieldOf, Read read) {
    std::uint32_t seen = 0;
    std::optional<DecodeError> failure;
    if (in.objectBegin()) {
        do {
            const std::string_view key = in.key();
            const int field = fieldOf(key);
            if (field < 0) {
                in.skipValue();
                continue;
            }
            const std::uint32_t bit = std::uint32_t{1} << field;
            if ((seen & bit) != 0) {
                Scanner::decline();
            }
            seen |= bit;
            // A key written with escapes is given in a buffer that the next key reuses.
            const bool escaped = in.keyEscaped();
            const std::string escapedKey = escaped ? std::string(key) : std::string();
            try {
                read(field);
            } catch (const DecodeError& e) {
                if (!failure) {
                    std::vector<std::string> path = {escaped ? escapedKey : std::string(key)};
                    path.insert(path.end(), e.codingPath().begin(), e.codingPath().end());
                    failure.emplace(e.kind(), std::move(path));
                }
            }
        } while (in.objectMore());
    }
    if (failure) {
        throw *failure;
    }
    return seen;
}

// Required fields that are missing fail the record: the checking reader names them.
void requireFields(std::uint32_t seen, std::uint32_t required) {
    if ((seen & required) != required) {
        Scanner::decline();
    }
}

template <class T>
void readField(Scanner& in, T& target) {
    target = Coding<T>::read(in);
}

void readShortText(Scanner& in, std::string& target) {
    target = Coding<ShortText>::read(in).text;
}

void readShortText(Scanner& in, std::optional<std::string>& target) {
    auto t = Coding<std::optional<ShortText>>::read(in);
    target = t ? std::optional(std::move(t->text)) : std::nullopt;
}

}  // namespace

Anchor Coding<Anchor>::read(Scanner& in) {
    Anchor a;
    const std::uint32_t seen = readMembers(
        in,
        [](std::string_view key) {
            return key == "id"                               ? 0
                   : key == "billing_cycle_anchor_timestamp" ? 1
                   : key == "start_timestamp"                ? 2
                   : key == "end_timestamp"                  ? 3
                                                             : -1;
        },
        [&](int field) {
            switch (field) {
                case 0:
                    return readShortText(in, a.id);
                case 1:
                    return readShortText(in, a.billing_cycle_anchor_timestamp);
                case 2:
                    return readShortText(in, a.start_timestamp);
                default:
                    return readShortText(in, a.end_timestamp);
            }
        });
    requireFields(seen, 0b111);
    return a;
}

Info Coding<Info>::read(Scanner& in) {
    Info i;
    const std::uint32_t seen = readMembers(
        in,
        [](std::string_view key) { return key == "covered"         ? 0
                                          : key == "subscriptions" ? 1
                                                                   : -1; },
        [&](int field) {
            if (field == 0) {
                readField(in, i.covered);
            } else {
                readField(in, i.subscriptions);
            }
        });
    requireFields(seen, 0b11);
    return i;
}

RatePlan Coding<RatePlan>::read(Scanner& in) {
    RatePlan r;
    readMembers(
        in,
        [](std::string_view key) {
            return key == "id" ? 0 : key == "currency" ? 1 : key == "externally_managed" ? 2 : -1;
        },
        [&](int field) {
            switch (field) {
                case 0:
                    return readField(in, r.id);
                case 1:
                    return readField(in, r.currency);
                default:
                    return readField(in, r.externally_managed);
            }
        });
    return r;
}

Subscription Coding<Subscription>::read(Scanner& in) {
    Subscription s;
    readMembers(
        in,
        [](std::string_view key) {
            return key == "id"                     ? 0
                   : key == "currency"             ? 1
                   : key == "price"                ? 2
                   : key == "current_period_start" ? 3
                   : key == "current_period_end"   ? 4
                   : key == "state"                ? 5
                   : key == "frequency"            ? 6
                   : key == "initial_period_start" ? 7
                   : key == "rate_plan"            ? 8
                                                   : -1;
        },
        [&](int field) {
            switch (field) {
                case 0:
                    return readShortText(in, s.id);
                case 1:
                    return readField(in, s.currency);
                case 2:
                    return readField(in, s.price);
                case 3:
                    return readShortText(in, s.current_period_start);
                case 4:
                    return readShortText(in, s.current_period_end);
                case 5:
                    return readField(in, s.state);
                case 6:
                    return readField(in, s.frequency);
                case 7:
                    return readShortText(in, s.initial_period_start);
                default:
                    return readField(in, s.rate_plan);
            }
        });
    return s;
}

Zone Coding<Zone>::read(Scanner& in) {
    Zone z;
    const std::uint32_t seen = readMembers(
        in, [](std::string_view key) { return key == "id"     ? 0
                                              : key == "name" ? 1
                                                              : -1; },
        [&](int field) { readField(in, field == 0 ? z.id : z.name); });
    requireFields(seen, 0b11);
    return z;
}

namespace {

// The 13 columns of a usage row that are read, by their key; -1 for the others. By length
// first: rows have twice as many columns as are read.
int usageColumn(std::string_view key) {
    switch (key.size()) {
        case 6:
            return key == "ZoneId" ? 0 : -1;
        case 11:
            return key == "ServiceName" ? 1 : key == "PricingUnit" ? 2 : -1;
        case 12:
            return key == "ConsumedUnit" ? 3 : -1;
        case 14:
            return key == "ContractedCost" ? 4 : key == "SubscriptionId" ? 5 : -1;
        case 15:
            return key == "BillingCurrency" ? 6 : key == "ChargePeriodEnd" ? 7 : -1;
        case 17:
            return key == "ChargePeriodStart"   ? 8
                   : key == "ChargeDescription" ? 9
                   : key == "ServiceFamilyName" ? 10
                                                : -1;
        case 18:
            return key == "BillingPeriodStart" ? 11 : -1;
        case 23:
            return key == "CumulatedContractedCost" ? 12 : -1;
        default:
            return -1;
    }
}

// Calls f with the row's member for a column of usageColumn.
template <class F>
void withColumn(Usage& u, int column, F&& f) {
    switch (column) {
        case 0:
            return f(u.ZoneId);
        case 1:
            return f(u.ServiceName);
        case 2:
            return f(u.PricingUnit);
        case 3:
            return f(u.ConsumedUnit);
        case 4:
            return f(u.ContractedCost);
        case 5:
            return f(u.SubscriptionId);
        case 6:
            return f(u.BillingCurrency);
        case 7:
            return f(u.ChargePeriodEnd);
        case 8:
            return f(u.ChargePeriodStart);
        case 9:
            return f(u.ChargeDescription);
        case 10:
            return f(u.ServiceFamilyName);
        case 11:
            return f(u.BillingPeriodStart);
        case 12:
            return f(u.CumulatedContractedCost);
        default:
            return;
    }
}

}  // namespace

Usage Coding<Usage>::decode(Value& value) {
    // Rows run to hundreds of thousands with twice as many columns as are read: one pass
    // over each row in the answer's order. Of a repeated key the first counts, as it does
    // for look-ups by key.
    Usage u;
    std::uint32_t seen = 0;
    value.object().forEachField([&](std::string_view key, Value& v) {
        const int column = usageColumn(key);
        if (column >= 0 && (seen & (1u << column)) == 0) {
            seen |= 1u << column;
            withColumn(u, column, [&v](auto& target) {
                target = v.get<std::remove_reference_t<decltype(target)>>();
            });
        }
    });
    return u;
}

void Coding<Usage>::readInto(Scanner& in, Usage& u) {
    std::uint32_t seen = 0;
    std::size_t index = 0;
    if (in.objectBegin()) {
        do {
            int column;
            if (const auto* noted = in.notedKey(index)) {
                column = noted->tag;
            } else {
                const std::string_view key = in.key();
                column = usageColumn(key);
                // A key spelled with escapes is not what the next row's bytes are compared with.
                if (!in.keyEscaped()) {
                    in.noteKey(index, key, column);
                }
            }
            const std::size_t at = index++;
            if (column >= 0 && (seen & (1u << column)) == 0) {
                seen |= 1u << column;
                withColumn(u, column, [&in, column](auto& target) {
                    using Target = std::remove_reference_t<decltype(target)>;
                    if constexpr (std::is_same_v<Target, std::optional<SharedText>>) {
                        // Each column remembers its last text: neighbouring rows repeat it.
                        if (!in.null()) {
                            target = in.sharedString(static_cast<std::size_t>(column));
                        }
                    } else {
                        target = Coding<Target>::read(in);
                    }
                });
            } else {
                in.skipNotedValue(at);
            }
        } while (in.objectMore());
    }
}

}  // namespace spendlark::json
