#pragma once
#include <stdexcept>
#include <string>

namespace vocalith {

// Base of every toolkit error. Each component's error enumeration derives from it,
// carries its case (and the case's payload), and returns the user-facing message from what().
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace vocalith
