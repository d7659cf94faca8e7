#include "sidecar/native/text_processing/src/itn/en/measure.hpp"

namespace textnorm::itn::en::measure {

// Not read yet: every text goes on to the next class of the cascade.
std::optional<std::string> parse(std::string_view) {
    return std::nullopt;
}

}  // namespace textnorm::itn::en::measure
