/*
 * Prints the message by its length, as a string_view needs no terminator, then aborts.
 */
#include "tevrin/base/Check.hpp"

#include <cstdio>
#include <cstdlib>

namespace tevrin {

void fatal(std::string_view message) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    std::abort();
}

}  // namespace tevrin
