/*
 * Checks how billable-usage rows become charges with stable identities, and how rows and charges
 * are then keyed, ordered and grouped. Most charge tests start from one complete row, change the
 * columns under test and pass it through a small fixture, which calls usageCharge with a fixed
 * cycle start and keeps issues and identities across rows. Expected identities come from literal
 * text or from a plain column-by-column encoding, so the work that charge-building shares between
 * rows is compared with an independent result. The later tests cover the memo of parsed instants,
 * the group keys, the row order, the coverage check and the two groupings.
 */
#include "core/fetch/UsageCharges.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "core/fetch/Cycles.h"
#include "core/model/Base64.h"
#include "core/model/Json.h"
#include "core/model/Text.h"

namespace spendlark {
namespace {

// Parses a date literal. The value() call throws on text that parseISO8601 rejects, so a mistyped
// literal stops the test instead of entering a comparison.
Instant at(const std::string& text) {
    return parseISO8601(text).value();
}

// Charges::add passes this start for each row, so BillingPeriodStart in row() and bareRow() must
// name the same instant. With another readable instant usageCharge gives neither a charge nor an
// issue, and the tests would fail without a message from it.
const Instant kCycleStart = at("2026-11-01T00:00:00Z");

// A complete row of the cycle, as the billable-usage answer has them.
Usage row() {
    Usage u;
    u.BillingCurrency = "USD";
    u.ContractedCost = Decimal::fromString("1.25");
    // Differs from ContractedCost on purpose of telling them apart: 1.25 ends up on the charge,
    // 3.75 is what the identity records.
    u.CumulatedContractedCost = Decimal::fromString("3.75");
    u.ChargePeriodStart = "2026-11-03T00:00:00Z";
    u.ChargePeriodEnd = "2026-11-04T00:00:00Z";
    u.ServiceName = "Workers Standard Requests";
    u.SubscriptionId = "sub-1";
    u.ZoneId = "zone-1";
    u.BillingPeriodStart = "2026-11-01T00:00:00Z";
    u.PricingUnit = "Count";
    u.ConsumedUnit = "Requests";
    u.ChargeDescription = "Workers Standard Requests daily usage";
    u.ServiceFamilyName = "Workers";
    return u;
}

// A row with only what a charge needs.
Usage bareRow() {
    Usage u;
    // Without the currency or a charge date usageCharge reports an incomplete row and makes no
    // charge. The billing start may be absent, but that adds an issue. The columns left unset here
    // become nulls in the identity.
    u.BillingCurrency = "USD";
    u.BillingPeriodStart = "2026-11-01T00:00:00Z";
    u.ChargePeriodStart = "2026-11-03T00:00:00Z";
    u.ChargePeriodEnd = "2026-11-04T00:00:00Z";
    u.ContractedCost = Decimal::fromString("0");
    return u;
}

// The collections that one snapshot keeps across its rows, and the rows they refer to.
struct Charges {
    // Must stay a container that keeps its elements in place: push_back on a deque leaves
    // references to earlier rows valid, while a growing vector would move the rows that the
    // identities still refer to.
    std::deque<Usage> rows;
    // Appended to in the order the checks run. Tests compare the whole list, so an extra, missing
    // or reordered message fails them.
    std::vector<std::string> issues;
    UsageIdentities identities;

    // Runs one row through usageCharge and returns just the charge. The index is only the number
    // named in issues and need not match the position in rows: a test may add its first row as 7.
    std::optional<UsageCharge> add(std::size_t index, const Usage& u,
                                   const ProductCatalog* catalog = nullptr) {
        // The copy is stored before the call and passed as rows.back(), so that what the
        // identities refer to outlives the caller's own row.
        rows.push_back(u);
        auto made = usageCharge(index, rows.back(), catalog, issues, kCycleStart, identities);
        if (!made) {
            return std::nullopt;
        }
        // Holds for new and repeated rows alike: looking up the identity text must lead to the
        // same identity number that usageCharge returned with the charge.
        EXPECT_EQ(identities.find(made->charge.id), made->identity);
        return std::move(made->charge);
    }

