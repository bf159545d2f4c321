#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/model/Instant.h"

namespace spendlark {

// Automatic-refresh back-off of one account.
struct RetryState {
    int failures = 0;             // consecutive failed refreshes, 1...8 when stored
    std::optional<Instant> next;  // earliest next automatic refresh; none when paused
    bool paused = false;          // stopped until the user acts
    friend bool operator==(const RetryState&, const RetryState&) = default;

    // {"failures":…,"next":…,"paused":…}; "next" left out when absent.
    std::string toJSON() const;
    // None for any other shape, and for a failure count outside 1...8.
    static std::optional<RetryState> fromJSON(std::string_view data);
};

}  // namespace spendlark
