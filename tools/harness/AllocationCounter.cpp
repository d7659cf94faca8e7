/*
 * Replaces the global operator new and delete so that each request is tallied for the calling
 * thread before the C allocator serves it. The new forms meet in allocationCounterTake, the
 * throwing ones by way of allocationCounterTakeOrThrow, and the harness functions read the
 * tallies. Deleting counts nothing, so count and bytes never fall when memory is released; only
 * the largest size is reset, by reading it.
 */
#include "tools/harness/AllocationCounter.hpp"

#include <cstddef>
#include <cstdlib>
#include <new>
#include <utility>

namespace {

// Constant-initialised: counting works before anything of the thread is constructed.
thread_local std::uint64_t allocationCounterCount = 0;
thread_local std::uint64_t allocationCounterBytes = 0;
thread_local std::uint64_t allocationCounterLargest = 0;

// Tallies come before the attempt, so a request that fails is counted too. Returns null on failure
// and leaves the reaction to the caller.
void* allocationCounterTake(std::size_t bytes, std::size_t alignment) {
    ++allocationCounterCount;
    allocationCounterBytes += bytes;
    if (bytes > allocationCounterLargest) allocationCounterLargest = bytes;
    // malloc(0) may return null, which would look like a failure, while operator new must give a
    // non-null pointer. The tallies above still record 0 bytes.
    if (bytes == 0) bytes = 1;
    // The forms without an alignment pass 0 and end up here; malloc already meets alignments up to
    // max_align_t.
    if (alignment <= alignof(std::max_align_t)) return std::malloc(bytes);
    void* memory = nullptr;
    return posix_memalign(&memory, alignment, bytes) == 0 ? memory : nullptr;
}

void* allocationCounterTakeOrThrow(std::size_t bytes, std::size_t alignment) {
    void* memory = allocationCounterTake(bytes, alignment);
    if (!memory) throw std::bad_alloc();
    return memory;
}

}  // namespace

namespace harness {

std::uint64_t heapAllocationsOnThisThread() noexcept { return allocationCounterCount; }
std::uint64_t heapBytesOnThisThread() noexcept { return allocationCounterBytes; }
// After requests of 100 and 40 bytes this returns 100 and starts again from 0; a following request
// of 8 makes the next call return 8.
std::uint64_t takeLargestHeapAllocation() noexcept { return std::exchange(allocationCounterLargest, 0); }

}  // namespace harness

void* operator new(std::size_t bytes) { return allocationCounterTakeOrThrow(bytes, 0); }
void* operator new[](std::size_t bytes) { return allocationCounterTakeOrThrow(bytes, 0); }
void* operator new(std::size_t bytes, std::align_val_t alignment) {
    return allocationCounterTakeOrThrow(bytes, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t bytes, std::align_val_t alignment) {
    return allocationCounterTakeOrThrow(bytes, static_cast<std::size_t>(alignment));
}
// The nothrow forms skip the throwing wrapper, so failure reaches the caller as null.
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept { return allocationCounterTake(bytes, 0); }
void* operator new[](std::size_t bytes, const std::nothrow_t&) noexcept { return allocationCounterTake(bytes, 0); }
void* operator new(std::size_t bytes, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return allocationCounterTake(bytes, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t bytes, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return allocationCounterTake(bytes, static_cast<std::size_t>(alignment));
}

// free takes memory from both malloc and posix_memalign, and accepts null, so the size and
// alignment arguments of the other forms can be ignored.
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, std::align_val_t, const std::nothrow_t&) noexcept { std::free(memory); }
