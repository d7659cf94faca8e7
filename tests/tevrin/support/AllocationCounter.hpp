#pragma once
// Heap allocations counted while a scope is open, through the harness's count of the calling
// thread's operator new calls (tools/harness/AllocationCounter.cpp, compiled into the executable).
#include "tools/harness/AllocationCounter.hpp"

#include <cstddef>
#include <cstdint>

namespace tevrin::testing {

class AllocationCounter {
public:
    struct Scope {
        Scope() : start(harness::heapAllocationsOnThisThread()) {}
        ~Scope() { count += static_cast<std::size_t>(harness::heapAllocationsOnThisThread() - start); }
        std::uint64_t start;
    };
    static inline std::size_t count = 0;
};

}  // namespace tevrin::testing