    // What is recorded under an identity.
    UsageDimension dimension(const std::string& id) const {
        // The id must come from a charge made by this fixture; for one that find does not know,
        // value() throws.
        return identities.dimension(identities.find(id).value());
    }
    // An empty result means the first row with this identity had no cumulative cost. It does not
    // mean that the identity is unknown, since that case throws.
    std::optional<Decimal> cumulative(const std::string& id) const {
        return identities.cumulative(identities.find(id).value());
    }
};

std::string fromBase64(const std::string& text) {
    const auto bytes = decodeBase64(text);
    if (!bytes) {
        // Marks the test as failed but lets it run on with an empty text, so a comparison that
        // follows may fail as well; this message is the first one to read.
        ADD_FAILURE() << "not standard Base64: " << text;
        return {};
    }
    return *bytes;
}

using Columns = std::vector<std::optional<std::string>>;

// Turns an identity back into its columns, where a JSON null becomes an empty optional. That lets
// tests tell an absent column from an empty text.
Columns identityColumns(const std::string& id) {
    return json::decode<Columns>(fromBase64(id));
}

// --- the charge ------------------------------------------------------------------------------

TEST(UsageCharge, CompleteRowGivesOneChargeAndRecordsItsDimension) {
    Charges c;
    const auto charge = c.add(0, row());
    ASSERT_TRUE(charge.has_value());
    EXPECT_TRUE(c.issues.empty());
    EXPECT_EQ(charge->currency, "USD");
    EXPECT_EQ(charge->cost, Decimal::fromString("1.25"));
    EXPECT_EQ(charge->period, (Cycle{at("2026-11-03T00:00:00Z"), at("2026-11-04T00:00:00Z")}));
    EXPECT_EQ(charge->serviceName, "Workers Standard Requests");
    // Pins the column order, which is part of the identity: subscription, zone, service, family,
    // description, pricing unit, consumed unit, currency, billing start, charge start, charge end.
    // Moving a column would change every identity.
    EXPECT_EQ(fromBase64(charge->id),
              R"(["sub-1","zone-1","Workers Standard Requests","Workers",)"
              R"("Workers Standard Requests daily usage","Count","Requests","USD",)"
              R"("2026-11-01T00:00:00Z","2026-11-03T00:00:00Z","2026-11-04T00:00:00Z"])");
    EXPECT_EQ(c.identities.size(), 1u);
    // Identities are numbered from 0 in the order they are first seen, so the only row here has
    // number 0.
    EXPECT_EQ(c.identities.find(charge->id), 0u);
    // The lookup needs the exact text; one extra character after a known identity finds nothing.
    EXPECT_EQ(c.identities.find(charge->id + "x"), std::nullopt);
    EXPECT_EQ(c.dimension(charge->id), UsageDimension(row()));
    EXPECT_EQ(c.cumulative(charge->id), Decimal::fromString("3.75"));
}

// The length of the JSON decides the padding. Seven nulls, the currency, three dates, ten commas
// and two brackets make 28 + 5 + 66 + 10 + 2 = 111 bytes, a multiple of 3, so no padding. Writing
// "R" for one null gives 110 bytes and one pad; an empty text gives 109 and two.
TEST(UsageCharge, IdentityIsPaddedStandardBase64OfTheElevenColumns) {
    struct Case {
        const char* name;
        std::optional<std::string> consumedUnit;
        const char* id;
    };
    const std::vector<Case> cases = {
        {"no padding", std::nullopt,
         "W251bGwsbnVsbCxudWxsLG51bGwsbnVsbCxudWxsLG51bGwsIlVTRCIsIjIwMjYtMTEtMDFUMDA6MDA6MDBaIiwi"
         "MjAyNi0xMS0wM1QwMDowMDowMFoiLCIyMDI2LTExLTA0VDAwOjAwOjAwWiJd"},
        {"one pad", "R",
         "W251bGwsbnVsbCxudWxsLG51bGwsbnVsbCxudWxsLCJSIiwiVVNEIiwiMjAyNi0xMS0wMVQwMDowMDowMFoiLCIy"
         "MDI2LTExLTAzVDAwOjAwOjAwWiIsIjIwMjYtMTEtMDRUMDA6MDA6MDBaIl0="},
        {"two pads, an empty text is not null", "",
         "W251bGwsbnVsbCxudWxsLG51bGwsbnVsbCxudWxsLCIiLCJVU0QiLCIyMDI2LTExLTAxVDAwOjAwOjAwWiIsIjIw"
         "MjYtMTEtMDNUMDA6MDA6MDBaIiwiMjAyNi0xMS0wNFQwMDowMDowMFoiXQ=="},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Charges c;
        auto u = bareRow();
        u.ConsumedUnit = tc.consumedUnit;
        const auto charge = c.add(0, u);
        ASSERT_TRUE(charge.has_value());
        EXPECT_EQ(charge->id, tc.id);
    }
}

TEST(UsageCharge, IdentityEscapesTextsSoDifferentColumnsStayDifferent) {
    auto tricky = row();
    // Mixes quotes, a backslash, control characters and multi-byte text, so that both the escaping
    // and the Base64 step have to give back the exact bytes.
    tricky.ServiceName = "say \"hi\",\\ \n\t\x01 — 東京";
    // Written without escapes this single zone would read as two columns, a and b, in the JSON
    // array.
    tricky.ZoneId = "a\",\"b";
    tricky.SubscriptionId = std::nullopt;
    Charges c;
    const auto charge = c.add(0, tricky);
    ASSERT_TRUE(charge.has_value());
    const Columns columns = identityColumns(charge->id);
    ASSERT_EQ(columns.size(), 11u);
    EXPECT_EQ(columns[0], std::nullopt);
    EXPECT_EQ(columns[1], tricky.ZoneId);
    EXPECT_EQ(columns[2], tricky.ServiceName);

    // The same texts spread differently over the columns give another identity.
    auto shifted = tricky;
    // Uses the letters of the tricky zone as two separate columns. An encoding that only joined
    // the texts could confuse such rows, so the two identities must differ.
    shifted.ZoneId = "a";
    shifted.SubscriptionId = "b";
    const auto other = c.add(1, shifted);
    ASSERT_TRUE(other.has_value());
    EXPECT_NE(other->id, charge->id);
    EXPECT_TRUE(c.issues.empty());
}

// The identity is stored data: its JSON must stay exactly what json::Writer writes, escapes
// included, whichever way charge-building gets there.
TEST(UsageCharge, IdentityTextIsTheJsonWritersText) {
    // Starts at 1 because the zero character has its own case below, built with an explicit length
    // of 4; a plain literal would end at that character.
    std::string everyAscii;
    for (int c = 1; c < 0x80; ++c) {
        everyAscii.push_back(static_cast<char>(c));
    }
    struct Case {
        const char* name;
        std::optional<std::string> description;
        // The description after composition, since the identity holds composed text: e followed by
        // a combining accent is expected as the single character. For an absent description this
        // field is not used, and the expected column is null.
        std::string written;  // as the identity holds it
    };
    const std::vector<Case> cases = {
        {"plain", "Workers daily usage", "Workers daily usage"},
        {"every ASCII character", everyAscii, everyAscii},
        {"control characters", std::string("a\0b\x1f", 4), std::string("a\0b\x1f", 4)},
        {"composed on the way", "Cafe\u0301 \"x\"\n", "Caf\u00e9 \"x\"\n"},
        {"absent", std::nullopt, ""},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto u = row();
        u.ChargeDescription = tc.description;
        Charges c;
        const auto charge = c.add(0, u);
        ASSERT_TRUE(charge.has_value());
        json::Writer expected;
        expected.beginArray();
        // Lists the columns in identity order and must be kept in step with it. The description is
        // wrapped by hand so that an absent one stays null rather than becoming an empty text.
        for (const auto& column :
             {u.SubscriptionId, u.ZoneId, u.ServiceName, u.ServiceFamilyName,
              tc.description ? std::optional<SharedText>(tc.written) : std::nullopt, u.PricingUnit,
              u.ConsumedUnit, u.BillingCurrency, u.BillingPeriodStart, u.ChargePeriodStart,
              u.ChargePeriodEnd}) {
            if (column) {
                expected.string(*column);
            } else {
                expected.null();
            }
        }
        expected.endArray();
        EXPECT_EQ(fromBase64(charge->id), expected.text());
    }
}

// Each case changes a complete row and gives the exact issues in order. The billing period comes
// first, then currency and charge dates, then the cost, and last the identity. A check that ends
// the row hides the issues of those after it, while a missing billing period or a missing cost
// only adds an issue and lets the row go on.
TEST(UsageCharge, ChecksRunInOrderAndNameTheRowIndex) {
    struct Case {
        const char* name;
        void (*change)(Usage&);
        bool hasCharge;
        std::vector<std::string> issues;
    };
    const std::vector<Case> cases = {
        {"no billing period",
         [](Usage& u) { u.BillingPeriodStart.reset(); },
         true,
         {"Missing usage billing period: 7"}},
        {"earlier billing period",
         [](Usage& u) {
             // The missing end would be an incomplete row, yet no issue is expected: a row of
             // another billing period is dropped before its other columns are looked at.
             u.BillingPeriodStart = "2026-10-01T00:00:00Z";
             u.ChargePeriodEnd.reset();
         },
         false,
         {}},
        {"billing period one second late",
         [](Usage& u) { u.BillingPeriodStart = "2026-11-01T00:00:01Z"; },
         false,
         {}},
        {"billing period in another zone, same instant",
         [](Usage& u) { u.BillingPeriodStart = "2026-11-01T08:00:00+08:00"; },
         true,
         {}},
        {"unreadable billing period, nothing else checked",
         [](Usage& u) {
             // A date without a time is not accepted here. Unlike a row of another period, this
             // one is reported, and it hides the missing end and cost.
             u.BillingPeriodStart = "2026-11-01";
             u.ChargePeriodEnd.reset();
             u.ContractedCost.reset();
         },
         false,
         {"Invalid usage billing period: 7"}},
        {"no end and no cost",
         [](Usage& u) {
             // Both are missing but one issue is expected, because an incomplete row ends the
             // checks before the cost is looked at.
             u.ChargePeriodEnd.reset();
             u.ContractedCost.reset();
         },
         false,
         {"Incomplete usage row 7"}},
        {"no currency",
         [](Usage& u) { u.BillingCurrency.reset(); },
         false,
         {"Incomplete usage row 7"}},
        {"unreadable start",
         [](Usage& u) { u.ChargePeriodStart = "yesterday"; },
         false,
         {"Incomplete usage row 7"}},
        {"no cost", [](Usage& u) { u.ContractedCost.reset(); }, true, {"Missing usage cost: 7"}},
        {"no billing period and incomplete",
         [](Usage& u) {
             // A missing billing period does not end the checks, so the incomplete row is reported
             // after it and both messages name row 7.
             u.BillingPeriodStart.reset();
             u.ChargePeriodStart.reset();
         },
         false,
         {"Missing usage billing period: 7", "Incomplete usage row 7"}},
        {"no billing period and no cost",
         [](Usage& u) {
             u.BillingPeriodStart.reset();
             u.ContractedCost.reset();
         },
         true,
         {"Missing usage billing period: 7", "Missing usage cost: 7"}},
        {"a column that cannot be written as text",
         [](Usage& u) {
             u.ContractedCost.reset();
             // The byte 0xff occurs nowhere in valid UTF-8, so the identity cannot be written. The
             // missing cost is reported before it, which shows that the identity is made after the
             // cost check.
             u.ChargeDescription = std::string("bad \xff byte");
         },
         false,
         {"Missing usage cost: 7", "Usage identity encoding unavailable"}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto u = row();
        tc.change(u);
        Charges c;
        const auto charge = c.add(7, u);
        EXPECT_EQ(charge.has_value(), tc.hasCharge);
        EXPECT_EQ(c.issues, tc.issues);
        // A row that gives no charge must leave no identity behind, or a later valid row could be
        // taken for its repeat.
        EXPECT_EQ(c.identities.size(), tc.hasCharge ? 1u : 0u);
    }
}

TEST(UsageCharge, RowWithoutBillingPeriodStillGetsAChargeAndDimension) {
    auto u = row();
    u.BillingPeriodStart.reset();
    u.ContractedCost.reset();
    Charges c;
    const auto charge = c.add(12, u);
    ASSERT_TRUE(charge.has_value());
    EXPECT_EQ(charge->cost, std::nullopt);
    // Column 8, counted from 0, is the billing start. It stays in place as a null, so the identity
    // still has eleven columns.
    EXPECT_EQ(identityColumns(charge->id)[8], std::nullopt);
    EXPECT_EQ(c.dimension(charge->id).billingStart, std::nullopt);
    EXPECT_EQ(c.issues, (std::vector<std::string>{"Missing usage billing period: 12",
                                                  "Missing usage cost: 12"}));
}

TEST(UsageCharge, PeriodOrderIsNotCheckedHere) {
    auto u = row();
    // usageCharge keeps a reversed period as it is and reports nothing. Such a charge is turned
    // away later by isInObservableCoverage.
    std::swap(u.ChargePeriodStart, u.ChargePeriodEnd);
    Charges c;
    const auto charge = c.add(0, u);
    ASSERT_TRUE(charge.has_value());
    EXPECT_GT(charge->period.start, charge->period.end);
}

TEST(UsageCharge, RepeatedIdentityKeepsTheFirstRowsDimensionAndCumulativeCost) {
    auto second = row();
    // Neither cost is part of the identity, so changing both still makes this row a repeat of the
    // first. The third row has no cumulative cost and must not clear the recorded one either.
    second.ContractedCost = Decimal::fromString("9");
    second.CumulatedContractedCost = Decimal::fromString("99");
    auto third = second;
    third.CumulatedContractedCost.reset();
    Charges c;
    const auto a = c.add(0, row());
    const auto b = c.add(1, second);
    const auto d = c.add(2, third);
    // Guards the uses of a, b and d below; reading an empty optional through the arrow is
    // undefined.
    ASSERT_TRUE(a && b && d);
    EXPECT_EQ(a->id, b->id);
    EXPECT_EQ(b->id, d->id);
    EXPECT_EQ(b->cost, Decimal::fromString("9"));  // still its own charge
    EXPECT_EQ(c.issues, (std::vector<std::string>{"Ambiguous duplicate usage dimensions: 1",
                                                  "Ambiguous duplicate usage dimensions: 2"}));
    // Stays at the first row's 3.75, neither replaced by 99 nor emptied by the third row.
    EXPECT_EQ(c.cumulative(a->id), Decimal::fromString("3.75"));
    EXPECT_EQ(c.identities.size(), 1u);
}

TEST(UsageCharge, FirstRowWithoutCumulativeCostRecordsNone) {
    auto first = row();
    first.CumulatedContractedCost.reset();
    Charges c;
    const auto a = c.add(0, first);
    // This repeat has a cumulative cost of 3.75, but a later row does not fill the gap that the
    // first one left.
    c.add(1, row());
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(c.cumulative(a->id), std::nullopt);
}

TEST(UsageCharge, ChargePeriodsSeparateIdentitiesButNotDimensions) {
    auto next = row();
    next.ChargePeriodStart = "2026-11-04T00:00:00Z";
    next.ChargePeriodEnd = "2026-11-05T00:00:00Z";
    Charges c;
    const auto a = c.add(0, row());
    const auto b = c.add(1, next);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->id, b->id);
    // A dimension leaves out the charge period, so the days of one usage line share it while each
    // day keeps an identity of its own.
    EXPECT_EQ(c.dimension(a->id), c.dimension(b->id));
    EXPECT_TRUE(c.issues.empty());
}

// The identities grow past any reserve, and a repeat finds its identity wherever it lies.
TEST(UsageCharge, ManyIdentitiesAndTheirRepeats) {
    struct Case {
        const char* name;
        std::size_t reserve;
    };
    for (const Case& tc : {Case{"nothing reserved", 0}, Case{"too little reserved", 10},
                           Case{"enough reserved", 4000}}) {
        SCOPED_TRACE(tc.name);
        Charges c;
        c.identities.reserve(tc.reserve);
        // A lookup must also work before the first row is added, with or without reserved space.
        EXPECT_EQ(c.identities.find("W251bGxd"), std::nullopt);
        std::vector<std::string> ids;
        for (std::size_t i = 0; i < 2000; ++i) {
            auto u = row();
            u.ZoneId = "zone-" + std::to_string(i);
            // Uses the row number as the cumulative cost, so that the second loop can tell from
            // the value whether the right identity was found.
            u.CumulatedContractedCost = Decimal(static_cast<std::int64_t>(i));
            ids.push_back(c.add(i, u).value().id);
        }
        EXPECT_TRUE(c.issues.empty());
        ASSERT_EQ(c.identities.size(), 2000u);
        for (std::size_t i = 0; i < 2000; ++i) {
            auto u = row();
            u.ZoneId = "zone-" + std::to_string(i);
            // The repeats carry no cumulative cost. If one replaced the recorded value, the check
            // against i below would find none.
            u.CumulatedContractedCost.reset();
            const auto repeat = c.add(2000 + i, u);
            ASSERT_TRUE(repeat.has_value());
            EXPECT_EQ(repeat->id, ids[i]);
            EXPECT_EQ(c.identities.find(ids[i]), i);
            EXPECT_EQ(c.cumulative(ids[i]), Decimal(static_cast<std::int64_t>(i)));
        }
        EXPECT_EQ(c.identities.size(), 2000u);
        EXPECT_EQ(c.issues.size(), 2000u);
        // The repeats are added with indexes from 2000 on, so the last one is 2000 + 1999 = 3999.
        EXPECT_EQ(c.issues.back(), "Ambiguous duplicate usage dimensions: 3999");
    }
}

TEST(UsageCharge, CanonicallyEquivalentColumnsShareAnIdentity) {
    auto composed = row();
    composed.ChargeDescription = "Caf\u00e9 requests";
    auto decomposed = row();
    // Spells the same word with a plain e and a combining accent. The bytes differ from the first
    // row's, but the identity is made from composed text, so this row counts as a repeat.
    decomposed.ChargeDescription = "Cafe\u0301 requests";
    Charges c;
    const auto a = c.add(0, composed);
    const auto b = c.add(1, decomposed);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->id, b->id);
    EXPECT_EQ(c.issues, std::vector<std::string>{"Ambiguous duplicate usage dimensions: 1"});
}

TEST(UsageCharge, NamesTheChargeAfterTheCatalogsProduct) {
    // The first product lists its service name in lower case while the rows use capitals, so the
    // match has to ignore case. The second lists no names and must not be picked for a row without
    // a service name.
    const ProductCatalog catalog(
        {CatalogProduct{"workers-requests", "Workers Requests", "Workers",
                        std::vector<std::string>{"workers standard requests"}},
         CatalogProduct{"blank", "Blank", "Other", std::vector<std::string>{}}});
    struct Case {
        const char* name;
        std::optional<std::string> serviceName;
        bool withCatalog;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"known service", "Workers Standard Requests", true, "Workers Requests"},
        {"unknown service", "R2 Data Storage", true, "R2 Data Storage"},
        {"no catalog", "Workers Standard Requests", false, "Workers Standard Requests"},
        {"no service name", std::nullopt, true, ""},
        {"no service name, no catalog", std::nullopt, false, ""},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto u = row();
        u.ServiceName = tc.serviceName;
        Charges c;
        const auto charge = c.add(0, u, tc.withCatalog ? &catalog : nullptr);
        ASSERT_TRUE(charge.has_value());
        EXPECT_EQ(charge->serviceName, tc.expected);
        // The dimension keeps the raw name.
        EXPECT_EQ(c.dimension(charge->id).service, tc.serviceName);
    }
}

