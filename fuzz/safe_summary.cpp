// Redaction on arbitrary messages. Input: the token on the first line, then messages separated
// by NUL bytes. The summary must stay one short ASCII line, and the analysis must finish.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/api/FailureAnalysis.h"

using namespace spendlark;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::size_t newline = text.find('\n');
    const std::string_view token = newline == std::string_view::npos ? "" : text.substr(0, newline);
    // Without a newline the whole input is read as messages.
    std::string_view rest = newline == std::string_view::npos ? text : text.substr(newline + 1);

    std::vector<std::string> messages;
    std::vector<APIStatus::Item> items;
    while (true) {
        const std::size_t nul = rest.find('\0');
        // When no NUL is left, npos as the count takes the whole remainder, so even empty input
        // yields one message.
        messages.emplace_back(rest.substr(0, nul));
        items.push_back(APIStatus::Item{1207, messages.back()});
        if (nul == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(nul + 1);
    }

    const std::string summary = makeSafeSummary(messages, token);
    // The limit counts bytes, and runs of spaces must have been collapsed.
    if (summary.size() > 240 || summary.starts_with(' ') ||
        summary.find("  ") != std::string::npos) {
        __builtin_trap();
    }
    for (const char c : summary) {
        // Where char is signed, byte 0xC3 would be negative and pass the comparison without the
        // cast.
        if (static_cast<unsigned char>(c) >= 0x80) {
            __builtin_trap();
        }
    }

    // The loop pushed at least one item, so this only shrinks the list to the first message.
    items.resize(1);
    const auto failure = makeRequestFailure(404, items, "/zones/z/subscription", token);
    if (failure.messageWords.size() > 40 || !failure.safeSummary) {
        __builtin_trap();
    }
    // The note is discarded; the call only has to return.
    unavailableNote("zone subscription", BillingError::requestFailure(failure));
    return 0;
}
