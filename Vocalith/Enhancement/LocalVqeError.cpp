/*
 * Turns a LocalVQE failure into its message by visiting the payload variant, with one overload for
 * each kind.
 */
#include "Vocalith/Enhancement/LocalVqeError.hpp"

namespace vocalith {
namespace {

// std::visit compiles only if every payload alternative has a matching overload, so a new failure
// kind must get its text here.
struct DescribeLocalVqeError {
    std::string operator()(const LocalVqeError::ModelLoadingFailed& e) const {
        return "Failed to load LocalVQE model: " + e.message;
    }
    std::string operator()(const LocalVqeError::LengthMismatch& e) const {
        return "LocalVQE mic (" + std::to_string(e.mic) + ") and reference (" + std::to_string(e.reference) +
               ") sample counts differ";
    }
    std::string operator()(const LocalVqeError::ModelProcessingFailed& e) const {
        return "LocalVQE processing failed: " + e.message;
    }
    std::string operator()(const LocalVqeError::NotInitialized&) const { return "LocalVQE not initialized"; }
};

}  // namespace

std::string LocalVqeErrorCases::describe(const Payload& payload) {
    return std::visit(DescribeLocalVqeError{}, payload);
}

}  // namespace vocalith
