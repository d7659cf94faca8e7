#pragma once

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                         void (*free_hook)(const volatile void*));
#endif

namespace tevrin::testing {

// Counts heap allocations while a scope is open (with the address sanitizer's hooks).
class AllocationCounter {
public:
    static bool available() {
#if defined(__SANITIZE_ADDRESS__)
        static const bool installed = __sanitizer_install_malloc_and_free_hooks(&onMalloc, &onFree) != 0;
        return installed;
#else
        return false;
#endif
    }
    struct Scope {
        Scope() { counting = true; }
        ~Scope() { counting = false; }
    };
    static inline bool counting = false;
    static inline std::size_t count = 0;

private:
    static void onMalloc(const volatile void*, std::size_t) {
        if (counting) ++count;
    }
    static void onFree(const volatile void*) {}
};

}  // namespace tevrin::testing
