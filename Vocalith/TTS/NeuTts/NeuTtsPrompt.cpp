/*
 * Builds the token prompt for the language model and reads speech codes back from ids. The prompt
 * is the text start marker, the reference transcript, the text to speak, the text end marker, the
 * speech start marker and the reference's codes, each shifted by the id of "<|speech_0|>";
 * extractCodes undoes that shift. readReference limits codes to the codebook as it reads them, and
 * buildIds does not check them again.
 */
#include "Vocalith/TTS/NeuTts/NeuTtsPrompt.hpp"

#include "Vocalith/Shared/HubFile.hpp"
#include "Vocalith/TTS/NeuTts/NeuTtsConstants.hpp"
#include "Vocalith/TTS/NeuTts/NeuTtsErrors.hpp"
#include "platform/unicode/UnicodeText.hpp"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

namespace vocalith::NeuTtsPrompt {
namespace {

using json = nlohmann::json;

std::int64_t neuTtsReferenceCode(const json& value) {
    if (!value.is_number_integer())
        throw json::type_error::create(302, "speaker reference code is not an integer", nullptr);
    // An unsigned value is compared as uint64, because one above the int64 maximum would turn
    // negative as int64. The signed branch has to reject negatives itself. 65535 passes, 65536
    // does not.
    const bool inRange =
        value.is_number_unsigned()
            ? value.get<std::uint64_t>() < std::uint64_t(NeuTtsConstants::codebookSize)
            : value.get<std::int64_t>() >= 0 && value.get<std::int64_t>() < NeuTtsConstants::codebookSize;
    if (!inRange)
        throw json::out_of_range::create(406, "speaker reference code " + value.dump() + " outside 0...65535", nullptr);
    return value.get<std::int64_t>();
}

// A sum overflows only when both operands have the same sign, so the sign of b alone picks the
// bound.
std::int64_t neuTtsSaturatingAdd(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum))
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return sum;
}

// U+2018 and U+2019 (E2 80 98, E2 80 99) become "'", U+201C and U+201D (E2 80 9C, E2 80 9D) '"'.
std::string neuTtsStraightQuotes(std::string_view text) {
    std::string straight;
    straight.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The length test guards the two bytes read ahead; a sequence cut short at the end is
        // copied byte by byte.
        if (i + 2 < text.size() && text[i] == '\xE2' && text[i + 1] == '\x80') {
            const char last = text[i + 2];
            if (last == '\x98' || last == '\x99' || last == '\x9C' || last == '\x9D') {
                straight += last == '\x98' || last == '\x99' ? '\'' : '"';
                // Two here and one from the loop step past all three bytes.
                i += 2;
                continue;
            }
        }
        straight += text[i];
    }
    return straight;
}

}  // namespace

std::string referenceJson(const SpeakerReference& reference) {
    nlohmann::ordered_json document;
    document["codes"] = reference.codes;
    document["text"] = reference.text;
    return document.dump();
}

SpeakerReference readReference(const std::filesystem::path& file) {
    SpeakerReference reference;
    // Set by the callback for each code, so it stays false when no element was handed over, which
    // the array check below relies on.
    bool codesSeen = false;
    const HubJsonTable codesTable{{"codes"}, false, [&](std::string, json value) {
                                      codesSeen = true;
                                      reference.codes.push_back(neuTtsReferenceCode(value));
                                  }};
    const json root = readHubJson(file, HubFileKinds::speakerReference, std::span(&codesTable, 1));
    if (!root.is_object()) throw json::type_error::create(302, "speaker reference is not an object", nullptr);
    // at() throws json::out_of_range when the key is absent, and so does the lookup of "text".
    const json& codes = root.at("codes");
    // An empty array stays as it was; any other value of "codes" was not taken as the table.
    if (!codes.is_array() || (!codes.empty() && !codesSeen))
        throw json::type_error::create(302, "speaker reference codes are not an array", nullptr);
    const json& text = root.at("text");
    if (!text.is_string()) throw json::type_error::create(302, "speaker reference text is not a string", nullptr);
    reference.text = text.get<std::string>();
    return reference;
}

