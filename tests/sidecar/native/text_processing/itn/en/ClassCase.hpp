#pragma once
// One row of a class table: spoken input and the written form, or no result.

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace textnorm::itn::en::testing {

// A row's expected result when the input has no written form.
inline constexpr auto none = std::nullopt;

struct ClassCase {
    std::string input;
    std::optional<std::string> expected;
};

template <class Parser>
void expectTable(Parser parse, const std::vector<ClassCase>& table) {
    for (const auto& row : table) {
        const std::optional<std::string> got = parse(row.input);
        EXPECT_EQ(got, row.expected) << "input: \"" << row.input << "\"";
    }
}

}  // namespace textnorm::itn::en::testing