// One assembly remembers dates and names per text; every row must still get its own.
TEST(UsageCharge, RowsSharingOneAssemblyKeepTheirOwnDatesAndNames) {
    // Both catalogs map the same service name, but to different products. A name remembered for
    // one catalog must not be given to a row that comes with the other.
    const ProductCatalog workers(
        {CatalogProduct{"workers-requests", "Workers Requests", "Workers",
                        std::vector<std::string>{"workers standard requests"}}});
    const ProductCatalog other(
        {CatalogProduct{"other-requests", "Other Requests", "Workers",
                        std::vector<std::string>{"workers standard requests"}}});
    struct Case {
        const char* start;
        const char* end;
        const char* service;
        const ProductCatalog* catalog;
        std::optional<std::string> expectedName;  // none: no charge
    };
    // The order matters, as each row tempts a remembered answer. Service names repeat with the
    // first catalog, with none, with the other, then with the first again. The unreadable start
    // comes twice, so a remembered failure must be reported again. The last row repeats an earlier
    // start with a new end.
    const std::vector<Case> cases = {
        {"2026-11-03T00:00:00Z", "2026-11-04T00:00:00Z", "Workers Standard Requests", &workers,
         "Workers Requests"},
        {"2026-11-04T00:00:00Z", "2026-11-05T00:00:00Z", "Workers Standard Requests", &workers,
         "Workers Requests"},
        {"2026-11-03T00:00:00Z", "2026-11-04T00:00:00Z", "R2 Data Storage", &workers,
         "R2 Data Storage"},
        {"2026-11-03T00:00:00Z", "2026-11-04T00:00:00Z", "Workers Standard Requests", nullptr,
         "Workers Standard Requests"},
        {"2026-11-05T00:00:00Z", "2026-11-06T00:00:00Z", "Workers Standard Requests", &other,
         "Other Requests"},
        {"2026-11-04T00:00:00Z", "2026-11-05T00:00:00Z", "Workers Standard Requests", &workers,
         "Workers Requests"},
        {"not a date", "2026-11-04T00:00:00Z", "Workers Standard Requests", &workers, std::nullopt},
        {"not a date", "2026-11-05T00:00:00Z", "Workers Standard Requests", &workers, std::nullopt},
        {"2026-11-03T00:00:00Z", "2026-11-03T12:00:00Z", "Workers Standard Requests", &workers,
         "Workers Requests"},
    };
    Charges c;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& tc = cases[i];
        SCOPED_TRACE(i);
        auto u = row();
        u.ChargePeriodStart = tc.start;
        u.ChargePeriodEnd = tc.end;
        u.ServiceName = tc.service;
        // Rows 0 and 3 have the same dates and raw service name, as have rows 1 and 5. Only the
        // zone keeps them from being reported as duplicates, which would add to the issues
        // compared below.
        u.ZoneId = "zone-" + std::to_string(i);  // no duplicates
        const auto charge = c.add(i, u, tc.catalog);
        ASSERT_EQ(charge.has_value(), tc.expectedName.has_value());
        if (charge) {
            EXPECT_EQ(charge->serviceName, *tc.expectedName);
            EXPECT_EQ(charge->period, (Cycle{at(tc.start), at(tc.end)}));
        }
    }
    EXPECT_EQ(c.issues,
              (std::vector<std::string>{"Incomplete usage row 6", "Incomplete usage row 7"}));
}

