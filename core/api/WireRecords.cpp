#include "core/api/WireRecords.h"

#include <array>
#include <type_traits>

#include "core/model/Records.h"
#include "core/model/Text.h"

namespace spendlark {

namespace {

// The nine texts of a dimension, in declaration order.
using DimensionFields = std::array<const std::optional<std::string>*, 9>;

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

bool sameField(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    return a.has_value() == b.has_value() && (!a || equivalent(*a, *b));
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
    a.id = o.required<std::string>("id");
    a.billing_cycle_anchor_timestamp = o.required<std::string>("billing_cycle_anchor_timestamp");
    a.start_timestamp = o.required<std::string>("start_timestamp");
    a.end_timestamp = o.optional<std::string>("end_timestamp");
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
    s.id = o.optional<std::string>("id");
    s.currency = o.optional<std::string>("currency");
    s.price = o.optional<Decimal>("price");
    s.current_period_start = o.optional<std::string>("current_period_start");
    s.current_period_end = o.optional<std::string>("current_period_end");
    s.state = o.optional<std::string>("state");
    s.frequency = o.optional<std::string>("frequency");
    s.initial_period_start = o.optional<std::string>("initial_period_start");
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

Usage Coding<Usage>::decode(Value& value) {
    // Rows run to hundreds of thousands with twice as many columns as are read: one pass
    // over each row in the answer's order. Of a repeated key the first counts, as it does
    // for look-ups by key.
    Usage u;
    std::uint32_t seen = 0;
    const auto take = [&seen](int column, auto& target, Value& v) {
        if ((seen & (1u << column)) == 0) {
            seen |= 1u << column;
            target = v.get<std::remove_reference_t<decltype(target)>>();
        }
    };
    value.object().forEachField([&](std::string_view key, Value& v) {
        switch (key.size()) {
            case 6:
                if (key == "ZoneId") {
                    take(0, u.ZoneId, v);
                }
                break;
            case 11:
                if (key == "ServiceName") {
                    take(1, u.ServiceName, v);
                } else if (key == "PricingUnit") {
                    take(2, u.PricingUnit, v);
                }
                break;
            case 12:
                if (key == "ConsumedUnit") {
                    take(3, u.ConsumedUnit, v);
                }
                break;
            case 14:
                if (key == "ContractedCost") {
                    take(4, u.ContractedCost, v);
                } else if (key == "SubscriptionId") {
                    take(5, u.SubscriptionId, v);
                }
                break;
            case 15:
                if (key == "BillingCurrency") {
                    take(6, u.BillingCurrency, v);
                } else if (key == "ChargePeriodEnd") {
                    take(7, u.ChargePeriodEnd, v);
                }
                break;
            case 17:
                if (key == "ChargePeriodStart") {
                    take(8, u.ChargePeriodStart, v);
                } else if (key == "ChargeDescription") {
                    take(9, u.ChargeDescription, v);
                } else if (key == "ServiceFamilyName") {
                    take(10, u.ServiceFamilyName, v);
                }
                break;
            case 18:
                if (key == "BillingPeriodStart") {
                    take(11, u.BillingPeriodStart, v);
                }
                break;
            case 23:
                if (key == "CumulatedContractedCost") {
                    take(12, u.CumulatedContractedCost, v);
                }
                break;
            default:
                break;
        }
    });
    return u;
}

}  // namespace spendlark::json
