#pragma once

#include <cstddef>
#include <string>

namespace spendlark {

// Overwrites memory that held a secret with zeros. A plain memset before a free is a dead store
// that the compiler may drop; this one is kept.
void wipeBytes(void* data, std::size_t size) noexcept;

// Zeroes the text's whole buffer, past its size too (a shorter value may have replaced a longer
// one in the same buffer), and leaves it empty.
void wipe(std::string& text) noexcept;

// Wipes a text when the scope ends, however it ends.
class WipeOnExit {
public:
    explicit WipeOnExit(std::string& text) noexcept : text_(text) {}
    ~WipeOnExit() { wipe(text_); }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

private:
    std::string& text_;
};

}  // namespace spendlark
