#pragma once
// The signposter of the offline pipeline's expensive steps.
#include "platform/log/Signposter.hpp"

namespace vocalith {

inline platform::Signposter diarizationSignposter() {
    return platform::Signposter("com.vocalith.diarization", std::string(platform::Signposter::pointsOfInterest));
}

}  // namespace vocalith