// The identity made from scratch: every column on its own through json::Writer.
std::string referenceIdentity(const Usage& u) {
    // Keeps nothing between calls, which is what makes it fit to check the shared prefix against.
    // It must follow the same column order and compose each text before writing it.
    json::Writer w;
    w.beginArray();
    for (const auto& column :
         {u.SubscriptionId, u.ZoneId, u.ServiceName, u.ServiceFamilyName, u.ChargeDescription,
          u.PricingUnit, u.ConsumedUnit, u.BillingCurrency, u.BillingPeriodStart,
          u.ChargePeriodStart, u.ChargePeriodEnd}) {
        if (column) {
            w.string(nfc(*column));
        } else {
            w.null();
        }
    }
    w.endArray();
    return base64(w.text());
}

// Rows of one dimension share the start of their identities, which charge-building makes
// once per run of such rows: in whatever order the rows come, every identity, repeat and
// dimension must be what each row on its own gives.
TEST(UsageCharge, RowsOfManyDimensionsInAnyOrderGetTheirOwnIdentities) {
    struct Dimension {
        const char* name;
        void (*change)(Usage&);
    };
    // Eleven changes but ten distinct dimensions, because the composed and decomposed descriptions
    // are the same text once composed. Letter case and an empty as opposed to an absent zone do
    // make a difference.
    const std::vector<Dimension> dimensions = {
        {"ASCII", [](Usage&) {}},
        {"another zone", [](Usage& u) { u.ZoneId = "zone-2"; }},
        {"mixed case is another text", [](Usage& u) { u.ZoneId = "ZONE-2"; }},
        {"composed", [](Usage& u) { u.ChargeDescription = "Caf\u00e9 requests"; }},
        {"decomposed, the same dimension",
         [](Usage& u) { u.ChargeDescription = "Cafe\u0301 requests"; }},
        {"non-ASCII name", [](Usage& u) { u.ServiceName = "\u6771\u4eac Requests"; }},
        {"escapes", [](Usage& u) { u.ServiceName = "say \"hi\",\\ \n"; }},
        {"empty zone", [](Usage& u) { u.ZoneId = ""; }},
        {"absent zone", [](Usage& u) { u.ZoneId.reset(); }},
        {"absent billing period", [](Usage& u) { u.BillingPeriodStart.reset(); }},
        {"another currency", [](Usage& u) { u.BillingCurrency = "EUR"; }},
    };
    // Days 3 and 4 of each dimension, and day 3 once more.
    std::vector<Usage> rows;
    for (const Dimension& d : dimensions) {
        // Three rows per dimension, with day 3 twice. The third row equals the first in every
        // column and is still expected to be reported as a duplicate.
        for (const int day : {3, 4, 3}) {
            auto u = row();
            d.change(u);
            u.ChargePeriodStart = "2026-11-0" + std::to_string(day) + "T00:00:00Z";
            u.ChargePeriodEnd = "2026-11-0" + std::to_string(day + 1) + "T00:00:00Z";
            rows.push_back(u);
        }
    }
    const auto interleaved = [&] {
        std::vector<Usage> out;
        for (std::size_t k = 0; k < 3; ++k) {
            for (std::size_t d = 0; d < dimensions.size(); ++d) {
                // Relies on rows holding three entries per dimension: d = 2 and k = 1 picks
                // rows[7], day 4 of the third dimension. Taking day by day changes the dimension
                // at each step, so no run of equal dimensions forms.
                out.push_back(rows[d * 3 + k]);
            }
        }
        return out;
    };
    struct Order {
        const char* name;
        std::vector<Usage> rows;
    };
    const std::vector<Order> orders = {
        {"dimension by dimension", rows},
        {"interleaved", interleaved()},
        {"reversed", std::vector<Usage>(rows.rbegin(), rows.rend())},
    };
    for (const Order& order : orders) {
        SCOPED_TRACE(order.name);
        Charges c;
        std::vector<std::string> seen;
        std::vector<std::string> expectedIssues;
        std::vector<std::size_t> identityOf;
        for (std::size_t i = 0; i < order.rows.size(); ++i) {
            const Usage& u = order.rows[i];
            const std::string expected = referenceIdentity(u);
            // Must come before the duplicate check, as usageCharge reports in that order. In the
            // first order, row 29 repeats row 27 and has no billing period, so it expects both
            // messages, the missing period first.
            if (!u.BillingPeriodStart) {
                expectedIssues.push_back("Missing usage billing period: " + std::to_string(i));
            }
            // A repeat is recognised by its reference identity alone, so the decomposed rows count
            // as repeats of the composed ones. In each order, 33 rows leave 20 distinct
            // identities: ten dimensions with two days each.
            if (std::find(seen.begin(), seen.end(), expected) != seen.end()) {
                expectedIssues.push_back("Ambiguous duplicate usage dimensions: " +
                                         std::to_string(i));
            } else {
                seen.push_back(expected);
            }
            const auto charge = c.add(i, u);
            ASSERT_TRUE(charge.has_value());
            EXPECT_EQ(charge->id, expected) << i;
            // Repeats get the number of their first row, so this list has one entry per row but
            // holds duplicates.
            identityOf.push_back(c.identities.find(charge->id).value());
        }
        EXPECT_EQ(c.issues, expectedIssues);
        EXPECT_EQ(c.identities.size(), seen.size());
        // One dimension number per dimension, composed and decomposed alike.
        for (std::size_t a = 0; a < order.rows.size(); ++a) {
            for (std::size_t b = 0; b < order.rows.size(); ++b) {
                // Compares each pair in both directions: equal dimensions must share a number, and
                // different ones must not.
                EXPECT_EQ(c.identities.dimensionNumber(identityOf[a]) ==
                              c.identities.dimensionNumber(identityOf[b]),
                          UsageDimension(order.rows[a]) == UsageDimension(order.rows[b]))
                    << a << " " << b;
            }
        }
    }
}