// Added tokens are asked first and win when both tables hold the name.
std::int64_t specialTokenId(const NeuTtsBpeTokenizer& tokenizer, std::string_view token) {
    if (const auto it = tokenizer.addedTokens().find(token); it != tokenizer.addedTokens().end()) return it->second;
    if (const auto it = tokenizer.vocab().find(token); it != tokenizer.vocab().end()) return it->second;
    throw PromptError::missingSpecialToken(std::string(token));
}

// The quotes are replaced separately because NFKC leaves these four characters unchanged.
std::string normalizedText(std::string_view text) { return platform::unicode::nfkc(neuTtsStraightQuotes(text)); }

std::vector<std::int64_t> buildIds(const NeuTtsBpeTokenizer& tokenizer, std::string_view text,
                                   const SpeakerReference& reference, std::string_view emotion) {
    const auto& emotions = NeuTtsConstants::emotions;
    // Checked before any encoding. The listed names are lower-case ASCII, so the plain letter
    // shift below is enough to build a tag.
    if (std::find(emotions.begin(), emotions.end(), emotion) == emotions.end())
        throw PromptError::unknownEmotion(std::string(emotion));
    const std::string transcript = normalizedText(reference.text);
    const std::string spoken = normalizedText(text);

    std::vector<std::int64_t> textPart;
    // Neutral has no tag: transcript and text are encoded as one string, joined by a space.
    // Otherwise the two are encoded apart with the tag's id between them and no space added;
    // "happy" looks up "<|HAPPY|>".
    if (emotion == "neutral") {
        textPart = tokenizer.encode(transcript + " " + spoken);
    } else {
        std::string tag = "<|";
        for (const char c : emotion) tag += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        tag += "|>";
        const std::int64_t tagId = specialTokenId(tokenizer, tag);
        textPart = tokenizer.encode(transcript);
        textPart.push_back(tagId);
        const auto after = tokenizer.encode(spoken);
        textPart.insert(textPart.end(), after.begin(), after.end());
    }
    const std::int64_t speech0 = specialTokenId(tokenizer, "<|speech_0|>");
    const std::int64_t textStart = specialTokenId(tokenizer, "<|TEXT_PROMPT_START|>");
    const std::int64_t textEnd = specialTokenId(tokenizer, "<|TEXT_PROMPT_END|>");
    const std::int64_t speechStart = specialTokenId(tokenizer, "<|SPEECH_GENERATION_START|>");

    std::vector<std::int64_t> ids;
    // The 3 stands for the markers: 50 text tokens and 200 codes make 253 ids.
    ids.reserve(textPart.size() + reference.codes.size() + 3);
    ids.push_back(textStart);
    ids.insert(ids.end(), textPart.begin(), textPart.end());
    ids.push_back(textEnd);
    ids.push_back(speechStart);
    // Relies on the speech tokens having consecutive ids: if "<|speech_0|>" were 1000, code 5
    // would become 1005. The addition saturates because the base id comes from the tokenizer's
    // tables.
    for (const std::int64_t code : reference.codes) ids.push_back(neuTtsSaturatingAdd(speech0, code));
    const auto count = static_cast<std::int64_t>(ids.size());
    // Tested on the finished list, so the error reports the full count. 768 ids pass, 769 throw.
    if (count > NeuTtsConstants::prefillLength) throw PromptError::promptTooLong(count, NeuTtsConstants::prefillLength);
    return ids;
}

// Keeps the order and drops ids outside the speech range. With a base of 1000, id 1005 gives code
// 5, while 999 (−1) and 66536 (65536) are skipped.
std::vector<std::int64_t> extractCodes(const NeuTtsBpeTokenizer& tokenizer, std::span<const std::int64_t> ids) {
    const std::int64_t speech0 = specialTokenId(tokenizer, "<|speech_0|>");
    std::vector<std::int64_t> codes;
    for (const std::int64_t id : ids) {
        std::int64_t code = 0;
        // A difference that overflows int64 lies far outside the codebook, so the id is skipped
        // like other non-speech ids.
        if (__builtin_sub_overflow(id, speech0, &code)) continue;
        if (code >= 0 && code < NeuTtsConstants::codebookSize) codes.push_back(code);
    }
    return codes;
}

}  // namespace vocalith::NeuTtsPrompt
