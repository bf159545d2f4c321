/*
 * Turns raw service names into display names and puts a snapshot's product costs into list order.
 * A name first loses its last qualifier, then the catalog product found for it decides both family
 * and detail text; without a catalog or a match, the lookups fall back to general names. Catalog
 * data is read once and kept for the process, while collators and the qualifier pattern are kept
 * per thread, so callers on different threads share no mutable state here. Texts and order follow
 * the language and locale in force at the call.
 */
#include "Spendlark/base/ProductNaming.h"

#include <algorithm>
#include <array>
#include <exception>
#include <memory>
#include <utility>

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/stringpiece.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>
#include <QFile>
#include <QRegularExpression>
#include <QString>

#include "Spendlark/base/Localization.h"
#include "core/model/Text.h"

namespace spendlark {

namespace {

std::optional<std::vector<CatalogProduct>> readCatalogResource() {
    QFile file(QStringLiteral(":/catalog.json"));
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    const QByteArray bytes = file.readAll();
    try {
        // The view points into bytes, which therefore has to stay alive until parsing is done.
        return ProductCatalog::fromData(std::string_view(bytes.constData(), bytes.size()))
            .products();
    } catch (const std::exception&) {
        // Naming then works without a catalog; the model reports its own reading of it.
        return std::nullopt;
    }
}

bool startsWith(std::string_view text, std::string_view prefix) {
    // substr clamps to the text's length, so a text shorter than the prefix compares unequal
    // instead of throwing.
    return text.substr(0, prefix.size()) == prefix;
}

struct DetailName {
    std::string_view key;
    std::string_view english;
    std::string_view chinese;
};

// Looked up by catalog key in productDetailName. Short texts may repeat, as "Storage" does for
// both kv-storage and r2-data-storage, because productDisplayName puts the family in front. Keep
// the array size equal to the number of entries: a larger size would add entries with empty keys.
constexpr std::array<DetailName, 20> detailNames{{
    {"workers-cpu-ms", "CPU time", "CPU 时间"},
    {"workers-standard-requests", "Requests", "请求"},
    {"worker-build-minutes", "Build time", "构建时间"},
    {"kv-storage", "Storage", "存储"},
    {"r2-data-storage", "Storage", "存储"},
    {"d1-storage", "Storage", "存储"},
    {"do-sql-storage", "Storage", "存储"},
    {"kv-read-operations", "Reads", "读取"},
    {"kv-write-operations", "Writes", "写入"},
    {"kv-delete-operations", "Deletes", "删除"},
    {"kv-list-operations", "Lists", "列举"},
    {"r2-class-a-operations", "Class A operations", "A 类操作"},
    {"r2-class-b-operations", "Class B operations", "B 类操作"},
    {"d1-rows-read", "Rows read", "读取行数"},
    {"do-storage-rows-read", "Rows read", "读取行数"},
    {"d1-rows-written", "Rows written", "写入行数"},
    {"do-storage-rows-written", "Rows written", "写入行数"},
    {"do-compute-requests", "Compute requests", "计算请求"},
    {"do-compute-duration", "Compute duration", "计算时长"},
    {"images-transformed", "Transformations", "转换"},
}};

// "images" is absent because productFamily recognises it by key prefix instead. A family added
// here also needs a name in familyDisplayName, or it is shown as other services.
constexpr std::array<std::string_view, 5> knownCatalogFamilies{"workers", "kv", "r2", "d1", "do"};

// One collator per locale and thread, made again only when the display locale changes.
icu::Collator* collatorFor(const std::string& localeID) {
    // The cache owns the collator. A returned pointer is good only on this thread and only until a
    // call with another locale replaces it.
    thread_local std::string cachedID;
    thread_local std::unique_ptr<icu::Collator> cached;
    thread_local bool made = false;
    // The made flag tells a first call with an empty locale identifier from a cache hit, since
    // cachedID starts out empty too.
    if (made && cachedID == localeID) {
        return cached.get();
    }
    // Set before creation so that a failure is remembered as well: the same locale then gives null
    // at once instead of trying again for each name.
    made = true;
    cachedID = localeID;
    UErrorCode status = U_ZERO_ERROR;
    cached.reset(
        icu::Collator::createInstance(icu::Locale::createCanonical(localeID.c_str()), status));
    if (U_FAILURE(status) || !cached) {
        cached.reset();
        return nullptr;
    }
    // Case-insensitive but accent-sensitive, digits by value: the order of file names.
    cached->setStrength(icu::Collator::SECONDARY);
    cached->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
    return cached.get();
}

}  // namespace

const std::optional<std::vector<CatalogProduct>>& catalogProducts() {
    // Initialised by the first caller while concurrent ones wait. A failed read is kept too, so
    // the resource is not tried again in this process.
    static const std::optional<std::vector<CatalogProduct>> products = readCatalogResource();
    return products;
}

const ProductCatalog* displayCatalog() {
    // Holds its own copy of the list; the pointer returned below refers to this static and stays
    // the same for every caller.
    static const std::optional<ProductCatalog> catalog =
        catalogProducts() ? std::optional<ProductCatalog>(ProductCatalog(*catalogProducts()))
                          : std::nullopt;
    return catalog ? &*catalog : nullptr;
}

std::string trimmedServiceName(std::string_view serviceName) {
    // The pattern is anchored at the end and allows no inner parentheses: "A (b) (c)" becomes "A
    // (b)", and "A (b (c))" is left whole. A name that is only "(x)" becomes empty, which callers
    // must handle. The Unicode option lets \s match white space beyond ASCII.
    thread_local const QRegularExpression lastQualifier(
        QStringLiteral(R"(\s*\([^()]*\)\s*$)"), QRegularExpression::UseUnicodePropertiesOption);
    QString text =
        QString::fromUtf8(serviceName.data(), static_cast<qsizetype>(serviceName.size()));
    text.remove(lastQualifier);
    return std::string(trimmed(text.toStdString()));
}

std::string productFamily(std::string_view serviceName, const ProductCatalog* catalog) {
    const std::string name = trimmedServiceName(serviceName);
    const std::string lower = lowercased(name);
    // These names are matched without regard to case and before the catalog is consulted, so "R2
    // (storage)" gives "r2" even when there is no catalog.
    for (std::string_view direct : {"r2", "kv", "images"}) {
        if (lower == direct) {
            return lower;
        }
    }
    if (name.empty() || catalog == nullptr) {
        return "other";
    }
    const CatalogProduct* product = catalog->product(name);
    if (product == nullptr) {
        return "other";
    }
    // The key prefix is tested before the family field, so such a product counts as images
    // whatever family the catalog gives it.
    if (startsWith(product->key, "images-")) {
        return "images";
    }
    if (std::find(knownCatalogFamilies.begin(), knownCatalogFamilies.end(), product->family) !=
        knownCatalogFamilies.end()) {
        return product->family;
    }
    return "other";
}

std::string productDetailName(std::string_view serviceName, const ProductCatalog* catalog) {
    const std::string name = trimmedServiceName(serviceName);
    // Reached for blank names and for those that are nothing but a qualifier.
    if (name.empty()) {
        return localized("Unknown service", "未知服务");
    }
    const CatalogProduct* product = catalog != nullptr ? catalog->product(name) : nullptr;
    if (product == nullptr) {
        // Unknown products keep their qualifier: it is all the user has to tell them apart.
        return std::string(trimmed(serviceName));
    }
    for (const auto& entry : detailNames) {
        if (entry.key == product->key) {
            return localized(entry.english, entry.chinese);
        }
    }
    // A catalog product without an entry in the table shows the catalog's own name, which is not
    // translated.
    return product->name;
}

std::string familyDisplayName(std::string_view family) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> names{{
        {"workers", "Workers"},
        {"kv", "Workers KV"},
        {"r2", "R2"},
        {"d1", "D1"},
        {"do", "Durable Objects"},
        {"images", "Images"},
    }};
    // Only the fallback below is localized. It takes "other" and any family not listed, including
    // an empty one.
    for (const auto& [key, name] : names) {
        if (key == family) {
            return std::string(name);
        }
    }
    return localized("Other services", "其他服务");
}

