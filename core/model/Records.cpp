/*
 * Adds up one currency's total and turns the model's records into JSON and back. Apart from the
 * account source, which is a single text, a decoder opens the value as an object, fills a local
 * record key by key and returns it. The matching encoder writes the same key names, so a key must
 * be changed in both or stored records stop being readable. Records nest through their types: a
 * charge's period goes through the coding of Cycle, a trend's points through that of
 * UsageTrendPoint. Nothing here keeps state between calls.
 */
#include "core/model/Records.h"

#include <stdexcept>

namespace spendlark {

// The forecast plays no part in the sum. With complete figures, a fixed cost of 20 and a usage
// cost of 1.5 give 21.5. If the usage cost is unknown the result is empty rather than 20, so a
// partial sum can't pass for the whole.
std::optional<Decimal> CurrencyTotals::total() const {
    // Has to come before the addition: reading an empty optional with * is undefined behaviour.
    if (!isComplete || !fixedCost || !usageCost) {
        return std::nullopt;
    }
    // Only an overflow becomes an empty result; an exception of another type still reaches the
    // caller.
    try {
        return *fixedCost + *usageCost;
    } catch (const std::overflow_error&) {
        return std::nullopt;  // beyond any decimal, which only corrupt figures reach
    }
}

}  // namespace spendlark

