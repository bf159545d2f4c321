/*
 * Covers finding a catalog product from a free-form service name, decoding catalogs from JSON and
 * files, and the catalog the application ships. Most lookup tests build a small catalog in memory
 * and pass a table of queries to expectLookups, which compares product keys. The shipped-catalog
 * tests load the real file and check that its order and aliases send realistic names to the right
 * product. Order matters throughout, because a lookup returns the first product in the list that
 * matches by name, key or alias prefix.
 */
#include "core/catalog/ProductCatalog.h"

#include <gtest/gtest.h>
#include <unicode/locid.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/api/WireRecords.h"

namespace spendlark {
namespace {

// Fills in a fixed family, since lookups do not depend on it. Leaving out the aliases gives a
// product with no alias list, which is not the same as an empty list.
CatalogProduct make(std::string key, std::string name,
                    std::optional<std::vector<std::string>> aliases = std::nullopt) {
    return CatalogProduct{std::move(key), std::move(name), "Family", std::move(aliases)};
}

// Turns a failed lookup into "(none)", so a miss can be compared like any key. A product whose key
// is empty still gives "", which keeps the two apart.
std::string keyOf(const CatalogProduct* product) {
    return product ? product->key : "(none)";
}

struct LookupCase {
    const char* query;
    const char* expectedKey;
};

void expectLookups(const ProductCatalog& catalog, const std::vector<LookupCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(keyOf(catalog.product(c.query)), c.expectedKey);
    }
}

TEST(ProductCatalog, NameThenKeyThenAliasPrefixFirstProductWins) {
    // The alias ends in a space, and that space counts: "workers kv" begins with "workers ", but
    // "workersx" does not. Only the query is trimmed, never the alias.
    const ProductCatalog catalog({make("workers", "Workers", std::vector<std::string>{"workers "}),
                                  make("kv", "Workers KV")});
    expectLookups(catalog, {
                               {"  WORKERS \n", "workers"},
                               // A's alias begins "workers kv" and A comes first.
                               {"Workers KV", "workers"},
                               {"kv", "kv"},
                               {"KV ", "kv"},
                               {"workersx", "(none)"},
                               {"kv storage", "(none)"},
                               {"", "(none)"},
                           });
}

TEST(ProductCatalog, AnAliasPrefixMatchesOnlyAtTheStart) {
    // An alias covers names with more words after it, while a name or key must equal the whole
    // query. That is why the bare "R2" needs the name or key: once trimmed, it is shorter than the
    // alias "r2 ".
    const ProductCatalog catalog({make("r2", "R2", std::vector<std::string>{"r2 "})});
    expectLookups(catalog, {
                               {"R2 Data Storage", "r2"},
                               {"Cloudflare R2 Data Storage", "(none)"},
                               {"R2", "r2"},  // by key and name, not by the alias
                               {"R2-Storage", "(none)"},
                           });
}

TEST(ProductCatalog, AnEmptyAliasMatchesEveryQueryThatReachesIt) {
    // Every text begins with the empty text, so the second product takes whatever the first one
    // did not. "Later" never reaches the product of that name.
    const ProductCatalog catalog({make("first", "First"),
                                  make("any", "Any", std::vector<std::string>{"zzz", ""}),
                                  make("later", "Later")});
    expectLookups(catalog, {
                               {"First", "first"},
                               {"Later", "any"},
                               {"", "any"},
                               {" \t ", "any"},
                           });
}

TEST(ProductCatalog, AnEmptyQueryMatchesOnlyAnEmptyNameOrKey) {
    // Trimming leaves an empty query, and the alias "a" is longer than that, so the first product
    // is passed over. The second has an empty key and matches, which is why the expected key is ""
    // and not "(none)".
    expectLookups(ProductCatalog({make("a", "A", std::vector<std::string>{"a"}), make("", "B")}),
                  {{"  ", ""}, {"\n", ""}});
    expectLookups(ProductCatalog({make("a", "A", std::vector<std::string>{"a"})}),
                  {{"  ", "(none)"}});
}

TEST(ProductCatalog, TrimsUnicodeWhiteSpaceAndLineBreaksOnly) {
    // Trimming touches the ends only: the space inside "Ima ges" stays and spoils the match.
    // No-break and ideographic spaces, line separators and next-line characters are removed along
    // with the ASCII ones.
    const ProductCatalog catalog({make("images", "Images")});
    expectLookups(catalog, {
                               {"\u00a0Images\u3000", "images"},
                               {"\u2028Images\u0085\r\n", "images"},
                               {"\tImages\v\f", "images"},
                               // A zero-width space is not white space.
                               {"\u200bImages", "(none)"},
                               {"Ima ges", "(none)"},
                           });
}

TEST(ProductCatalog, LowerCasesFullyAndIndependentlyOfTheLocale) {
    // Full mapping: U+0130 lower-cases to "i" followed by a combining dot above.
    const ProductCatalog catalog({make("istanbul", "i\u0307stanbul"), make("images", "Images"),
                                  make("strasse", "Stra\u00dfe"), make("sigma", "\u03c3\u03c2")});
    const icu::Locale saved = icu::Locale::getDefault();
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(icu::Locale("tr", "TR"), status);
    expectLookups(catalog, {
                               {"\u0130STANBUL", "istanbul"},
                               {"IMAGES", "images"},  // no dotless i under a Turkish locale
                               {"STRA\u00dfE", "strasse"},
                               {"\u03a3\u03a3", "sigma"},  // final sigma in context
                           });
    // ICU functions do nothing when handed a status that already holds an error. Clearing it first
    // makes sure the saved locale is restored even if the earlier call failed.
    status = U_ZERO_ERROR;
    icu::Locale::setDefault(saved, status);
}

TEST(ProductCatalog, ComparesCanonicallyEquivalentSpellingsAsEqual) {
    // The second product carries an unaccented alias to show where a prefix may end. In "cafe"
    // plus a combining accent, the accent belongs to the last letter, so the plain "cafe" must not
    // match there, although its characters come first.
    const ProductCatalog catalog({make("cafe", "Caf\u00e9", std::vector<std::string>{"d\u00e9j"}),
                                  make("plain", "Plain", std::vector<std::string>{"cafe"})});
    expectLookups(catalog, {
                               {"CAFE\u0301", "cafe"},           // decomposed query, composed name
                               {"De\u0301ja\u0300 vu", "cafe"},  // decomposed query, composed alias
                               // "cafe" does not begin "café" written with a combining accent.
                               {"cafe\u0301 noir", "(none)"},
                               {"cafe noir", "plain"},
                           });
}

TEST(ProductCatalog, ReturnsAProductOfItsOwnList) {
    const ProductCatalog catalog({make("d1", "D1", std::vector<std::string>{"d1 "})});
    const CatalogProduct* product = catalog.product("D1 Rows Read");
    ASSERT_NE(product, nullptr);
    // Compares addresses, not contents: the result points into the catalog's own list and is no
    // copy, so it must not be used after the catalog is gone.
    EXPECT_EQ(product, &catalog.products().front());
    EXPECT_EQ(*product, make("d1", "D1", std::vector<std::string>{"d1 "}));
}

TEST(CatalogProduct, EqualityAndHashCoverAllFieldsCanonically) {
    const CatalogProduct composed{"k", "Caf\u00e9", "F", std::vector<std::string>{"\u00e9"}};
    const CatalogProduct decomposed{"k", "Cafe\u0301", "F", std::vector<std::string>{"e\u0301"}};
    EXPECT_EQ(composed, decomposed);
    // Equal products must hash alike or unordered containers would lose them, so the hash has to
    // treat composed and decomposed accents as the same text too.
    EXPECT_EQ(std::hash<CatalogProduct>{}(composed), std::hash<CatalogProduct>{}(decomposed));

    // Each copy starts out equal to composed and then has a single field changed, so an inequality
    // can come only from that field.
    std::vector<CatalogProduct> different(4, composed);
    different[0].key = "other";
    different[1].family = "Other";
    different[2].aliases = std::nullopt;
    different[3].aliases = std::vector<std::string>{};
    for (const auto& product : different) {
        EXPECT_NE(product, composed);
    }
    EXPECT_NE(different[2], different[3]);  // no aliases is not an empty list
}

TEST(ProductCatalog, DecodesTheProductArray) {
    // Unknown fields such as "extra" are ignored, and aliases may be missing or null; both decode
    // to no list.
    const auto catalog = ProductCatalog::fromData(R"([
        {"key": "a", "name": "A", "family": "F", "aliases": ["x", "y"], "extra": 1},
        {"key": "b", "name": "B", "family": "G"},
        {"key": "c", "name": "C", "family": "H", "aliases": null}
    ])");
    ASSERT_EQ(catalog.products().size(), 3u);
    EXPECT_EQ(catalog.products()[0],
              (CatalogProduct{"a", "A", "F", std::vector<std::string>{"x", "y"}}));
    EXPECT_EQ(catalog.products()[1].aliases, std::nullopt);
    EXPECT_EQ(catalog.products()[2].aliases, std::nullopt);
    EXPECT_TRUE(ProductCatalog::fromData("[]").products().empty());
}