std::string productDisplayName(std::string_view serviceName, const ProductCatalog* catalog) {
    const std::string family = familyDisplayName(productFamily(serviceName, catalog));
    const std::string detail = productDetailName(serviceName, catalog);
    // The comparison ignores case, so "r2" without a catalog gives just "R2". A "kv" without one
    // still gives "Workers KV · kv", because the family's display name differs from the detail.
    if (QString::fromStdString(detail).compare(QString::fromStdString(family),
                                               Qt::CaseInsensitive) == 0) {
        return family;
    }
    return family + " · " + detail;
}

int localizedStandardCompare(std::string_view a, std::string_view b) {
    // Code point order stands in when there is no collator or the comparison fails; names
    // differing only in case then no longer compare as equal.
    if (icu::Collator* collator = collatorFor(formattingLocaleIdentifier())) {
        UErrorCode status = U_ZERO_ERROR;
        const UCollationResult result = collator->compareUTF8(
            icu::StringPiece(a.data(), static_cast<int32_t>(a.size())),
            icu::StringPiece(b.data(), static_cast<int32_t>(b.size())), status);
        if (U_SUCCESS(status)) {
            return result;
        }
    }
    return compareScalar(a, b);
}

QString displayCut(const QString& text) {
    if (text.size() <= displayNameLength) {
        return text;
    }
    // A text of 201 units gives 200 and the ellipsis. If unit 200 is the first half of a surrogate
    // pair, 199 are kept, so the pair is dropped whole.
    qsizetype cut = displayNameLength;
    if (text.at(cut - 1).isHighSurrogate()) {
        --cut;
    }
    return text.left(cut) + QChar(0x2026);
}

