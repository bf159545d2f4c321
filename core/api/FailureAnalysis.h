#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "core/api/BillingError.h"
#include "core/api/WireRecords.h"

// Turns a failed API answer into facts that are safe to keep: codes, yes-or-no findings,
// allow-listed words and, for one kind of failure, a redacted summary. Raw API messages and
// the token never leave these functions. All pure; none throws for any input.
namespace spendlark {

// The payload of BillingError::requestFailure for an answer with this status and these error
// items (none when the status body could not be read). The caller wraps it:
// BillingError::requestFailure(makeRequestFailure(...)).
BillingError::RequestFailure makeRequestFailure(std::int64_t status,
                                                const std::vector<APIStatus::Item>& items,
                                                std::string_view path, std::string_view token);

// A one-line summary of the messages with the token, addresses, host names, ids, long runs,
// hyphenated words and numbers replaced by "[redacted]", at most 240 characters. Fails
// closed: when the text cannot be checked in bounded time (a single run of thousands of
// characters, or the matcher's time limit) the summary is "[redacted]".
std::string makeSafeSummary(const std::vector<std::string>& messages, std::string_view token);

// Keeps U+0000...U+007F; every other scalar (and every byte of malformed UTF-8) becomes a space.
std::string asciiOnly(std::string_view text);

// The text split at white space and line breaks, empty pieces dropped.
std::vector<std::string> whitespaceWords(std::string_view text);

// The maximal runs of plain ASCII letters. Anything else separates words, a letter that
// carries a combining mark included.
std::vector<std::string> letterWords(std::string_view text);

// Whether the letter words of the (lowercased) text, joined by spaces, say that there is no
// active subscription.
bool isNoActiveSubscriptionMessage(std::string_view text);

// Whether an answer says that a zone has no active subscription: status 404, the error
// codes exactly {1207} and a message that says so. The same finding as
// makeRequestFailure's (status, codes and noActiveSubscription), without building anything.
bool saysNoActiveSubscription(std::int64_t status, const std::vector<APIStatus::Item>& items);

// The issue text for a request that failed with this error: the label, " unavailable: " and a
// detail that names only the status, codes, findings, allowed words and redacted summary.
std::string unavailableNote(std::string_view label, const std::exception& error);
// For any thrown value, std::exception or not.
std::string unavailableNote(std::string_view label, std::exception_ptr error);

namespace detail {

// makeSafeSummary() with these patterns (ICU syntax) in place of its own, compiled on every
// call and each run over the whole text. For tests: a pattern that does not compile must
// make the summary "[redacted]".
std::string makeSafeSummaryWith(const std::vector<std::string>& messages, std::string_view token,
                                const std::vector<std::string_view>& patterns);

// The patterns makeSafeSummary() runs, in order. Through makeSafeSummaryWith() they run on
// every text, never passed over, which is the reference its shortcuts must agree with.
std::vector<std::string_view> redactionPatternSources();

}  // namespace detail

}  // namespace spendlark
