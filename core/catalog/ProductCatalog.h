#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/Json.h"

namespace spendlark {

// One known product: a stable key, a display name, its family, and the service-name
// prefixes that also mean it.
struct CatalogProduct {
    std::string key;
    std::string name;
    std::string family;
    std::optional<std::vector<std::string>> aliases;

    // Texts compare as canonically equivalent Unicode.
    friend bool operator==(const CatalogProduct& a, const CatalogProduct& b);
};

// The ordered list of known products; the order decides which product a service name
// lands on when several could match.
class ProductCatalog {
public:
    ProductCatalog() = default;
    explicit ProductCatalog(std::vector<CatalogProduct> products);

    // The JSON array of products. Throws json::DecodeError.
    static ProductCatalog fromData(std::string_view data);
    // The shipped catalog is a few KiB; a file past this is not a catalog.
    static constexpr std::size_t maxFileBytes = std::size_t{16} << 20;

    // Reads the whole file, then decodes it. Throws std::filesystem::filesystem_error (also
    // for a folder or anything else that is not a regular file, or a file past
    // maxFileBytes) or json::DecodeError.
    static ProductCatalog fromContentsOf(const std::filesystem::path& path);

    const std::vector<CatalogProduct>& products() const { return products_; }

    // The first product whose name or key equals the trimmed, lower-cased service name, or
    // one of whose aliases begins it; null when none does. Points into this catalog.
    const CatalogProduct* product(std::string_view serviceName) const;

private:
    // Lower-cased NFC forms, made once so that a lookup only normalises the query.
    struct Folded {
        std::string name;
        std::string key;
        std::vector<std::string> aliases;
    };

    std::vector<CatalogProduct> products_;
    std::vector<Folded> folded_;
};

}  // namespace spendlark

template <>
struct std::hash<spendlark::CatalogProduct> {
    std::size_t operator()(const spendlark::CatalogProduct& p) const noexcept;
};

namespace spendlark::json {

template <>
struct Coding<CatalogProduct> {
    static CatalogProduct decode(Value& value);
};

}  // namespace spendlark::json
