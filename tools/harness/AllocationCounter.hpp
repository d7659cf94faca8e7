#pragma once
// Heap allocations counted per thread, for tests that hold a path to allocating nothing. The
// counting operator new lives in AllocationCounter.cpp, which a test binary compiles in among its
// own sources (a library member would not be linked in to replace it).
#include <cstdint>

namespace harness {

// operator new calls (every form) made by the calling thread so far, and the bytes they asked for.
std::uint64_t heapAllocationsOnThisThread() noexcept;
std::uint64_t heapBytesOnThisThread() noexcept;
// The largest allocation of the calling thread since the last call.
std::uint64_t takeLargestHeapAllocation() noexcept;

}  // namespace harness
