#pragma once
// Helpers shared by the ModelNames sources; not part of the public interface.
#include "Vocalith/ModelNames.hpp"

#include <initializer_list>
#include <string>
#include <string_view>

namespace vocalith::ModelNames::detail {

inline NameSet names(std::initializer_list<std::string_view> members) {
    NameSet set;
    for (std::string_view member : members) set.emplace(member);
    return set;
}

inline NameSet unite(NameSet base, const NameSet& more) {
    base.insert(more.begin(), more.end());
    return base;
}

inline std::string join(std::initializer_list<std::string_view> parts) {
    std::string text;
    for (std::string_view part : parts) text += part;
    return text;
}

}  // namespace vocalith::ModelNames::detail
