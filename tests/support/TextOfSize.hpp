#pragma once
// A text of an exact size for the tests of a length limit: a unit repeated, then ASCII filler.
#include <cstddef>
#include <string>
#include <string_view>

namespace testsupport {

// `unit` as many whole times as fit in `bytes`, then "a" up to exactly `bytes` bytes.
inline std::string textOfSize(std::string_view unit, std::size_t bytes) {
    std::string text;
    while (text.size() + unit.size() <= bytes) text += unit;
    text.append(bytes - text.size(), 'a');
    return text;
}

}  // namespace testsupport
