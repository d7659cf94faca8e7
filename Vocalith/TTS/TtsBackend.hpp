#pragma once
// The synthesis engines of the toolkit, in their fixed order.
#include <cstdint>

namespace vocalith {

enum class TtsBackend : std::uint8_t {
    pocketTts,
    pocketTtsSmall,
    kokoroAne,
    styletts2,
    supertonic3,
    luxtts,
    neuTts,
    verdane,
    chatterbox,
    chatterboxNano,
    tavomel,
};

}  // namespace vocalith
