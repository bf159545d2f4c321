#include "core/catalog/ProductCatalog.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringpiece.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <system_error>

#include "core/model/Records.h"
#include "core/model/Text.h"

namespace spendlark {

namespace {

bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool equivalent(std::string_view a, std::string_view b) {
    return a == b || (!(isAscii(a) && isAscii(b)) && nfc(a) == nfc(b));
}

// Full Unicode lower-casing with no language-specific rules (the root locale), so the
// user's locale never changes which product a service name lands on.
std::string lowercased(std::string_view text) {
    if (isAscii(text)) {
        std::string out(text);
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
        }
        return out;
    }
    if (text.size() > static_cast<std::size_t>(INT32_MAX)) {
        return std::string(text);
    }
    std::string out;
    icu::StringByteSink<std::string> sink(&out);
    UErrorCode status = U_ZERO_ERROR;
    icu::CaseMap::utf8ToLower("", 0,
                              icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())),
                              sink, nullptr, status);
    return U_SUCCESS(status) ? out : std::string(text);
}

bool isWhiteSpaceOrNewline(UChar32 c) {
    return c >= 0 && u_isUWhiteSpace(c);
}

// Without Unicode white space and newlines (the White_Space property) at either end.
std::string_view trimmed(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
    std::int32_t begin = 0;
    while (begin < length) {
        std::int32_t next = begin;
        UChar32 c;
        U8_NEXT(bytes, next, length, c);
        if (!isWhiteSpaceOrNewline(c)) {
            break;
        }
        begin = next;
    }
    std::int32_t end = length;
    while (end > begin) {
        std::int32_t previous = end;
        UChar32 c;
        U8_PREV(bytes, begin, previous, c);
        if (!isWhiteSpaceOrNewline(c)) {
            break;
        }
        end = previous;
    }
    return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

// Lower-cased first, then composed, so canonically equivalent spellings compare equal.
std::string folded(std::string_view text) {
    std::string lower = lowercased(text);
    return isAscii(lower) ? lower : nfc(lower);
}

// A prefix only counts when it ends between two user-perceived characters, so that "e"
// does not begin "é" written with a combining accent.
bool endsAtCharacterBoundary(std::string_view text, std::size_t offset) {
    if (offset == 0 || offset >= text.size()) {
        return true;
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    auto i = static_cast<std::int32_t>(offset);
    UChar32 c;
    U8_NEXT(bytes, i, static_cast<std::int32_t>(text.size()), c);
    if (c < 0) {
        return true;
    }
    const auto breakKind = u_getIntPropertyValue(c, UCHAR_GRAPHEME_CLUSTER_BREAK);
    return breakKind != U_GCB_EXTEND && breakKind != U_GCB_ZWJ && breakKind != U_GCB_SPACING_MARK;
}

bool beginsWith(std::string_view text, std::string_view prefix) {
    return text.starts_with(prefix) && endsAtCharacterBoundary(text, prefix.size());
}

}  // namespace

bool operator==(const CatalogProduct& a, const CatalogProduct& b) {
    const auto sameTexts = [](const std::vector<std::string>& x,
                              const std::vector<std::string>& y) {
        return std::equal(x.begin(), x.end(), y.begin(), y.end(), equivalent);
    };
    if (!equivalent(a.key, b.key) || !equivalent(a.name, b.name) ||
        !equivalent(a.family, b.family) || a.aliases.has_value() != b.aliases.has_value()) {
        return false;
    }
    return !a.aliases || sameTexts(*a.aliases, *b.aliases);
}

ProductCatalog::ProductCatalog(std::vector<CatalogProduct> products)
    : products_(std::move(products)) {
    folded_.reserve(products_.size());
    for (const auto& product : products_) {
        Folded f{folded(product.name), folded(product.key), {}};
        if (product.aliases) {
            f.aliases.reserve(product.aliases->size());
            for (const auto& alias : *product.aliases) {
                f.aliases.push_back(folded(alias));
            }
        }
        folded_.push_back(std::move(f));
    }
}

ProductCatalog ProductCatalog::fromData(std::string_view data) {
    return ProductCatalog(json::decode<std::vector<CatalogProduct>>(data));
}

ProductCatalog ProductCatalog::fromContentsOf(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        const int error = errno != 0 ? errno : ENOENT;
        throw std::filesystem::filesystem_error("cannot read the product catalog", path,
                                                std::error_code(error, std::generic_category()));
    }
    std::string data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) {
        throw std::filesystem::filesystem_error("cannot read the product catalog", path,
                                                std::make_error_code(std::errc::io_error));
    }
    return fromData(data);
}

const CatalogProduct* ProductCatalog::product(std::string_view serviceName) const {
    // Charge-building asks once per usage row: plain ASCII names are folded on the stack.
    const std::string_view name = trimmed(serviceName);
    std::array<char, 256> buffer;
    std::string folding;
    std::string_view query;
    if (name.size() <= buffer.size() && isAscii(name)) {
        std::transform(name.begin(), name.end(), buffer.begin(), [](char c) {
            return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        });
        query = std::string_view(buffer.data(), name.size());
    } else {
        folding = folded(name);
        query = folding;
    }
    for (std::size_t i = 0; i < products_.size(); ++i) {
        const Folded& f = folded_[i];
        if (f.name == query || f.key == query) {
            return &products_[i];
        }
        for (const auto& alias : f.aliases) {
            if (beginsWith(query, alias)) {
                return &products_[i];
            }
        }
    }
    return nullptr;
}

}  // namespace spendlark

std::size_t std::hash<spendlark::CatalogProduct>::operator()(
    const spendlark::CatalogProduct& p) const noexcept {
    using spendlark::nfc;
    std::size_t seed = spendlark::detail::hashAll(nfc(p.key), nfc(p.name), nfc(p.family));
    spendlark::detail::hashMix(seed, p.aliases ? p.aliases->size() + 1 : 0);
    if (p.aliases) {
        for (const auto& alias : *p.aliases) {
            spendlark::detail::hashMix(seed, std::hash<std::string>{}(nfc(alias)));
        }
    }
    return seed;
}

namespace spendlark::json {

CatalogProduct Coding<CatalogProduct>::decode(Value& value) {
    Object o = value.object();
    CatalogProduct product;
    product.key = o.required<std::string>("key");
    product.name = o.required<std::string>("name");
    product.family = o.required<std::string>("family");
    product.aliases = o.optional<std::vector<std::string>>("aliases");
    return product;
}

}  // namespace spendlark::json
