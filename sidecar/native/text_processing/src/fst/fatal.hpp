#pragma once
// Ends the process with a message on standard error: what the grammar code does when stored data
// is damaged or an invariant is broken (nothing of that kind is recoverable, and nothing crosses
// the C boundary).
namespace textnorm::fst {

[[noreturn]] void fatal(const char* message) noexcept;

}  // namespace textnorm::fst