TEST(ProductCatalog, FailsWholeOnABadProduct) {
    struct Case {
        const char* name;
        const char* json;
        json::DecodeError::Kind kind;
        std::string path;
    };
    // The path leads from the top of the document to the fault, counting array elements from zero:
    // "Index 1.family" is the family of the second product. A missing field, a null and a wrong
    // type are three different kinds. In the first case the good product does not survive the bad
    // one after it, and a fault at the top level has an empty path.
    const std::vector<Case> cases = {
        {"missing family", R"([{"key":"a","name":"A","family":"F"},{"key":"b","name":"B"}])",
         json::DecodeError::Kind::keyNotFound, "Index 1.family"},
        {"null name", R"([{"key":"a","name":null,"family":"F"}])",
         json::DecodeError::Kind::valueNotFound, "Index 0.name"},
        {"alias not a text", R"([{"key":"a","name":"A","family":"F","aliases":[1]}])",
         json::DecodeError::Kind::typeMismatch, "Index 0.aliases.Index 0"},
        {"top level object", R"({"key":"a","name":"A","family":"F"})",
         json::DecodeError::Kind::typeMismatch, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            ProductCatalog::fromData(c.json);
            // Reached only if decoding returned normally, which would otherwise let the case pass
            // unnoticed.
            ADD_FAILURE() << "decoded";
        } catch (const json::DecodeError& error) {
            EXPECT_EQ(error.kind(), c.kind);
            EXPECT_EQ(error.pathText(), c.path);
        }
    }
    // Text that is not complete JSON raises the same exception type, so callers need to catch only
    // one for bad contents.
    EXPECT_THROW(ProductCatalog::fromData("[{"), json::DecodeError);
}