TEST(UsageCharge, FindTakesOnlyAnIdentityItMade) {
    Charges c;
    const auto charge = c.add(0, row());
    ASSERT_TRUE(charge.has_value());
    auto other = row();
    // Makes a well-formed identity whose row is never added, so the lookup has to fail although
    // the text itself is valid.
    other.ZoneId = "zone-2";
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"not Base64", "not base64!"},
        {"Base64 of no JSON", base64("[")},
        {"ten columns", base64(R"([null,null,null,null,null,null,null,null,null,null])")},
        {"an identity never seen", referenceIdentity(other)},
        {"the same columns, escaped otherwise",
         base64(fromBase64(charge->id).replace(1, 1, "\\u0022").replace(7, 1, "\\u0022"))},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        EXPECT_EQ(c.identities.find(tc.text), std::nullopt);
    }
}

// The memo answers from hints and from the text that followed another before: whatever the
// order of the texts, each answer must be what parsing the text gives.
TEST(InstantMemo, AnswersWhatParsingGivesWhateverCameBefore) {
    using Text = std::optional<std::string>;
    // Neighbouring entries are chosen to mislead a memo: a pair that returns, the same start with
    // another end, equal instants in different spelling, absent and unreadable texts, and a day
    // that February does not have. A remembered answer must be used only if the text is really the
    // same.
    const std::vector<std::pair<Text, Text>> periods = {
        {"2026-11-01T00:00:00Z", "2026-11-01T08:00:00Z"},
        {"2026-11-01T08:00:00Z", "2026-11-01T16:00:00Z"},
        {"2026-11-01T00:00:00Z", "2026-11-01T08:00:00Z"},  // the same as two before
        {"2026-11-01T00:00:00Z", "2026-11-02T00:00:00Z"},  // another end after the same start
        {"2026-11-01T00:00:00Z", "2026-11-01T08:00:00Z"},
        {"2026-11-01T08:00:00+08:00",
         "2026-11-01T00:00:00.000Z"},  // the same instants, spelt apart
        {std::nullopt, "2026-11-01T08:00:00Z"},
        {"not a date", "2026-11-01T08:00:00Z"},
        {"2026-11-01T08:00:00Z", std::nullopt},
        {"2026-11-01T08:00:00Z", "2026-02-30T00:00:00Z"},
        {"", "2026-11-01T16:00:00Z"},
        {"2026-11-01T16:00:00Z", "2026-11-01T08:00:00Z"},
    };
    // The reference answer: an absent text gives no instant, just as an unreadable one does.
    const auto parsed = [](const Text& text) { return text ? parseISO8601(*text) : std::nullopt; };
    InstantMemo memo;
    // One hint is carried through the starts and the ends that follow them, the second only
    // through the ends. Both live across the whole loop, so each call meets what earlier texts
    // left there.
    InstantMemo::Hint hint;
    InstantMemo::Hint other;
    for (std::size_t i = 0; i < periods.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& [start, end] = periods[i];
        EXPECT_EQ(memo(start, hint), parsed(start));
        // Must follow the call for the start with the same hint, since it may answer from the text
        // that came after that start before. Entry 3 has the start of entry 2 but a later end, so
        // that answer has to be checked against the text.
        EXPECT_EQ(memo.following(end, hint), parsed(end));
        EXPECT_EQ(memo(end, other), parsed(end));
        EXPECT_EQ(memo(start), parsed(start));
    }
}

