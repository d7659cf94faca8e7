/*
 * Prints the message as one line, flushes standard error, then aborts without unwinding.
 */
#include "sidecar/native/text_processing/src/fst/fatal.hpp"

#include <cstdio>
#include <cstdlib>

namespace textnorm::fst {

void fatal(const char* message) noexcept {
    std::fprintf(stderr, "%s\n", message);
    std::fflush(stderr);
    std::abort();
}

}  // namespace textnorm::fst
