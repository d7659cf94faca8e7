#include "Vocalith/TTS/Shared/FrontendTextLimit.hpp"

namespace vocalith {

std::string FrontendTextLimit::refusal(std::size_t size) {
    return "text of " + std::to_string(size) + " bytes is over the front end's limit of " + std::to_string(bytes);
}

}  // namespace vocalith
