/*
 * Decodes in one pass: each alphabet character adds 6 bits to a group, and a full group of four
 * yields three bytes. A shorter last group is settled after the loop, together with its padding.
 */
#include "Vocalith/Shared/Base64.hpp"

#include <array>

namespace vocalith {
namespace {

constexpr int kUnknown = -1;
constexpr int kPadding = -2;

constexpr std::array<int, 256> makeTable() {
    std::array<int, 256> table{};
    for (int& entry : table) entry = kUnknown;
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i)
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
    table[static_cast<unsigned char>('=')] = kPadding;
    return table;
}

constexpr std::array<int, 256> kTable = makeTable();

}  // namespace

std::optional<std::vector<std::uint8_t>> decodeBase64IgnoringUnknownCharacters(std::string_view text) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / 4 * 3);
    std::uint32_t group = 0;
    int filled = 0;
    int padding = 0;
    for (const char c : text) {
        // The cast keeps bytes above 127 from becoming negative indexes where char is signed.
        const int value = kTable[static_cast<unsigned char>(c)];
        if (value == kUnknown) continue;
        if (value == kPadding) {
            ++padding;
            // A last group needs two characters to hold even one byte, so earlier padding is
            // refused.
            if (padding > 2 || filled < 2) return std::nullopt;
            continue;
        }
        if (padding > 0) return std::nullopt;
        group = (group << 6) | static_cast<std::uint32_t>(value);
        if (++filled == 4) {
            // The casts keep the low 8 bits: "TWFu" collects 0x4D616E and gives "Man".
            bytes.push_back(static_cast<std::uint8_t>(group >> 16));
            bytes.push_back(static_cast<std::uint8_t>(group >> 8));
            bytes.push_back(static_cast<std::uint8_t>(group));
            group = 0;
            filled = 0;
        }
    }
    // Empty input passes with no bytes, while "TQ" without its padding is refused.
    if (filled + padding != 0 && filled + padding != 4) return std::nullopt;
    if (filled == 2) {
        // Two characters hold 12 bits, the lowest 4 of them unused: "TQ==" collects 1232, and 1232
        // >> 4 is 77, "M".
        bytes.push_back(static_cast<std::uint8_t>(group >> 4));
    } else if (filled == 3) {
        bytes.push_back(static_cast<std::uint8_t>(group >> 10));
        bytes.push_back(static_cast<std::uint8_t>(group >> 2));
    }
    return bytes;
}

}  // namespace vocalith
