/*
 * Turns each failure payload into its user-facing text; only a processing failure adds a message
 * of its own.
 */
#include "Vocalith/VAD/VadError.hpp"

namespace vocalith {
namespace {

struct DescribeVadError {
    std::string operator()(const VadError::ModelProcessingFailed& e) const {
        return "Model processing failed: " + e.message;
    }
    std::string operator()(const VadError::NotInitialized&) const { return "VAD system not initialized"; }
    std::string operator()(const VadError::ModelLoadingFailed&) const { return "Failed to load VAD model"; }
};

}  // namespace

// std::visit needs an overload for each alternative, so a new failure case does not compile until
// its text exists.
std::string VadErrorCases::describe(const Payload& payload) { return std::visit(DescribeVadError{}, payload); }

}  // namespace vocalith
