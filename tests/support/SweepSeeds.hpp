#pragma once
// The seeds of a sweep: CI's range, or the one a variable names for a longer run.
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string_view>
#include <system_error>
#include <utility>

namespace testsupport {

// `first`-`last` unless the environment variable `variable` names another range ("1-5000"); a value
// that is no range fails the test and leaves CI's.
inline std::pair<std::uint32_t, std::uint32_t> sweepSeeds(const char* variable, std::uint32_t first,
                                                          std::uint32_t last) {
    if (const char* range = std::getenv(variable)) {
        const std::string_view text(range);
        const auto dash = text.find('-');
        std::uint32_t a = 0, b = 0;
        const bool read = dash != std::string_view::npos &&
                          std::from_chars(text.data(), text.data() + dash, a).ec == std::errc{} &&
                          std::from_chars(text.data() + dash + 1, text.data() + text.size(), b).ec == std::errc{};
        if (read && a <= b) return {a, b};
        ADD_FAILURE() << variable << "=" << range << " is no range first-last";
    }
    return {first, last};
}

}  // namespace testsupport
