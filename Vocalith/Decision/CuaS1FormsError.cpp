/*
 * Builds the message for each failure by visiting the payload variant.
 */
#include "Vocalith/Decision/CuaS1FormsError.hpp"

namespace vocalith {
namespace {

// Needs one overload for each alternative of Payload; std::visit does not compile if one is
// unhandled. A count of 1 gives "CUA-S1-FORMS requires 2–32 options; received 1."
struct DescribeCuaS1FormsError {
    std::string operator()(const CuaS1FormsError::InvalidOptionCount& e) const {
        return "CUA-S1-FORMS requires 2\u201332 options; received " + std::to_string(e.count) + ".";
    }
    std::string operator()(const CuaS1FormsError::EmptyOption& e) const {
        // The number shown counts from 0, as CuaS1FormsInput passes it.
        return "CUA-S1-FORMS option " + std::to_string(e.index) + " is empty.";
    }
    std::string operator()(const CuaS1FormsError::InvalidModel& e) const {
        return "Invalid CUA-S1-FORMS model: " + e.reason;
    }
    std::string operator()(const CuaS1FormsError::InvalidOutput& e) const {
        return "Invalid CUA-S1-FORMS output: " + e.reason;
    }
    std::string operator()(const CuaS1FormsError::EmptyContext&) const {
        return "CUA-S1-FORMS requires a nonempty context.";
    }
};

}  // namespace

std::string CuaS1FormsErrorCases::describe(const Payload& payload) {
    return std::visit(DescribeCuaS1FormsError{}, payload);
}

}  // namespace vocalith
