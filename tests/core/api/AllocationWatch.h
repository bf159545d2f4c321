#pragma once

#include <cstddef>

namespace spendlark::test {

// The most bytes this thread held through operator new at once while the watch lived, over
// what it held when the watch began. The test executable of this folder replaces operator new
// to count them (CurlTransportAllocationTest.cpp); one watch at a time.
class AllocationWatch {
public:
    AllocationWatch();
    ~AllocationWatch();
    AllocationWatch(const AllocationWatch&) = delete;
    AllocationWatch& operator=(const AllocationWatch&) = delete;

    std::size_t peakBytes() const;
};

}  // namespace spendlark::test
