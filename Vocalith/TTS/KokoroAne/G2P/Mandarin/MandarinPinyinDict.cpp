/*
 * Decodes two packed byte buffers into hash maps of readings, keyed by Unicode scalar or by phrase
 * text. Both parsers read a fixed head, then hand their position to one shared reader that takes
 * the length-prefixed readings and moves the position on. Each shortfall or invalid UTF-8 throws
 * at once, so a half-read table is never returned. Loading parses the singles before the phrases,
 * and the constructor then measures the longest phrase key.
 */
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinPinyinDict.hpp"

#include "Vocalith/Shared/TextUtils.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinTableFile.hpp"
#include "platform/unicode/UnicodeText.hpp"

#include <algorithm>

namespace vocalith {
namespace {

[[noreturn]] void dictTruncated(const char* part) {
    throw MandarinPinyinDictError(MandarinPinyinDictErrorCases::Truncated{part});
}

// The cast comes first because char may be signed: a byte such as 0xE4 would otherwise turn
// negative and spoil the lengths and shifts built from it.
std::uint8_t dictByte(std::string_view data, std::size_t at) { return static_cast<std::uint8_t>(data[at]); }

// N readings from position p, each a length byte and that many UTF-8 bytes; p moves past them.
std::vector<std::string> dictReadings(std::string_view data, std::size_t& p, unsigned count, const char* missing,
                                      const char* payload, const char* utf8) {
    std::vector<std::string> readings;
    readings.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
        if (p >= data.size()) dictTruncated(missing);
        const std::size_t length = dictByte(data, p);
        // The check above proves p is inside the data, so this subtraction cannot wrap. With 14
        // bytes and p at 10, three bytes follow the length byte, and a length of 4 throws.
        if (data.size() - p - 1 < length) dictTruncated(payload);
        const std::string_view text = data.substr(p + 1, length);
        if (!isValidUTF8(text)) dictTruncated(utf8);
        readings.emplace_back(text);
        p += 1 + length;
    }
    return readings;
}

}  // namespace

std::string MandarinPinyinDictErrorCases::describe(const Payload& payload) {
    return "Mandarin G2P dict " + std::get<Truncated>(payload).part + " is truncated";
}

MandarinPinyinDict::MandarinPinyinDict(Phrases phrases_, Singles singles_)
    : phrases(std::move(phrases_)), singles(std::move(singles_)) {
    // Walks the member, since the parameter has been moved from by now. An empty table keeps the
    // default of 1.
    for (const auto& [key, readings] : phrases)
        maxPhraseCharCount = std::max(maxPhraseCharCount, static_cast<int>(platform::unicode::characterCount(key)));
}

MandarinPinyinDict::Singles MandarinPinyinDict::parseSingles(std::string_view data) {
    Singles singles;
    std::size_t p = 0;
    while (p < data.size()) {
        if (data.size() - p < 5) dictTruncated("singles");
        // Little-endian: 2D 4E 00 00 gives 0x4E2D. The top byte is widened to unsigned before its
        // shift, as a value of 0x80 or more would reach the sign bit of an int.
        const std::uint32_t scalar = dictByte(data, p) | dictByte(data, p + 1) << 8 | dictByte(data, p + 2) << 16 |
                                     static_cast<std::uint32_t>(dictByte(data, p + 3)) << 24;
        const unsigned count = dictByte(data, p + 4);
        p += 5;
        singles[scalar] =
            dictReadings(data, p, count, "singles pinyin", "singles pinyin payload", "singles pinyin utf8");
    }
    return singles;
}

MandarinPinyinDict::Phrases MandarinPinyinDict::parsePhrases(std::string_view data) {
    Phrases phrases;
    std::size_t p = 0;
    while (p < data.size()) {
        // The smallest record is two key length bytes and a count byte, with an empty key and no
        // readings.
        if (data.size() - p < 3) dictTruncated("phrases");
        const std::size_t keyLength = dictByte(data, p) | dictByte(data, p + 1) << 8;
        const std::size_t keyEnd = p + 2 + keyLength;
        // keyEnd is the index of the count byte, hence the extra one. A 6-byte key in a record at
        // 0 puts the count at 8 and the first reading at 9.
        if (data.size() < keyEnd + 1) dictTruncated("phrases payload");
        const std::string_view key = data.substr(p + 2, keyLength);
        if (!isValidUTF8(key)) dictTruncated("phrases utf8");
        std::size_t q = keyEnd + 1;
        auto readings = dictReadings(data, q, dictByte(data, keyEnd), "phrases pinyin", "phrases pinyin payload",
                                     "phrases pinyin utf8");
        phrases[std::string(key)] = std::move(readings);
        p = q;
    }
    return phrases;
}

MandarinPinyinDict MandarinPinyinDict::load(const std::filesystem::path& singlesFile,
                                            const std::filesystem::path& phrasesFile) {
    auto singles = parseSingles(readMandarinTableFile(singlesFile, HubFileKinds::mandarinReadings));
    auto phrases = parsePhrases(readMandarinTableFile(phrasesFile, HubFileKinds::mandarinReadings));
    return MandarinPinyinDict(std::move(phrases), std::move(singles));
}

}  // namespace vocalith