// --- keys, orders and groupings ------------------------------------------------------------------

TEST(UsageGroupKey, JoinsEightColumnsWithoutThePeriods) {
    EXPECT_EQ(usageGroupKey(row()),
              "sub-1|zone-1|USD|Workers Standard Requests|Workers|"
              "Workers Standard Requests daily usage|Count|Requests");
    // An absent column is joined as an empty text, so eight absent columns leave just the seven
    // separators.
    EXPECT_EQ(usageGroupKey(Usage{}), "|||||||");
    auto u = Usage{};
    u.ConsumedUnit = "GB-months";
    u.BillingPeriodStart = "2026-11-01T00:00:00Z";
    u.ChargePeriodEnd = "2026-11-02T00:00:00Z";
    EXPECT_EQ(usageGroupKey(u), "|||||||GB-months");
    u.ServiceName = "Cafe\u0301";
    // The service is the fourth column, hence three bars before it and four between it and the
    // consumed unit. The decomposed name comes out composed, so both spellings give one key.
    EXPECT_EQ(usageGroupKey(u), "|||Caf\u00e9||||GB-months");
}

TEST(GroupUsageRows, KeepsInputOrderWithinEachGroup) {
    std::vector<Usage> rows;
    for (int day = 1; day <= 4; ++day) {
        auto u = row();
        u.ServiceName = day % 2 == 0 ? "Workers KV Storage" : "R2 Data Storage";
        // The end differs per row but is not part of the group key, so rows still group by
        // service. It serves to tell the rows of one group apart.
        u.ChargePeriodEnd = "2026-11-0" + std::to_string(day + 1) + "T00:00:00Z";
        rows.push_back(u);
    }
    const auto groups = groupUsageRows(rows);
    ASSERT_EQ(groups.size(), 2u);
    // Even days are the second and fourth rows, so this group must hold rows[1] and then rows[3].
    const auto& kv = groups.at(usageGroupKey(rows[1]));
    ASSERT_EQ(kv.size(), 2u);
    EXPECT_EQ(kv[0].ChargePeriodEnd, rows[1].ChargePeriodEnd);
    EXPECT_EQ(kv[1].ChargePeriodEnd, rows[3].ChargePeriodEnd);
    EXPECT_TRUE(groupUsageRows({}).empty());
}