TEST(ProductCatalog, ReadsAFileAndReportsAMissingOne) {
    const auto path = std::filesystem::temp_directory_path() / "spendlark-catalog-test.json";
    {
        // The inner scope closes the stream, which writes the buffered text to disk before the
        // catalog reads it.
        std::ofstream out(path, std::ios::binary);
        out << R"([{"key":"a","name":"A","family":"F","aliases":["a "]}])";
    }
    // The query matches through the alias "a ", since neither name nor key equals "A b". The
    // temporary catalog lives until the end of the statement, long enough for keyOf to copy the
    // key.
    EXPECT_EQ(keyOf(ProductCatalog::fromContentsOf(path).product("A b")), "a");
    std::filesystem::remove(path);
    EXPECT_THROW(ProductCatalog::fromContentsOf(path), std::filesystem::filesystem_error);
}

// Whatever stands at the path, only the documented errors come out.
TEST(ProductCatalog, RefusesWhatIsNotACatalogFileWithAFileError) {
    const auto folder = std::filesystem::temp_directory_path() / "spendlark-catalog-folder";
    std::filesystem::create_directories(folder);
    const auto large = folder / "large.json";
    // The temporary stream closes at the end of this statement, so the resize below works on a
    // finished file.
    std::ofstream(large) << '[';
    // One byte over the limit, reached by stretching the file instead of writing it all out.
    std::filesystem::resize_file(large, ProductCatalog::maxFileBytes + 1);
    // A directory, an oversized file and a device. Reading the device would give empty text and so
    // a decoding error, but a file error is expected for all three.
    for (const auto& path : {folder, large, std::filesystem::path("/dev/null")}) {
        SCOPED_TRACE(path);
        EXPECT_THROW(ProductCatalog::fromContentsOf(path), std::filesystem::filesystem_error);
    }
    std::filesystem::remove_all(folder);
}

