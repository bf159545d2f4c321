#pragma once

#include <cstdio>
#include <ostream>
#include <string>

#include "core/discovery/AccountDiscoveryError.h"

namespace spendlark::test {

// A valid account id made from n: 32 decimal digits.
inline std::string accountID(int n) {
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%032d", n);
    return buffer;
}

inline std::string item(const std::string& id, const std::string& name) {
    return R"({"id":")" + id + R"(","name":")" + name + R"("})";
}

// count items for the ids from..from+count-1, named "Account N".
inline std::string items(int from, int count) {
    std::string out = "[";
    for (int i = from; i < from + count; ++i) {
        // Appended piece by piece: "," + text trips a false -Wrestrict in GCC 12 release builds.
        if (i != from) {
            out += ',';
        }
        out += item(accountID(i), "Account " + std::to_string(i));
    }
    return out + "]";
}

// One answer of the account list; extraInfo is appended inside "result_info".
inline std::string page(int number, int perPage, long long totalCount, const std::string& result,
                        const std::string& extraInfo = "") {
    return R"({"success":true,"errors":[],"result":)" + result + R"(,"result_info":{"page":)" +
           std::to_string(number) + R"(,"per_page":)" + std::to_string(perPage) +
           R"(,"total_count":)" + std::to_string(totalCount) + extraInfo + "}}";
}

}  // namespace spendlark::test

namespace spendlark {

inline void PrintTo(const AccountDiscoveryError& error, std::ostream* out) {
    *out << error.what();
    if (error.kind() == AccountDiscoveryError::Case::httpStatus) {
        *out << " " << error.status();
    }
}

}  // namespace spendlark
