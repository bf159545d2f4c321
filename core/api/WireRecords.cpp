#include "core/api/WireRecords.h"

#include <array>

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
    Object o = value.object();
    Usage u;
    u.BillingCurrency = o.optional<std::string>("BillingCurrency");
    u.ContractedCost = o.optional<Decimal>("ContractedCost");
    u.CumulatedContractedCost = o.optional<Decimal>("CumulatedContractedCost");
    u.ChargePeriodStart = o.optional<std::string>("ChargePeriodStart");
    u.ChargePeriodEnd = o.optional<std::string>("ChargePeriodEnd");
    u.ServiceName = o.optional<std::string>("ServiceName");
    u.SubscriptionId = o.optional<std::string>("SubscriptionId");
    u.ZoneId = o.optional<std::string>("ZoneId");
    u.BillingPeriodStart = o.optional<std::string>("BillingPeriodStart");
    u.PricingUnit = o.optional<std::string>("PricingUnit");
    u.ConsumedUnit = o.optional<std::string>("ConsumedUnit");
    u.ChargeDescription = o.optional<std::string>("ChargeDescription");
    u.ServiceFamilyName = o.optional<std::string>("ServiceFamilyName");
    return u;
}

}  // namespace spendlark::json
