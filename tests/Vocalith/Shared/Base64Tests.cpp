/*
 * Decodes a table of texts with decodeBase64IgnoringUnknownCharacters. Skipped characters don't
 * count towards the groups of four, so line breaks and spaces may fall anywhere, while incomplete
 * groups and misplaced padding refuse the whole text.
 */
#include "Vocalith/Shared/Base64.hpp"

#include <gtest/gtest.h>
#include <string>

namespace vocalith {
namespace {

std::vector<std::uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

TEST(Base64Test, DecodesAndSkipsCharactersOutsideTheAlphabet) {
    const struct {
        const char* text;
        // An empty optional means refused; an empty vector is a successful decode of nothing.
        std::optional<std::vector<std::uint8_t>> expected;
    } cases[] = {
        {"", bytes("")},
        {"TWFu", bytes("Man")},
        {"TWE=", bytes("Ma")},
        {"TQ==", bytes("M")},
        {"TW\nFu\r\nTQ==\n", bytes("ManM")},
        {" T W E = ", bytes("Ma")},
        {"+/+/", std::vector<std::uint8_t>{0xFB, 0xFF, 0xBF}},
        {"-_-_", bytes("")},  // the URL alphabet is not Base64: skipped entirely
        {"TWF", std::nullopt},
        {"TQ=", std::nullopt},
        {"T===", std::nullopt},
        {"TQ==TWFu", std::nullopt},
        {"=TWF", std::nullopt},
        {"TWFu=", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(decodeBase64IgnoringUnknownCharacters(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace vocalith
