#pragma once
#include <string_view>

namespace vocalith {

struct TtsConstants {
    // The voice offered when the caller names none.
    static constexpr std::string_view recommendedVoice = "af_heart";
};

}  // namespace vocalith
