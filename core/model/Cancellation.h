#pragma once

#include <stdexcept>
#include <stop_token>

namespace spendlark {

// Thrown by blocking core operations when their std::stop_token asks them to stop.
class CancellationError : public std::runtime_error {
public:
    CancellationError() : std::runtime_error("cancelled") {}
};

inline void throwIfStopRequested(const std::stop_token& stop) {
    if (stop.stop_requested()) {
        throw CancellationError();
    }
}

}  // namespace spendlark