// --- the catalog the application ships ---------------------------------------------------

ProductCatalog shipped() {
    return ProductCatalog::fromContentsOf(std::filesystem::path(SPENDLARK_RESOURCES_DIR) /
                                          "catalog.json");
}

TEST(ShippedCatalog, HasUniqueKeysAndNamesAndEveryFieldFilledIn) {
    const auto catalog = shipped();
    // A lower bound keeps the loop below from passing on an empty or nearly empty list.
    ASSERT_GE(catalog.products().size(), 20u);
    std::set<std::string> keys;
    std::set<std::string> names;
    for (const auto& product : catalog.products()) {
        SCOPED_TRACE(product.key);
        // The second part of the insert result is false when the value was already in the set,
        // which marks a repeated key or name.
        EXPECT_TRUE(keys.insert(product.key).second);
        EXPECT_TRUE(names.insert(product.name).second);
        EXPECT_FALSE(product.name.empty());
        EXPECT_FALSE(product.family.empty());
        // The format allows a product without aliases, but the shipped file must give each one a
        // list. The next test reads the lists without checking for their presence.
        ASSERT_TRUE(product.aliases.has_value());
        for (const auto& alias : *product.aliases) {
            // An empty alias would match every query that reaches it and hide all the products
            // after it.
            EXPECT_FALSE(alias.empty());
        }
    }
}

TEST(ShippedCatalog, NoProductIsSwallowedByAnEarlierAlias) {
    // Each product's own name, key and aliases (with more words after them) must land on
    // that product; an earlier, broader alias would take them otherwise.
    const auto catalog = shipped();
    for (const auto& product : catalog.products()) {
        std::vector<std::string> queries = {product.name, product.key};
        for (const auto& alias : *product.aliases) {
            // An alias "d1 " becomes the query "d1 Usage", standing for any longer name that
            // begins with it.
            queries.push_back(alias + "Usage");
        }
        for (const auto& query : queries) {
            SCOPED_TRACE(query);
            EXPECT_EQ(keyOf(catalog.product(query)), product.key);
        }
    }
}