TEST(UsageRowEndsBefore, OrdersByEndWithMissingEndsFirst) {
    const auto ending = [](std::optional<std::string> end) {
        Usage u;
        u.ChargePeriodEnd = std::move(end);
        return u;
    };
    struct Case {
        std::optional<std::string> a;
        std::optional<std::string> b;
        bool before;
    };
    // An absent end and an unreadable one rank the same, below any readable time, even one in year
    // 2. Equal instants in different spelling are not before each other. Sorting needs this: a
    // comparison that is true both ways for equal rows would break std::stable_sort.
    const std::vector<Case> cases = {
        {"2026-11-02T00:00:00Z", "2026-11-03T00:00:00Z", true},
        {"2026-11-03T00:00:00Z", "2026-11-02T00:00:00Z", false},
        {"2026-11-02T00:00:00Z", "2026-11-02T00:00:00.000Z", false},
        {std::nullopt, "0002-01-02T00:00:00Z", true},
        {"not a time", "2026-11-02T00:00:00Z", true},
        {"2026-11-02T00:00:00Z", std::nullopt, false},
        {std::nullopt, std::nullopt, false},
        {std::nullopt, "not a time", false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.a.value_or("(none)") + " vs " + tc.b.value_or("(none)"));
        EXPECT_EQ(usageRowEndsBefore(ending(tc.a), ending(tc.b)), tc.before);
    }

    std::vector<Usage> rows = {ending("2026-11-05T00:00:00Z"), ending(std::nullopt),
                               ending("2026-11-03T00:00:00Z"), ending("junk")};
    // The absent and the junk end rank equal, so only a stable sort promises to keep them in input
    // order, the absent one first.
    std::stable_sort(rows.begin(), rows.end(), usageRowEndsBefore);
    EXPECT_EQ(rows[0].ChargePeriodEnd, std::nullopt);
    EXPECT_EQ(rows[1].ChargePeriodEnd, "junk");
    EXPECT_EQ(rows[2].ChargePeriodEnd, "2026-11-03T00:00:00Z");
}

