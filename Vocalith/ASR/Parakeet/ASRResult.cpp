/*
 * Groups token timings into words, derives results with rescoring data, and converts the result
 * types to and from JSON. Decoding goes through small typed readers that throw a JSON exception
 * naming the key when a value has the wrong type or does not fit. Optional fields are left out
 * when writing, and a missing key or a null both read back as no value. The from_json functions
 * assign their target only after every read has succeeded, so a failed decode leaves it unchanged.
 */
#include "Vocalith/ASR/Parakeet/ASRResult.hpp"

#include "Vocalith/Shared/DecimalText.hpp"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

namespace vocalith {
namespace {

using nlohmann::json;

// Three bytes in UTF-8, which is why buildWordTimings strips size() bytes and not one.
constexpr std::string_view kWordBoundary = "\u2581";

// The parameter hides the alias json, yet json::type_error still resolves, because a name before
// :: is looked up only among namespaces, types and templates. 302 is the library's own id for type
// errors.
[[noreturn]] void wrongType(const json& json, const char* key, const char* wanted) {
    throw json::type_error::create(302, std::string("\"") + key + "\" must be " + wanted, &json);
}

// The reference points into object and is valid only while that lives. A null value is returned
// like any other and then fails the caller's type check.
const json& required(const json& object, const char* key) {
    if (!object.is_object()) wrongType(object, key, "inside an object");
    return object.at(key);  // out_of_range when missing
}

// Treats a missing key, a null value and a parent that is not an object alike, as absent; the type
// of a value that is there is left to the reader.
bool present(const json& object, const char* key) {
    return object.is_object() && object.contains(key) && !object.at(key).is_null();
}

double readDouble(const json& object, const char* key) {
    const json& value = required(object, key);
    // Integers count as numbers too, so 3 is read as 3.0.
    if (!value.is_number()) wrongType(object, key, "a number");
    return value.get<double>();
}

float readFloat(const json& object, const char* key) {
    const double value = readDouble(object, key);
    // The range is tested before narrowing, since converting a finite double beyond float's range
    // is undefined: 1e39 throws, as the largest float is about 3.4e38. Infinities and NaN skip the
    // test and convert as they are.
    if (std::isfinite(value) && std::fabs(value) > std::numeric_limits<float>::max())
        throw json::out_of_range::create(406, std::string("number does not fit in Float: ") + key, &object);
    return static_cast<float>(value);
}

std::int64_t readInt64(const json& object, const char* key) {
    const json& value = required(object, key);
    // This has to come before the integer test, which also accepts unsigned values:
    // 9223372036854775808 is one above the Int64 maximum and would otherwise turn negative. A
    // number stored as floating point, even 1.0, is refused by the next check.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<int64_t>::max()))
        throw json::out_of_range::create(406, std::string("number does not fit in Int64: ") + key, &object);
    if (!value.is_number_integer()) wrongType(object, key, "an integer");
    return value.get<std::int64_t>();
}

std::string readString(const json& object, const char* key) {
    const json& value = required(object, key);
    if (!value.is_string()) wrongType(object, key, "a string");
    return value.get<std::string>();
}

bool readBool(const json& object, const char* key) {
    const json& value = required(object, key);
    if (!value.is_boolean()) wrongType(object, key, "a boolean");
    return value.get<bool>();
}

// Missing or null gives nullopt, while an empty array gives an empty list, so the two stay
// distinct. One bad element throws and discards the whole list.
template <class T>
std::optional<std::vector<T>> readList(const json& object, const char* key) {
    if (!present(object, key)) return std::nullopt;
    const json& value = object.at(key);
    if (!value.is_array()) wrongType(object, key, "an array");
    std::vector<T> list;
    list.reserve(value.size());
    for (const json& element : value) {
        if constexpr (std::is_same_v<T, std::string>) {
            if (!element.is_string()) wrongType(object, key, "an array of strings");
        }
        list.push_back(element.get<T>());
    }
    return list;
}

// One character (a Unicode scalar) at the start or the end of UTF-8 text, or 0 when it is not
// a space separator or a tab.
size_t leadingBlankLength(std::string_view text) {
    // No entry is a prefix of another, so their order does not matter. Line breaks are not listed
    // and are therefore kept by the trimming.
    static constexpr std::string_view blanks[] = {" ",      "\t",     "\u00A0", "\u1680", "\u2000", "\u2001",
                                                  "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007",
                                                  "\u2008", "\u2009", "\u200A", "\u202F", "\u205F", "\u3000"};
    for (std::string_view blank : blanks)
        if (text.starts_with(blank)) return blank.size();
    return 0;
}

// Blanks take one to three bytes, so tails of those lengths are tried. The lengths must be equal:
// for "x ab" the three-byte tail " ab" starts with a one-byte blank, which is not at the end. A
// tail that begins inside a character matches nothing, because every blank starts with a lead
// byte.
size_t trailingBlankLength(std::string_view text) {
    for (size_t length = 1; length <= 3 && length <= text.size(); ++length) {
        const std::string_view tail = text.substr(text.size() - length);
        if (leadingBlankLength(tail) == length) return length;
    }
    return 0;
}

std::string trimmedOfBlanks(std::string_view text) {
    while (size_t n = leadingBlankLength(text)) text.remove_prefix(n);
    while (size_t n = trailingBlankLength(text)) text.remove_suffix(n);
    return std::string(text);
}

}  // namespace

// Seconds of audio per second of work: 10 s handled in 2 s gives 5. With IEEE floats a processing
// time of zero gives infinity, or NaN if the duration is zero as well.
float ASRResult::rtfx() const { return static_cast<float>(duration) / static_cast<float>(processingTime); }

ASRResult ASRResult::withRescoring(std::string newText, std::optional<std::vector<std::string>> detected,
                                   std::optional<std::vector<std::string>> applied,
                                   std::optional<std::vector<RescoringResult>> replacements) const {
    // The values are matched to fields by position, so this list must follow the declaration order
    // of ASRResult. The three rescoring fields are replaced outright: passing nullopt clears an
    // earlier list and does not keep it.
    return ASRResult{std::move(newText), confidence,          duration,           processingTime,         tokenTimings,
                     performanceMetrics, std::move(detected), std::move(applied), std::move(replacements)};
}

std::vector<WordTiming> buildWordTimings(const std::vector<TokenTiming>& tokenTimings) {
    std::vector<WordTiming> words;
    WordTiming current;
    // Stores the word in progress unless it is empty or only blanks. Clearing the text is enough:
    // an empty word sends the next token into the branch that sets both times afresh.
    auto close = [&] {
        if (!current.word.empty()) {
            std::string trimmed = trimmedOfBlanks(current.word);
            if (!trimmed.empty()) words.push_back({std::move(trimmed), current.startTime, current.endTime});
        }
        current.word.clear();
    };
    for (const TokenTiming& timing : tokenTimings) {
        const std::string_view token = timing.token;
        // Skipped tokens neither end a word nor stretch its times, so "hel", "<blank>", "lo" still
        // make one word.
        if (token.empty() || token == "<blank>" || token == "<pad>") continue;
        const size_t mark = token.starts_with(kWordBoundary) ? kWordBoundary.size() : token.starts_with(' ') ? 1 : 0;
        // The empty test lets a first token without a mark open a word. It also covers a mark
        // standing alone: that leaves the word empty, so the next token starts it with its own
        // start time, not the mark's.
        if (mark > 0 || current.word.empty()) {
            close();
            current = {std::string(token.substr(mark)), timing.startTime, timing.endTime};
        } else {
            current.word += token;
            current.endTime = timing.endTime;
        }
    }
    // The last word has no following mark to end it.
    close();
    return words;
}

void to_json(json& json, const TokenTiming& value) {
    json = {{"token", value.token},
            {"tokenId", value.tokenId},
            {"startTime", value.startTime},
            {"endTime", value.endTime},
            {"confidence", jsonNumber(value.confidence)}};
}

void from_json(const json& json, TokenTiming& value) {
    // Braced initialisers are evaluated left to right, so with several bad keys the first in this
    // order is the one reported.
    value = TokenTiming{readString(json, "token"), readInt64(json, "tokenId"), readDouble(json, "startTime"),
                        readDouble(json, "endTime"), readFloat(json, "confidence")};
}

void to_json(json& json, const WordTiming& value) {
    json = {{"word", value.word}, {"startTime", value.startTime}, {"endTime", value.endTime}};
}

void from_json(const json& json, WordTiming& value) {
    value = WordTiming{readString(json, "word"), readDouble(json, "startTime"), readDouble(json, "endTime")};
}

void to_json(json& json, const RescoringResult& value) {
    json = {{"originalWord", value.originalWord},
            {"originalScore", jsonNumber(value.originalScore)},
            {"shouldReplace", value.shouldReplace},
            {"reason", value.reason}};
    // An absent replacement writes no key at all, which from_json reads back as no value.
    if (value.replacementWord) json["replacementWord"] = *value.replacementWord;
    if (value.replacementScore) json["replacementScore"] = jsonNumber(*value.replacementScore);
}

void from_json(const json& json, RescoringResult& value) {
    // Decoding into a local keeps value intact when a later key throws.
    RescoringResult decoded;
    decoded.originalWord = readString(json, "originalWord");
    decoded.originalScore = readFloat(json, "originalScore");
    if (present(json, "replacementWord")) decoded.replacementWord = readString(json, "replacementWord");
    if (present(json, "replacementScore")) decoded.replacementScore = readFloat(json, "replacementScore");
    decoded.shouldReplace = readBool(json, "shouldReplace");
    decoded.reason = readString(json, "reason");
    value = std::move(decoded);
}

void to_json(json& json, const ASRResult& value) {
    json = {{"text", value.text},
            {"confidence", jsonNumber(value.confidence)},
            {"duration", value.duration},
            {"processingTime", value.processingTime}};
    // An empty list is still written, as [], so it reads back as an empty list and not as nullopt.
    if (value.tokenTimings) json["tokenTimings"] = *value.tokenTimings;
    if (value.performanceMetrics) json["performanceMetrics"] = *value.performanceMetrics;
    if (value.ctcDetectedTerms) json["ctcDetectedTerms"] = *value.ctcDetectedTerms;
    if (value.ctcAppliedTerms) json["ctcAppliedTerms"] = *value.ctcAppliedTerms;
    if (value.ctcReplacements) json["ctcReplacements"] = *value.ctcReplacements;
}

void from_json(const json& json, ASRResult& value) {
    ASRResult decoded;
    decoded.text = readString(json, "text");
    decoded.confidence = readFloat(json, "confidence");
    decoded.duration = readDouble(json, "duration");
    decoded.processingTime = readDouble(json, "processingTime");
    decoded.tokenTimings = readList<TokenTiming>(json, "tokenTimings");
    // The test must come first, since at() throws for a missing key and a null would be passed on
    // to the metrics' own decoding.
    if (present(json, "performanceMetrics"))
        decoded.performanceMetrics = json.at("performanceMetrics").get<ASRPerformanceMetrics>();
    decoded.ctcDetectedTerms = readList<std::string>(json, "ctcDetectedTerms");
    decoded.ctcAppliedTerms = readList<std::string>(json, "ctcAppliedTerms");
    decoded.ctcReplacements = readList<RescoringResult>(json, "ctcReplacements");
    value = std::move(decoded);
}

}  // namespace vocalith