namespace {

// The collation key of the name as shown: names that differ only past the cut tie here and
// are then ordered by code point.
std::string sortKey(icu::Collator* collator, std::string_view name) {
    // Without a collator every key is empty, all names tie, and the sort in usageDisplayRows falls
    // through to comparing the names by code point.
    if (collator == nullptr) {
        return {};
    }
    // Enough bytes for the shown units however they are encoded (at most four a unit).
    const auto head =
        std::string_view(name).substr(0, 4 * static_cast<std::size_t>(displayNameLength));
    // The byte limit may split the last character, but that lies past the cut: 800 bytes of
    // three-byte characters hold 266 whole ones, and only 200 units are kept.
    icu::UnicodeString shown = icu::UnicodeString::fromUTF8(
        icu::StringPiece(head.data(), static_cast<int32_t>(head.size())));
    if (shown.length() > displayNameLength) {
        // The same cut as displayCut, without the ellipsis; change both together, or lists would
        // be ordered by text they do not show.
        int32_t cut = static_cast<int32_t>(displayNameLength);
        if (U16_IS_LEAD(shown.charAt(cut - 1))) {
            --cut;
        }
        shown.truncate(cut);
    }
    // A first guess at the size. getSortKey returns the full length needed even when the buffer is
    // too small, so a key of 150 bytes takes one resize and a second call.
    std::string key(64, '\0');
    int32_t length = collator->getSortKey(shown, reinterpret_cast<uint8_t*>(key.data()),
                                          static_cast<int32_t>(key.size()));
    if (length > static_cast<int32_t>(key.size())) {
        key.resize(static_cast<std::size_t>(length));
        length = collator->getSortKey(shown, reinterpret_cast<uint8_t*>(key.data()), length);
    }
    // Drops the unused tail, which would otherwise take part in comparisons. A length of zero,
    // ICU's answer to an error, leaves an empty key.
    key.resize(static_cast<std::size_t>(std::max(length, 0)));
    return key;
}

}  // namespace