namespace spendlark::json {

// The match is exact, case included: "sample" is accepted, while "Sample" and an empty text end in
// fail().
AccountSource Coding<AccountSource>::decode(Value& value) {
    const std::string_view raw = value.stringView();
    if (raw == "cloudflare") {
        return AccountSource::cloudflare;
    }
    if (raw == "sample") {
        return AccountSource::sample;
    }
    // No return follows, so this relies on fail() not coming back.
    value.fail(DecodeError::Kind::dataCorrupted);
}

// Whatever isn't sample is written as "cloudflare". A new enumerator needs its own text here and
// its own branch in decode(), or it would come back as cloudflare.
void Coding<AccountSource>::encode(Writer& out, const AccountSource& source) {
    out.string(source == AccountSource::sample ? "sample" : "cloudflare");
}

AccountProfile Coding<AccountProfile>::decode(Value& value) {
    Object o = value.object();
    AccountProfile a;
    a.id = o.required<std::string>("id");
    a.name = o.required<std::string>("name");
    // The one default of the stored forms: lists from before sources existed.
    a.source = o.field<AccountSource>("source").value_or(AccountSource::cloudflare);
    return a;
}

// The source is written even when it is the default, so a profile read without one has it once it
// is stored again.
void Coding<AccountProfile>::encode(Writer& out, const AccountProfile& a) {
    out.beginObject().field("id", a.id).field("name", a.name).field("source", a.source).endObject();
}

// The two instants are taken as they stand: that start lies before end is not checked here.
Cycle Coding<Cycle>::decode(Value& value) {
    Object o = value.object();
    Cycle c;
    c.start = o.required<Instant>("start");
    c.end = o.required<Instant>("end");
    return c;
}

void Coding<Cycle>::encode(Writer& out, const Cycle& c) {
    out.beginObject().field("start", c.start).field("end", c.end).endObject();
}

FixedSubscription Coding<FixedSubscription>::decode(Value& value) {
    Object o = value.object();
    FixedSubscription s;
    s.id = o.required<std::string>("id");
    s.currency = o.required<std::string>("currency");
    // Read as optional so that an unknown price stays empty. Zero would be a real price and would
    // enter the sums as one.
    s.price = o.optional<Decimal>("price");
    s.period = o.required<Cycle>("period");
    s.name = o.required<std::string>("name");
    return s;
}

void Coding<FixedSubscription>::encode(Writer& out, const FixedSubscription& s) {
    out.beginObject()
        .field("id", s.id)
        .field("currency", s.currency)
        .field("price", s.price)
        .field("period", s.period)
        .field("name", s.name)
        .endObject();
}

UsageCharge Coding<UsageCharge>::decode(Value& value) {
    Object o = value.object();
    UsageCharge u;
    u.id = o.required<std::string>("id");
    u.currency = o.required<std::string>("currency");
    // Empty means the cost isn't known, which differs from a charge of zero.
    u.cost = o.optional<Decimal>("cost");
    u.period = o.required<Cycle>("period");
    u.serviceName = o.required<std::string>("serviceName");
    return u;
}

void Coding<UsageCharge>::encode(Writer& out, const UsageCharge& u) {
    out.beginObject()
        .field("id", u.id)
        .field("currency", u.currency)
        .field("cost", u.cost)
        .field("period", u.period)
        .field("serviceName", u.serviceName)
        .endObject();
}

// The sum of fixed and usage cost is not among the keys. total() works it out from the parts, so a
// stored sum can't disagree with them.
CurrencyTotals Coding<CurrencyTotals>::decode(Value& value) {
    Object o = value.object();
    CurrencyTotals t;
    t.currency = o.required<std::string>("currency");
    t.fixedCost = o.optional<Decimal>("fixedCost");
    t.usageCost = o.optional<Decimal>("usageCost");
    t.forecastCost = o.optional<Decimal>("forecastCost");
    t.isComplete = o.required<bool>("isComplete");
    return t;
}

void Coding<CurrencyTotals>::encode(Writer& out, const CurrencyTotals& t) {
    out.beginObject()
        .field("currency", t.currency)
        .field("fixedCost", t.fixedCost)
        .field("usageCost", t.usageCost)
        .field("forecastCost", t.forecastCost)
        .field("isComplete", t.isComplete)
        .endObject();
}

UsageProductTotal Coding<UsageProductTotal>::decode(Value& value) {
    Object o = value.object();
    UsageProductTotal p;
    p.serviceName = o.required<std::string>("serviceName");
    p.currency = o.required<std::string>("currency");
    p.cost = o.optional<Decimal>("cost");
    p.source = o.required<std::string>("source");
    p.isComplete = o.required<bool>("isComplete");
    // Empty and an empty list are different values in the record: no names recorded, as against a
    // list with nothing in it.
    p.rawServiceNames = o.optional<std::vector<std::string>>("rawServiceNames");
    return p;
}

void Coding<UsageProductTotal>::encode(Writer& out, const UsageProductTotal& p) {
    out.beginObject()
        .field("serviceName", p.serviceName)
        .field("currency", p.currency)
        .field("cost", p.cost)
        .field("source", p.source)
        .field("isComplete", p.isComplete)
        .field("rawServiceNames", p.rawServiceNames)
        .endObject();
}

UsageTrendPoint Coding<UsageTrendPoint>::decode(Value& value) {
    Object o = value.object();
    UsageTrendPoint p;
    p.at = o.required<Instant>("at");
    p.cost = o.required<Decimal>("cost");
    // Asked for with required() although the struct starts it as false: that default serves points
    // built in code, not stored ones.
    p.startsSegment = o.required<bool>("startsSegment");
    return p;
}

void Coding<UsageTrendPoint>::encode(Writer& out, const UsageTrendPoint& p) {
    out.beginObject()
        .field("at", p.at)
        .field("cost", p.cost)
        .field("startsSegment", p.startsSegment)
        .endObject();
}

UsageTrend Coding<UsageTrend>::decode(Value& value) {
    Object o = value.object();
    UsageTrend t;
    t.currency = o.required<std::string>("currency");
    // A trend for a whole currency carries "" here, so the key is still required and the empty
    // text is a valid value.
    t.serviceName = o.required<std::string>("serviceName");
    t.points = o.required<std::vector<UsageTrendPoint>>("points");
    t.isComplete = o.required<bool>("isComplete");
    t.source = o.required<std::string>("source");
    return t;
}

void Coding<UsageTrend>::encode(Writer& out, const UsageTrend& t) {
    out.beginObject()
        .field("currency", t.currency)
        .field("serviceName", t.serviceName)
        .field("points", t.points)
        .field("isComplete", t.isComplete)
        .field("source", t.source)
        .endObject();
}

UsageSourceDiagnostic Coding<UsageSourceDiagnostic>::decode(Value& value) {
    Object o = value.object();
    UsageSourceDiagnostic d;
    d.kind = o.required<std::string>("kind");
    d.allCumulativePresent = o.required<bool>("allCumulativePresent");
    // Three outcomes are kept apart: true, false and no answer. Reading it as a plain bool would
    // turn "no answer" into "doesn't differ".
    d.periodSumDiffersFromLatestCumulative =
        o.optional<bool>("periodSumDiffersFromLatestCumulative");
    d.includesCurrentUTCDay = o.required<bool>("includesCurrentUTCDay");
    d.hasFuturePeriodEnd = o.required<bool>("hasFuturePeriodEnd");
    return d;
}

void Coding<UsageSourceDiagnostic>::encode(Writer& out, const UsageSourceDiagnostic& d) {
    out.beginObject()
        .field("kind", d.kind)
        .field("allCumulativePresent", d.allCumulativePresent)
        .field("periodSumDiffersFromLatestCumulative", d.periodSumDiffersFromLatestCumulative)
        .field("includesCurrentUTCDay", d.includesCurrentUTCDay)
        .field("hasFuturePeriodEnd", d.hasFuturePeriodEnd)
        .endObject();
}

}  // namespace spendlark::json
