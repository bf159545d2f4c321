#include "core/model/Wipe.h"

#include <string.h>

namespace spendlark {

void wipeBytes(void* data, std::size_t size) noexcept {
    if (data != nullptr && size > 0) {
        ::explicit_bzero(data, size);
    }
}

void wipe(std::string& text) noexcept {
    // data() reaches the whole buffer, the short-string one included.
    wipeBytes(text.data(), text.capacity());
    text.clear();
}

}  // namespace spendlark