std::string displaySortKey(std::string_view name) {
    return sortKey(collatorFor(formattingLocaleIdentifier()), name);
}

std::optional<Decimal> usageDisplayCost(const UsageProductTotal& total) {
    // usageDisplayRows tests the same three source names to choose labels. A new source has to be
    // added in both places, or its row gets a label without a cost or the reverse.
    const bool trusted =
        total.source == "cumulative" || total.source == "period-sum" || total.source == "mixed";
    return trusted && total.isComplete ? std::optional<Decimal>(total.cost) : std::nullopt;
}

std::optional<std::vector<UsageDisplayRow>> usageDisplayRows(const BillingSnapshot& snapshot,
                                                             const std::optional<Cycle>& cycle) {
    const auto& totals = snapshot.usageProductTotals();
    // None differs from an empty list: a snapshot of this cycle whose totals are present but empty
    // gives a list with no rows.
    if (!totals || !cycle || !snapshot.selectedCycle() || *snapshot.selectedCycle() != *cycle) {
        return std::nullopt;
    }
    std::vector<UsageDisplayRow> rows;
    rows.reserve(totals->size());
    for (const UsageProductTotal& total : *totals) {
        UsageDisplayRow row{total.serviceName, total.currency, std::nullopt, {}};
        bool trusted = true;
        if (total.source == "cumulative") {
            row.sourceLabel = localized("Cloudflare accumulated cost", "Cloudflare 累计费用");
        } else if (total.source == "period-sum") {
            row.sourceLabel = localized("Sum of period charges", "按时段费用合计");
        } else if (total.source == "mixed") {
            row.sourceLabel = localized("Mixed cost sources", "混合费用来源");
        } else {
            row.sourceLabel = localized("Cost source unavailable", "费用来源不可用");
            trusted = false;
        }
        if (trusted) {
            // May still be none: an incomplete total keeps the label of its source but shows no
            // cost. A complete cost of zero stays a cost.
            row.cost = usageDisplayCost(total);
        }
        rows.push_back(std::move(row));
    }
    // The keys are made once per row, not at each of the sort's comparisons.
    icu::Collator* collator = collatorFor(formattingLocaleIdentifier());
    std::vector<std::string> keys;
    keys.reserve(rows.size());
    for (const auto& row : rows) {
        // All keys come from one collator, since keys made under different locales or settings
        // cannot be compared with each other.
        keys.push_back(sortKey(collator, row.name));
    }
    std::vector<std::size_t> order(rows.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    // Indices are sorted rather than rows so that keys[i] keeps belonging to rows[i]. Rows equal
    // in every respect below keep the snapshot's order.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t left, std::size_t right) {
        const UsageDisplayRow& a = rows[left];
        const UsageDisplayRow& b = rows[right];
        // Past this test either both costs are present or neither is, which the dereferences below
        // rely on.
        if (a.cost.has_value() != b.cost.has_value()) {
            return !a.cost.has_value();
        }
        // Amounts are compared as plain numbers whatever their currency: 10 in one goes before 9
        // in another.
        if (a.cost && *a.cost != *b.cost) {
            return *a.cost > *b.cost;
        }
        // std::string compares bytes as unsigned values, the order in which ICU sort keys are
        // meant to be read.
        if (const int order = keys[left].compare(keys[right])) {
            return order < 0;
        }
        // Reached when the shown names collate equally, for example when they differ only in case;
        // the full names then decide.
        if (a.name != b.name) {
            return compareScalar(a.name, b.name) < 0;
        }
        return compareScalar(a.currency, b.currency) < 0;
    });
    std::vector<UsageDisplayRow> sorted;
    sorted.reserve(rows.size());
    for (const std::size_t i : order) {
        // Each index occurs once in order, so no row is moved from twice.
        sorted.push_back(std::move(rows[i]));
    }
    rows = std::move(sorted);
    return rows;
}

}  // namespace spendlark
