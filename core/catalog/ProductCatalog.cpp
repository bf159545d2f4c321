/*
 * Loads a JSON list of products and resolves service names to them. The constructor folds each
 * name, key and alias once into a list that runs parallel to the products, and a lookup folds its
 * query the same way before scanning both by index. Reading from a file checks its type and size
 * first, then takes the same path as in-memory data. Equality and hashing of products use
 * canonical Unicode forms instead of the folded ones.
 */
#include "core/catalog/ProductCatalog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include "core/model/Records.h"
#include "core/model/Text.h"

namespace spendlark {

namespace {

// Lower-cased first, then composed, so canonically equivalent spellings compare equal.
std::string folded(std::string_view text) {
    std::string lower = lowercased(text);
    // ASCII text is already in NFC, so composing can be skipped.
    return isAscii(lower) ? lower : nfc(lower);
}

// A prefix only counts when it ends between two user-perceived characters, so that "e"
// does not begin "é" written with a combining accent.
bool endsAtCharacterBoundary(std::string_view text, std::size_t offset) {
    // Both ends of the text are boundaries; returning here also keeps the read below inside the
    // text.
    if (offset == 0 || offset >= text.size()) {
        return true;
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    auto i = static_cast<std::int32_t>(offset);
    UChar32 c;
    U8_NEXT(bytes, i, static_cast<std::int32_t>(text.size()), c);
    // U8_NEXT gives a negative value for ill-formed UTF-8, which cannot extend the character
    // before it and so counts as a boundary.
    if (c < 0) {
        return true;
    }
    const auto breakKind = u_getIntPropertyValue(c, UCHAR_GRAPHEME_CLUSTER_BREAK);
    // Composing does not join every pair: "x" with a combining acute has no single code point, so
    // an alias "x" would still match its first byte without this test.
    return breakKind != U_GCB_EXTEND && breakKind != U_GCB_ZWJ && breakKind != U_GCB_SPACING_MARK;
}

bool beginsWith(std::string_view text, std::string_view prefix) {
    return text.starts_with(prefix) && endsAtCharacterBoundary(text, prefix.size());
}

}  // namespace

// Aliases compare pairwise in order, and a missing list differs from an empty one.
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
    // folded_[i] must stay the folded form of products_[i], because lookups return the product at
    // the index where the folded entry matched.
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
    const auto fail = [&](int error) {
        throw std::filesystem::filesystem_error("cannot read the product catalog", path,
                                                std::error_code(error, std::generic_category()));
    };
    // Non-blocking, so that a FIFO at the path is refused below instead of waited on.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        fail(errno);
    }
    // Closes the descriptor on every way out, including the throws below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    // Asks about the open descriptor and not the path, so the file examined is the one that gets
    // read.
    if (::fstat(fd, &st) != 0) {
        fail(errno);
    }
    if (!S_ISREG(st.st_mode)) {
        fail(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    }
    if (static_cast<std::uintmax_t>(st.st_size) > maxFileBytes) {
        fail(EFBIG);
    }
    std::string data;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail(errno);
        }
        if (n == 0) {
            break;
        }
        // Checked again while reading, since the file may grow after fstat. The subtraction cannot
        // wrap, because data never exceeds maxFileBytes.
        if (static_cast<std::size_t>(n) > maxFileBytes - data.size()) {
            fail(EFBIG);
        }
        data.append(buffer, static_cast<std::size_t>(n));
    }
    return fromData(data);
}

const CatalogProduct* ProductCatalog::product(std::string_view serviceName) const {
    // Charge-building asks once per usage row: plain ASCII names are folded on the stack.
    const std::string_view name = trimmed(serviceName);
    std::array<char, 256> buffer;
    // Both buffers are declared outside the branches because query only points into one of them
    // and is used until the end of the scan.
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
        // Name, key and aliases are tried product by product, so an alias of an earlier product
        // wins over an exact name of a later one.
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
    // Hashes the canonical forms, as operator== compares them.
    using spendlark::canonicalHash;
    std::size_t seed = 0;
    for (const std::string* text : {&p.key, &p.name, &p.family}) {
        spendlark::detail::hashMix(seed, canonicalHash(*text));
    }
    // Keeps a missing list (0) apart from an empty one (1), as operator== does.
    spendlark::detail::hashMix(seed, p.aliases ? p.aliases->size() + 1 : 0);
    if (p.aliases) {
        for (const auto& alias : *p.aliases) {
            spendlark::detail::hashMix(seed, canonicalHash(alias));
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
