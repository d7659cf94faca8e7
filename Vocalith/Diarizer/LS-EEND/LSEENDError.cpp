/*
 * Turns an error payload into text; the generic sentence carries the variant's index, so
 * reordering Payload's alternatives changes the number, notInitialized being 3 now.
 */
#include "Vocalith/Diarizer/LS-EEND/LSEENDError.hpp"

namespace vocalith {

std::string LSEENDErrorCases::describe(const Payload& payload) {
    return "The operation couldn’t be completed. (Vocalith.LSEENDError error " + std::to_string(payload.index()) + ".)";
}

std::string LSEENDError::message() const {
    return std::visit(
        [](const auto& p) -> std::string {
            if constexpr (requires { p.message; })
                return p.message;
            else
                return {};
        },
        payload());
}

}  // namespace vocalith
