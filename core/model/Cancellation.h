#pragma once

#include <cstddef>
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

// For a loop over records that may run long: called once per record (or once per batch of
// `records`), it looks at the stop token at the first call and then every `every` records,
// so that a stop ends the loop within that many records at a cost of a count per call.
class StopCheck {
public:
    explicit StopCheck(const std::stop_token& stop, std::size_t every = 4096)
        : stop_(&stop), every_(every) {}
    void operator()(std::size_t records = 1) {
        if (records >= left_) {
            left_ = every_;
            throwIfStopRequested(*stop_);
        } else {
            left_ -= records;
        }
    }

private:
    const std::stop_token* stop_;
    std::size_t every_;
    std::size_t left_ = 1;
};

}  // namespace spendlark
