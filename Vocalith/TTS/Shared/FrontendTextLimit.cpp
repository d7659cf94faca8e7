/*
 * Words the two refusals that the header's checks pass to their error maker, one for the size sent
 * and one for the size of a normaliser's output.
 */
#include "Vocalith/TTS/Shared/FrontendTextLimit.hpp"

namespace vocalith {

std::string FrontendTextLimit::refusal(std::size_t size) {
    return "text of " + std::to_string(size) + " bytes is over the front end's limit of " + std::to_string(bytes);
}

std::string FrontendTextLimit::derivedRefusal(std::size_t size) {
    return "normalised text of " + std::to_string(size) + " bytes is over the front end's limit of " +
           std::to_string(derivedBytes) + " for a text written from one within " + std::to_string(bytes);
}

}  // namespace vocalith