// Throws when the file cannot be opened, so a wrong path is reported as such and not as a decoding
// error on empty text.
std::string fixture(const char* name) {
    const auto path = std::filesystem::path(SPENDLARK_TESTS_DIR) / "core" / "catalog" / name;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("no fixture at " + path.string());
    }
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ShippedCatalog, NamesEveryServiceOfARealisticUsageAnswer) {
    const auto answer = json::decode<Envelope<std::vector<Usage>>>(fixture("usage-answer.json"));
    // Several names share their first words, and two spellings of the R2 Class A operations lead
    // to one key. An earlier product with a broader alias, such as one matching all of "workers ",
    // would take the longer names, so this table also guards the order of the shipped list.
    const std::map<std::string, std::string> expected = {
        {"Workers Standard", "workers"},
        {"Workers Standard Requests", "workers-standard-requests"},
        {"Workers Standard CPU Time", "workers-cpu-ms"},
        {"Workers KV Storage", "kv-storage"},
        {"Workers KV Read Requests", "kv-read-operations"},
        {"Workers KV Write Requests", "kv-write-operations"},
        {"R2 Data Storage", "r2-data-storage"},
        {"R2 Class A Operations", "r2-class-a-operations"},
        {"R2 Class B Operations", "r2-class-b-operations"},
        {"R2 Storage Class A Operations", "r2-class-a-operations"},
        {"R2 Infrequent Access - Data Retrieval", "r2-infrequent-access"},
        {"D1 Rows Read", "d1-rows-read"},
        {"D1 Storage", "d1-storage"},
        {"Durable Objects Requests", "do-compute-requests"},
        {"Durable Objects Duration", "do-compute-duration"},
        {"Queues Standard Operations", "queues"},
        {"Pages Functions Requests", "pages-functions"},
        {"Images Transformed", "images-transformed"},
        {"Stream Minutes Delivered", "stream"},
        {"Vectorize Queried Vector Dimensions", "vectorize"},
        {"Workers AI Neurons", "workers-ai"},
        {"AI Gateway Logpush Requests", "ai-gateway"},
        {"Hyperdrive Queries", "hyperdrive"},
        {"Browser Rendering Duration", "browser-rendering"},
        {"Workers Analytics Engine Data Points Written", "analytics-engine"},
        {"Workers Trace Events Logpush Requests", "workers-logpush"},
        {"Workers Logs Events Written", "workers-logs"},
        {"Logpush Logs Exported", "logpush"},
        {"Load Balancing DNS Queries", "load-balancing"},
        {"Smart Shield Argo Accelerated Gigabytes (First GB is included)", "argo"},
        {"Spectrum Data Transfer", "spectrum"},
        {"Cache Reserve Reads", "cache-reserve"},
        {"Zero Trust Seats", "zero-trust-seats"},
        {"Workflows Steps", "workflows"},
        {"Containers Memory", "containers"},
        // A service the catalog does not know keeps its raw name.
        {"Turnstile Siteverify Requests", "(none)"},
    };
    const auto catalog = shipped();
    // Together with the search for each row, equal sizes mean that no entry of the table goes
    // untested, provided the answer names each service once.
    ASSERT_EQ(answer.result.size(), expected.size());
    for (const auto& row : answer.result) {
        ASSERT_TRUE(row.ServiceName.has_value());
        SCOPED_TRACE(*row.ServiceName);
        const auto want = expected.find(row.ServiceName->str());
        // Stops before want is read: a service missing from the table gives the end iterator,
        // which must not be dereferenced.
        ASSERT_NE(want, expected.end());
        EXPECT_EQ(keyOf(catalog.product(*row.ServiceName)), want->second);
    }
}

TEST(ShippedCatalog, NamesTheInvoiceSpellingsToo) {
    // Trailing notes such as "(First 10M included)" do no harm, because an alias has to match only
    // the start. Words in front do matter: "Basic Load Balancing" does not begin like "Load
    // Balancing DNS Queries", so one alias starting with "load" could not cover both.
    expectLookups(shipped(),
                  {
                      {"R2 Storage Class B Operations (First 10M included)", "r2-class-b-operations"},
                      {"R2 Infrequent Access - Class A Operations", "r2-infrequent-access"},
                      {"Smart Shield Argo Zone Level Plan - Basic", "argo"},
                      {"Basic Load Balancing", "load-balancing"},
                      {"Stream Bundle Basic Minutes of Video Viewed (in thousands)", "stream"},
                      {"Image Resizing", "images-transformed"},
                      {"Rate Limiting", "rate-limiting"},
                      {"Workers KV", "kv"},
                      {"Workers for Platforms Requests", "workers-for-platforms"},
                      {"Remote Browser Isolation", "browser-isolation"},
                      {"Cloudflare One", "zero-trust"},
                  });
}

}  // namespace
}  // namespace spendlark
