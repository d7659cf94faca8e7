#include "sidecar/native/text_processing/src/tn/en/whitelist.hpp"

namespace textnorm::tn::en::whitelist {

// Not read yet: every text goes on to the next class of the cascade.
std::optional<std::string> parse(std::string_view) { return std::nullopt; }

}  // namespace textnorm::tn::en::whitelist