TEST(IsInObservableCoverage, NeedsANonEmptyPeriodInsideTheCycleAndBeforeNow) {
    const Cycle cycle{at("2026-11-01T00:00:00Z"), at("2026-12-01T00:00:00Z")};
    struct Case {
        const char* name;
        const char* start;
        const char* end;
        const char* now;
        bool observable;
    };
    // Each failing case breaks one rule: the period must not be empty or reversed, must start at
    // or after the cycle start, and must end no later than both the cycle end and now. The limits
    // themselves are allowed: an end equal to now passes, one second later does not. Where the
    // cycle end is tested, now lies beyond it, so it cannot be the cause.
    const std::vector<Case> cases = {
        {"inside", "2026-11-03T00:00:00Z", "2026-11-04T00:00:00Z", "2026-11-10T00:00:00Z", true},
        {"empty", "2026-11-03T00:00:00Z", "2026-11-03T00:00:00Z", "2026-11-10T00:00:00Z", false},
        {"reversed", "2026-11-04T00:00:00Z", "2026-11-03T00:00:00Z", "2026-11-10T00:00:00Z", false},
        {"ends at now", "2026-11-09T00:00:00Z", "2026-11-10T00:00:00Z", "2026-11-10T00:00:00Z",
         true},
        {"ends after now", "2026-11-09T00:00:00Z", "2026-11-10T00:00:01Z", "2026-11-10T00:00:00Z",
         false},
        {"ends at the cycle end, now later", "2026-11-30T00:00:00Z", "2026-12-01T00:00:00Z",
         "2026-12-05T00:00:00Z", true},
        {"ends after the cycle end", "2026-11-30T00:00:00Z", "2026-12-02T00:00:00Z",
         "2026-12-05T00:00:00Z", false},
        {"starts at the cycle start", "2026-11-01T00:00:00Z", "2026-11-02T00:00:00Z",
         "2026-11-10T00:00:00Z", true},
        {"starts before the cycle", "2026-10-31T00:00:00Z", "2026-11-02T00:00:00Z",
         "2026-11-10T00:00:00Z", false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        const UsageCharge charge{"id", "USD", Decimal(1), Cycle{at(tc.start), at(tc.end)}, "S"};
        EXPECT_EQ(isInObservableCoverage(charge, cycle, at(tc.now)), tc.observable);
    }
}

TEST(GroupByUsageDimension, GroupsEqualDimensionsInInputOrder) {
    // Only the id matters here. Cost and period are left empty, as the grouping goes by the
    // dimension paired with the charge.
    const auto chargeNamed = [](std::string id) {
        return UsageCharge{std::move(id), "USD", std::nullopt, Cycle{}, "S"};
    };
    auto noZone = row();
    noZone.ZoneId.reset();
    auto emptyZone = row();
    emptyZone.ZoneId = "";
    auto decomposed = row();
    decomposed.ServiceName = "Cafe\u0301";
    auto composed = row();
    composed.ServiceName = "Caf\u00e9";
    const std::vector<DimensionPair> pairs = {
        {UsageDimension(noZone), chargeNamed("a")},
        {UsageDimension(emptyZone), chargeNamed("b")},
        {UsageDimension(noZone), chargeNamed("c")},
        {UsageDimension(decomposed), chargeNamed("d")},
        {UsageDimension(composed), chargeNamed("e")},
    };
    const auto groups = groupByUsageDimension(pairs);
    ASSERT_EQ(groups.size(), 3u);
    // Joins the ids of a group in order, so one comparison checks both the members and their
    // order. A dimension without a group makes at() throw.
    const auto ids = [&](const Usage& u) {
        std::string out;
        for (const auto& [dimension, charge] : groups.at(UsageDimension(u))) {
            out += charge.id;
        }
        return out;
    };
    // The first and third pairs form one group although another lies between them. The empty zone
    // stays apart from the absent one, and the two spellings of the service name fall together,
    // which makes three groups.
    EXPECT_EQ(ids(noZone), "ac");
    EXPECT_EQ(ids(emptyZone), "b");
    EXPECT_EQ(ids(composed), "de");
}

TEST(GroupByProductKey, GroupsByNameAndCurrencyInInputOrder) {
    const std::vector<UsageCharge> charges = {
        {"1", "USD", Decimal(1), Cycle{}, "Workers"},
        {"2", "EUR", Decimal(2), Cycle{}, "Workers"},
        {"3", "USD", Decimal(3), Cycle{}, "R2"},
        {"4", "USD", Decimal(4), Cycle{}, "Workers"},
        {"5", "USD", Decimal(5), Cycle{}, "Caf\u00e9"},
        {"6", "USD", Decimal(6), Cycle{}, "Cafe\u0301"},
    };
    const auto groups = groupByProductKey(charges);
    ASSERT_EQ(groups.size(), 4u);
    // The key is given as name and currency, in that order.
    const auto ids = [&](ProductKey key) {
        std::string out;
        for (const auto& charge : groups.at(key)) {
            out += charge.id;
        }
        return out;
    };
    EXPECT_EQ(ids({"Workers", "USD"}), "14");
    EXPECT_EQ(ids({"Workers", "EUR"}), "2");
    EXPECT_EQ(ids({"R2", "USD"}), "3");
    // Looks up the decomposed spelling and finds both charges, so the key has to treat the two
    // spellings as equal whichever one is used to ask.
    EXPECT_EQ(ids({"Cafe\u0301", "USD"}), "56");
    EXPECT_TRUE(groupByProductKey({}).empty());
}

}  // namespace
}  // namespace spendlark
