/*
 * Splits text into grapheme clusters in NFC and maps each one to its position in a fixed symbol
 * list. The list is built on first use by running nfcCharacters over the constant strings below,
 * the same function encode runs over its input, so both sides are compared in one form. The
 * accessors and encode read that single table, which does not change afterwards.
 */
#include "Vocalith/TTS/StyleTTS2/Pipeline/Tokenizer/StyleTTS2TextCleaner.hpp"

#include "Vocalith/Shared/TextUtils.hpp"
#include "platform/unicode/UnicodeText.hpp"

#include <algorithm>

namespace vocalith::StyleTTS2TextCleaner {
namespace {

bool isAsciiText(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

struct SymbolTable {
    std::vector<std::string> symbols;
    std::unordered_map<std::string, std::int32_t> ids;

    // The order of the parts sets the ids: pad 0, punctuation 1 to 16, "A" 17, "a" 43, the IPA
    // characters 69 to 176. Moving or inserting a symbol shifts the ids of all that follow, and
    // the model would read them as other symbols.
    SymbolTable() {
        symbols.emplace_back(padSymbol);
        for (const auto* part : {&punctuation, &letters, &ipaLetters}) {
            for (auto& character : nfcCharacters(*part)) symbols.push_back(std::move(character));
        }
        for (std::size_t i = 0; i < symbols.size(); ++i) ids.emplace(symbols[i], static_cast<std::int32_t>(i));
    }
};

const SymbolTable& symbolTable() {
    static const SymbolTable table;
    return table;
}

}  // namespace

const std::string_view punctuation = ";:,.!?\u00A1\u00BF\u2014\u2026\"\u00AB\u00BB\u201C\u201D ";
const std::string_view letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
// The apostrophe appears twice near the end: joined with U+0329 as one cluster, id 174, and then
// alone, id 175.
const std::string_view ipaLetters =
    "\u0251\u0250\u0252\u00E6\u0253\u0299\u03B2\u0254\u0255\u00E7\u0257\u0256\u00F0\u02A4\u0259\u0258\u025A\u025B"
    "\u025C\u025D\u025E\u025F\u0284\u0261\u0260\u0262\u029B\u0266\u0267\u0127\u0265\u029C\u0268\u026A\u029D\u026D"
    "\u026C\u026B\u026E\u029F\u0271\u026F\u0270\u014B\u0273\u0272\u0274\u00F8\u0275\u0278\u03B8\u0153\u0276\u0298"
    "\u0279\u027A\u027E\u027B\u0280\u0281\u027D\u0282\u0283\u0288\u02A7\u0289\u028A\u028B\u2C71\u028C\u0263\u0264"
    "\u028D\u03C7\u028E\u028F\u0291\u0290\u0292\u0294\u02A1\u0295\u02A2\u01C0\u01C1\u01C2\u01C3\u02C8\u02CC\u02D0"
    "\u02D1\u02BC\u02B4\u02B0\u02B1\u02B2\u02B7\u02E0\u02E4\u02DE\u2193\u2191\u2192\u2197\u2198'\u0329'\u1D7B";

std::vector<std::string> nfcCharacters(std::string_view text) {
    std::vector<std::string> characters;
    if (text.empty()) return characters;
    // Only CR LF joins two ASCII characters into one cluster, and ASCII is its own NFC.
    if (isAsciiText(text) && text.find("\r\n") == std::string_view::npos) {
        characters.reserve(text.size());
        for (const char c : text) characters.emplace_back(1, c);
        return characters;
    }
    const std::string valid = isValidUTF8(text) ? std::string(text) : repairedUTF8(text);
    const auto bounds = platform::unicode::characterBoundaries(valid);
    characters.reserve(bounds.size());
    // The offsets include both ends of the text, so n characters come as n + 1 offsets and the
    // loop stops one short.
    for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
        const std::string_view character(valid.data() + bounds[i], bounds[i + 1] - bounds[i]);
        characters.push_back(isAsciiText(character) ? std::string(character) : platform::unicode::nfc(character));
    }
    return characters;
}

const std::vector<std::string>& symbols() { return symbolTable().symbols; }
const std::unordered_map<std::string, std::int32_t>& dictionary() { return symbolTable().ids; }
int vocabularySize() { return static_cast<int>(symbolTable().symbols.size()); }

// "a b" with the pad gives 0, 43, 16, 44. A "$" in the text is the pad symbol itself and also
// yields 0.
std::vector<std::int32_t> encode(std::string_view text, bool prependPad) {
    const auto& ids = dictionary();
    std::vector<std::int32_t> encoded;
    if (prependPad) encoded.push_back(0);
    for (const auto& character : nfcCharacters(text)) {
        if (const auto found = ids.find(character); found != ids.end()) encoded.push_back(found->second);
    }
    return encoded;
}

}  // namespace vocalith::StyleTTS2TextCleaner
