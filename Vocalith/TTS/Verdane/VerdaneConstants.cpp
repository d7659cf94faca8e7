/*
 * Turns a variant into its text and back; the parse compares against rawValue itself, so the two
 * directions cannot drift apart.
 */
#include "Vocalith/TTS/Verdane/VerdaneConstants.hpp"

namespace vocalith::VerdaneVariants {

std::string_view rawValue(VerdaneVariant variant) { return variant == VerdaneVariant::micro ? "micro" : "nano"; }

std::optional<VerdaneVariant> fromRawValue(std::string_view raw) {
    for (const VerdaneVariant variant : allCases)
        if (rawValue(variant) == raw) return variant;
    return std::nullopt;
}

}  // namespace vocalith::VerdaneVariants
