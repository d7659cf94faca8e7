/*
 * Prints the broken precondition's message, flushes it and aborts the process.
 */
#include "tevrin/aec3/Aec3Common.hpp"

#include <cstdio>
#include <cstdlib>

namespace tevrin {

void contractViolation(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::fflush(stderr);
  std::abort();
}

}  // namespace tevrin
