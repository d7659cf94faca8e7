#pragma once
// A British pronunciation derived from an American one, character by character: flap and glottal
// stop become t, the non-rhotic r is dropped or lengthens the vowel before it, æ opens to a and ɑ
// rounds to ɒ.
#include <string>
#include <string_view>

namespace vocalith {

struct KokoroBritishFallback {
    // Never fails; "" gives "".
    static std::string fromAmerican(std::string_view american);
};

}  // namespace vocalith
