#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QString>

#include "core/catalog/ProductCatalog.h"
#include "core/model/BillingSnapshot.h"
#include "core/model/Decimal.h"
#include "core/model/Records.h"

// Product names for display: a raw service name becomes a product family and a short detail
// name from the product catalog, in the user's language. Texts are UTF-8.
namespace spendlark {

// The catalog read from the ":/catalog.json" resource once per process, on first use; none
// when the resource is missing or cannot be decoded.
const std::optional<std::vector<CatalogProduct>>& catalogProducts();
// The same list wrapped as a catalog for lookups; null when there is none.
const ProductCatalog* displayCatalog();

// Drops a last parenthesised qualifier ("Workers Standard (requests)" gives "Workers
// Standard") and the white space around the name.
std::string trimmedServiceName(std::string_view serviceName);

// One of "workers", "kv", "r2", "d1", "do", "images" or "other".
std::string productFamily(std::string_view serviceName, const ProductCatalog* catalog);
std::string productDetailName(std::string_view serviceName, const ProductCatalog* catalog);
std::string familyDisplayName(std::string_view family);
// "Family · Detail", or the family alone when the detail only repeats it.
std::string productDisplayName(std::string_view serviceName, const ProductCatalog* catalog);

// The order of names in lists: ICU collation in the display locale, case-insensitive, with
// runs of digits compared by value ("Workers 9" before "Workers 10"). Negative, zero or
// positive; zero for names that only differ in case.
int localizedStandardCompare(std::string_view a, std::string_view b);

// Outside names are shown cut to this many UTF-16 code units and "…"; lists order them by what
// they show. A cut name's tooltip holds more of it, but tooltips are cut too (toolTipTextLength):
// the whole name is in the product's Details and in its line's accessible description.
inline constexpr qsizetype displayNameLength = 200;
// The text as shown: whole, or its first displayNameLength units (never half a surrogate pair)
// and "…".
QString displayCut(const QString& text);

// The collation key of a name as shown (cut to displayNameLength), in the display locale: keys
// compare as localizedStandardCompare does the shown names. Made once per name, a sort of
// thousands of long names compares bytes.
std::string displaySortKey(std::string_view name);

// One row of the per-product cost list.
struct UsageDisplayRow {
    std::string name;  // the product total's service name, unchanged
    std::string currency;
    std::optional<Decimal> cost;  // only when its source can be trusted and it is complete
    std::string sourceLabel;
    friend bool operator==(const UsageDisplayRow&, const UsageDisplayRow&) = default;
};

// Rows without a cost first, then by cost, highest first, then by name as shown and currency;
// none when the snapshot has no product totals or is not of the given cycle. Each name's
// collation key is made once, so long names cost no more than their shown part.
std::optional<std::vector<UsageDisplayRow>> usageDisplayRows(const BillingSnapshot& snapshot,
                                                             const std::optional<Cycle>& cycle);
// The cost a product's row shows: none from an unknown source or while incomplete.
std::optional<Decimal> usageDisplayCost(const UsageProductTotal& total);

}  // namespace spendlark
