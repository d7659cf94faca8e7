/*
 * Reads vocabulary files, as JSON or as plain lines, into a context of cleaned terms and matching
 * settings. loadVocabularyFile looks at the first significant byte and hands the file to one of
 * two loaders; both clean each term and drop those that end up empty or too long. The JSON helpers
 * treat null like a missing key but throw on a wrong type, so one malformed value stops the load,
 * while an unusable term only costs itself. loadWithCtcTokens runs last in the chain: it takes the
 * loaded terms and rebuilds them with token ids.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.hpp"

#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/FileBytes.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcTokenizer.hpp"
#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/TextUtils.hpp"
#include "platform/unicode/UnicodeText.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace vocalith {
namespace {

using nlohmann::json;

// Built on first use and then shared, so it does not depend on the order in which static objects
// are initialised.
const AppLogger& customVocabularyContextLogger() {
    static const AppLogger instance("CustomVocabulary");
    return instance;
}

// Given to each term of the plain-text form, whose lines have no place for a weight. A JSON term
// without a weight stays without one.
constexpr float plainTextWeight = 10.0f;

// Brings a similarity into 0 to 1: −0.2 becomes 0 and 1.3 becomes 1, while an absent value stays
// absent. NaN needs its own test, because it fails both comparisons and would pass through
// unchanged.
std::optional<float> clampedSimilarity(std::optional<float> value) {
    if (!value) return std::nullopt;
    if (std::isnan(*value) || *value < 0) return 0.0f;
    if (*value > 1) return 1.0f;
    return value;
}

// The result points into the object, so it is valid only while the object lives unchanged.
const json* presentValue(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

float floatValue(const json& value, const char* key) {
    if (!value.is_number())
        throw json::type_error::create(302, std::string("type must be number for key ") + key, &value);
    // A finite double beyond the float range, such as 1e39, is refused before the cast, whose
    // result would be undefined.
    const double number = value.get<double>();
    if (std::isfinite(number) && std::fabs(number) > std::numeric_limits<float>::max())
        throw json::out_of_range::create(406, std::string("number does not fit in Float: ") + key, &value);
    return static_cast<float>(number);
}

// Takes whole numbers in either spelling: 3 and 3.0 both give 3. 3.5, 3000000000 and the string
// "3" match no branch that returns and reach the throw at the end.
int intValue(const json& value, const char* key) {
    if (value.is_number_integer()) {
        // Unsigned values are compared as unsigned: read as int64_t, one above that type's maximum
        // would turn negative and could pass the range test below.
        if (value.is_number_unsigned()) {
            if (value.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int>::max()))
                return static_cast<int>(value.get<uint64_t>());
        } else {
            const auto v = value.get<int64_t>();
            if (v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max())
                return static_cast<int>(v);
        }
    } else if (value.is_number_float()) {
        const double v = value.get<double>();
        // The range is tested before the cast, since converting a double that does not fit an int
        // is undefined.
        if (std::isfinite(v) && v == std::trunc(v) && v >= std::numeric_limits<int>::min() &&
            v <= std::numeric_limits<int>::max())
            return static_cast<int>(v);
    }
    throw json::type_error::create(302, std::string("type must be an integer that fits Int for key ") + key, &value);
}

std::optional<float> optionalFloat(const json& object, const char* key) {
    const json* value = presentValue(object, key);
    if (value == nullptr) return std::nullopt;
    return floatValue(*value, key);
}

// An empty array gives an empty list, which differs from the absent result of a missing key. A
// single bad element throws for the whole array.
std::optional<std::vector<int>> optionalInts(const json& object, const char* key) {
    const json* value = presentValue(object, key);
    if (value == nullptr) return std::nullopt;
    if (!value->is_array())
        throw json::type_error::create(302, std::string("type must be array for key ") + key, value);
    std::vector<int> out;
    out.reserve(value->size());
    for (const json& element : *value) out.push_back(intValue(element, key));
    return out;
}

// Newlines of every kind end a line; CR LF is one.
std::vector<std::u32string> lines(const std::u32string& text) {
    std::vector<std::u32string> out;
    std::u32string current;
    for (size_t i = 0; i < text.size(); ++i) {
        const char32_t c = text[i];
        if (platform::unicode::isNewline(c)) {
            if (c == U'\r' && i + 1 < text.size() && text[i + 1] == U'\n') ++i;
            // Empty lines are dropped, so a run of newlines adds nothing to the result.
            if (!current.empty()) out.push_back(std::move(current));
            // A moved-from string has an unspecified value, so it is emptied before the next line
            // is collected.
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    // The last line counts even when no newline ends it.
    if (!current.empty()) out.push_back(std::move(current));
    return out;
}

// The second loop stops at begin, so text made up wholly of trimmed characters gives an empty
// string.
template <class Predicate>
std::u32string trimmed(const std::u32string& text, Predicate isTrimmed) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && isTrimmed(text[begin])) ++begin;
    while (end > begin && isTrimmed(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

bool isWhitespaceOrNewline(char32_t c) { return platform::unicode::isWhiteSpace(c); }
// The tab is named on its own because Unicode classes it as a control character, not as a space
// separator.
bool isWhitespace(char32_t c) { return c == U'\t' || platform::unicode::isSpaceSeparator(c); }

// The aliases that sanitise to something not too long, or none.
template <class Sanitize>
std::optional<std::vector<std::string>> sanitizedAliases(const std::vector<std::string>& candidates,
                                                         Sanitize sanitize) {
    // An alias that fails is left out without affecting its term. What sanitising warns about is
    // not logged for aliases; only excess length is.
    std::vector<std::string> kept;
    for (const auto& alias : candidates) {
        auto result = sanitize(alias);
        if (CustomVocabularyLimits::tooLong(result.sanitized)) {
            customVocabularyContextLogger().warning(
                "Alias '" + CustomVocabularyLimits::quoted(result.sanitized) + "' is longer than " +
                std::to_string(CustomVocabularyLimits::maxTermScalars) + " characters, skipping");
            continue;
        }
        if (!result.sanitized.empty()) kept.push_back(std::move(result.sanitized));
    }
    // A term whose aliases all fail carries no list at all, rather than an empty one.
    if (kept.empty()) return std::nullopt;
    return kept;
}

// Whether a term is too long to use, warning when it is.
bool refusedAsTooLong(const std::string& text) {
    if (!CustomVocabularyLimits::tooLong(text)) return false;
    customVocabularyContextLogger().warning("Term '" + CustomVocabularyLimits::quoted(text) + "' is longer than " +
                                            std::to_string(CustomVocabularyLimits::maxTermScalars) +
                                            " characters, skipping");
    return true;
}

}  // namespace

bool CustomVocabularyLimits::tooLong(std::string_view text) {
    // A scalar takes at least one byte, so text with no more bytes than the limit needs no
    // counting.
    if (text.size() <= maxTermScalars) return false;
    std::size_t scalars = 0;
    // Bytes of the form 10xxxxxx continue a scalar and are not counted: "é" is two bytes but one
    // scalar. Counting stops as soon as the limit is passed.
    for (const char byte : text)
        if ((static_cast<unsigned char>(byte) & 0xC0) != 0x80 && ++scalars > maxTermScalars) return true;
    return false;
}

// Shortens text for log messages. The cut falls just before the first byte of the 41st scalar, so
// no UTF-8 sequence is split: 40 scalars are shown whole, 45 as the first 40 and an ellipsis.
std::string CustomVocabularyLimits::quoted(std::string_view text) {
    constexpr std::size_t shown = 40;
    std::size_t scalars = 0;
    for (std::size_t i = 0; i < text.size(); ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && ++scalars > shown)
            return std::string(text.substr(0, i)) + "\u2026";
    return std::string(text);
}

// The lower-cased form is taken from the member, because the parameter has been moved from by
// then. This needs text to be declared before textLowercased in the class, as members are
// initialised in declaration order. Assigning to text later does not refresh textLowercased.
CustomVocabularyTerm::CustomVocabularyTerm(std::string text, std::optional<float> weight,
                                           std::optional<std::vector<std::string>> aliases,
                                           std::optional<std::vector<int>> tokenIds,
                                           std::optional<std::vector<int>> ctcTokenIds,
                                           std::optional<float> minSimilarity)
    : text(std::move(text)),
      weight(weight),
      aliases(std::move(aliases)),
      tokenIds(std::move(tokenIds)),
      ctcTokenIds(std::move(ctcTokenIds)),
      minSimilarity(clampedSimilarity(minSimilarity)),
      textLowercased(platform::unicode::lowercased(this->text)) {}

// Absent fields are left out rather than written as null. The lower-cased text is not written,
// since the constructor derives it again on reading.
void to_json(json& out, const CustomVocabularyTerm& term) {
    out = json::object();
    out["text"] = term.text;
    if (term.weight) out["weight"] = *term.weight;
    if (term.aliases) out["aliases"] = *term.aliases;
    if (term.tokenIds) out["tokenIds"] = *term.tokenIds;
    if (term.ctcTokenIds) out["ctcTokenIds"] = *term.ctcTokenIds;
    if (term.minSimilarity) out["minSimilarity"] = *term.minSimilarity;
}

void from_json(const json& in, CustomVocabularyTerm& term) {
    if (!in.is_object()) throw json::type_error::create(302, "a term must be an object", &in);
    // at() throws when the key is missing, so a term cannot be read without its text.
    const json& text = in.at("text");
    if (!text.is_string()) throw json::type_error::create(302, "type must be string for key text", &text);
    std::optional<std::vector<std::string>> aliases;
    if (const json* value = presentValue(in, "aliases")) {
        if (!value->is_array()) throw json::type_error::create(302, "type must be array for key aliases", value);
        // Makes the list present before it is filled, so an empty array is told apart from a
        // missing one.
        aliases.emplace();
        for (const json& alias : *value) {
            if (!alias.is_string()) throw json::type_error::create(302, "type must be string for an alias", &alias);
            aliases->push_back(alias.get<std::string>());
        }
    }
    // Going through the constructor clamps the similarity and derives the lower-cased text for
    // terms read from JSON too.
    term = CustomVocabularyTerm(text.get<std::string>(), optionalFloat(in, "weight"), std::move(aliases),
                                optionalInts(in, "tokenIds"), optionalInts(in, "ctcTokenIds"),
                                optionalFloat(in, "minSimilarity"));
}

void to_json(json& out, const CustomVocabularyConfig& config) {
    out = json::object();
    if (config.alpha) out["alpha"] = *config.alpha;
    // Written even when there are no terms, because reading throws without this key.
    out["terms"] = config.terms;
    if (config.minCtcScore) out["minCtcScore"] = *config.minCtcScore;
    if (config.minSimilarity) out["minSimilarity"] = *config.minSimilarity;
    if (config.minCombinedConfidence) out["minCombinedConfidence"] = *config.minCombinedConfidence;
    if (config.minTermLength) out["minTermLength"] = *config.minTermLength;
}

void from_json(const json& in, CustomVocabularyConfig& config) {
    if (!in.is_object()) throw json::type_error::create(302, "a vocabulary must be an object", &in);
    const json& terms = in.at("terms");
    if (!terms.is_array()) throw json::type_error::create(302, "type must be array for key terms", &terms);
    // Terms already in the config are replaced, not added to.
    config.terms.clear();
    config.terms.reserve(terms.size());
    for (const json& term : terms) config.terms.push_back(term.get<CustomVocabularyTerm>());
    config.alpha = optionalFloat(in, "alpha");
    config.minCtcScore = optionalFloat(in, "minCtcScore");
    config.minSimilarity = optionalFloat(in, "minSimilarity");
    config.minCombinedConfidence = optionalFloat(in, "minCombinedConfidence");
    const json* length = presentValue(in, "minTermLength");
    config.minTermLength = length ? std::optional<int>(intValue(*length, "minTermLength")) : std::nullopt;
}

// Returns the cleaned text with a list of remarks and leaves logging and rejection to the callers.
// Without a control character the text passes unchanged. With one, newlines and whitespace other
// than the plain space are dropped: "a", tab, "b c" becomes "ab c".
CustomVocabularyContext::Sanitized CustomVocabularyContext::sanitizeVocabularyTerm(std::string_view text) {
    Sanitized result;
    const std::u32string scalars = platform::unicode::scalars(text);
    if (std::any_of(scalars.begin(), scalars.end(), platform::unicode::isControl)) {
        result.warnings.emplace_back("contains control characters");
        // Goes by whole characters, so a CR LF pair, which forms one cluster, is dropped in one
        // step.
        for (const std::string& character : platform::unicode::characters(text)) {
            const char32_t first = platform::unicode::scalars(character).front();
            if (platform::unicode::isNewline(first)) continue;
            if (platform::unicode::isWhiteSpace(first) && character != " ") continue;
            result.sanitized += character;
        }
    } else {
        result.sanitized = std::string(text);
    }
    // The remaining checks look at the cleaned text, so they do not report characters that were
    // just dropped. They only add remarks and remove nothing.
    const std::u32string kept = platform::unicode::scalars(result.sanitized);
    if (platform::unicode::hasDiacritics(result.sanitized))
        result.warnings.emplace_back("contains diacritics - consider adding ASCII alias");
    if (std::any_of(kept.begin(), kept.end(), platform::unicode::isDecimalDigit))
        result.warnings.emplace_back("contains numbers");
    const auto usual = [](char32_t c) {
        return platform::unicode::isLetterOrMark(c) || platform::unicode::isSpaceSeparator(c) || c == U'\t' ||
               c == U'-' || c == U'\'';
    };
    // Digits are not among the usual characters, so "B2" gets this remark as well as the one about
    // numbers. Empty text gets neither.
    if (!std::all_of(kept.begin(), kept.end(), usual)) result.warnings.emplace_back("contains unusual characters");
    return result;
}

CustomVocabularyContext CustomVocabularyContext::load(const std::filesystem::path& url) {
    // Terms are converted one by one as they are read; the rest of the document is small.
    std::vector<CustomVocabularyTerm> terms;
    // The callback refers to the local list, so both the list and this table must outlive the read
    // below.
    const HubJsonTable termTable{
        {"terms"}, false, [&](std::string, json term) { terms.push_back(term.get<CustomVocabularyTerm>()); }};
    CustomVocabularyConfig config =
        readVocabularyJson(url, HubFileKinds::customVocabulary, {&termTable, 1}).get<CustomVocabularyConfig>();
    // The terms gathered by the callback replace whatever the rest of the document gave.
    config.terms = std::move(terms);
    CustomVocabularyContext context;
    for (const CustomVocabularyTerm& term : config.terms) {
        Sanitized text = sanitizeVocabularyTerm(term.text);
        // Length is judged after cleaning and before the warning below, which quotes the term in
        // full, so an over-long cleaned term is reported only in shortened form.
        if (refusedAsTooLong(text.sanitized)) continue;
        if (!text.warnings.empty())
            customVocabularyContextLogger().warning("Term '" + term.text + "': " + joined(text.warnings, ", "));
        if (text.sanitized.empty()) {
            customVocabularyContextLogger().warning("Term '" + term.text + "' is empty after sanitization, skipping");
            continue;
        }
        auto aliases =
            term.aliases ? sanitizedAliases(*term.aliases, [](std::string_view a) { return sanitizeVocabularyTerm(a); })
                         : std::nullopt;
        // Token ids given in the file are carried over as they are, although the text beside them
        // may have been changed by cleaning.
        context.terms.emplace_back(std::move(text.sanitized), term.weight, std::move(aliases), term.tokenIds,
                                   term.ctcTokenIds, term.minSimilarity);
    }
    // Each setting missing from the file, or null there, takes its default on its own.
    context.alpha = config.alpha.value_or(ContextBiasingConstants::defaultAlpha);
    context.minCtcScore = config.minCtcScore.value_or(ContextBiasingConstants::defaultMinVocabCtcScore);
    context.minSimilarity = config.minSimilarity.value_or(ContextBiasingConstants::defaultMinSimilarity);
    context.minCombinedConfidence =
        config.minCombinedConfidence.value_or(ContextBiasingConstants::defaultMinCombinedConfidence);
    context.minTermLength = config.minTermLength.value_or(3);
    return context;
}

CustomVocabularyContext CustomVocabularyContext::loadFromSimpleFormat(const std::filesystem::path& url) {
    std::u32string text = platform::unicode::scalars(readUTF8Text(url, HubFileKinds::customVocabulary));
    // A byte-order mark is no part of the first term.
    if (!text.empty() && text.front() == U'\uFEFF') text.erase(0, 1);
    CustomVocabularyContext context;
    // Each line is a term, optionally followed by a colon and aliases separated by commas: "name:
    // a, b" gives the term "name" with the aliases "a" and "b".
    for (const std::u32string& raw : lines(text)) {
        const std::u32string line = trimmed(raw, isWhitespaceOrNewline);
        // The test comes after trimming, so an indented "#" starts a comment line too.
        if (line.empty() || line.front() == U'#') continue;
        // This only warns; the line is still read as a term.
        if (line.front() == U'{' || line.front() == U'[')
            customVocabularyContextLogger().warning(
                "Line '" + CustomVocabularyLimits::quoted(platform::unicode::utf8(line)) +
                "' of a plain-text vocabulary looks like JSON; a JSON vocabulary starts with '{'");
        std::u32string termText;
        std::vector<std::string> candidates;
        // The first colon splits the line, so a term in this form cannot contain one, while an
        // alias can.
        const size_t colon = line.find(U':');
        if (colon == std::u32string::npos) {
            termText = line;
        } else {
            termText = trimmed(line.substr(0, colon), isWhitespace);
            const std::u32string rest = line.substr(colon + 1);
            size_t start = 0;
            // The last piece has no comma and ends at the end of the text, which moves start one
            // past it and stops the loop. For " a, b", five characters long, start goes 0, 3, 6.
            // Empty pieces, as in "a,,b", are skipped.
            while (start <= rest.size()) {
                const size_t comma = std::min(rest.find(U',', start), rest.size());
                const std::u32string piece = trimmed(rest.substr(start, comma - start), isWhitespace);
                if (!piece.empty()) candidates.push_back(platform::unicode::utf8(piece));
                start = comma + 1;
            }
        }
        Sanitized term = sanitizeVocabularyTerm(platform::unicode::utf8(termText));
        // A line such as ": x" has no term text and is dropped together with its aliases.
        if (term.sanitized.empty() || refusedAsTooLong(term.sanitized)) continue;
        context.terms.emplace_back(
            std::move(term.sanitized), plainTextWeight,
            sanitizedAliases(candidates, [](std::string_view a) { return sanitizeVocabularyTerm(a); }));
    }
    // This form has no settings, so the context keeps the values it was constructed with.
    return context;
}

CustomVocabularyContext CustomVocabularyContext::loadVocabularyFile(const std::filesystem::path& url) {
    const std::string bytes = readFileBytes(url, HubFileKinds::customVocabulary);
    // Windows editors start UTF-8 with a byte-order mark; it says nothing about the form.
    constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";
    const auto start = bytes.starts_with(byteOrderMark) ? bytes.begin() + byteOrderMark.size() : bytes.begin();
    const auto first =
        std::find_if(start, bytes.end(), [](char c) { return c != ' ' && c != '\t' && c != '\n' && c != '\r'; });
    // Only an opening brace selects JSON; a file starting with "[" is read as plain lines and gets
    // the warning there. An empty or blank file also goes that way and gives no terms. The chosen
    // loader reads the file again from its path.
    if (first != bytes.end() && *first == '{') return load(url);
    return loadFromSimpleFormat(url);
}

// Loads the models, then the vocabulary, and gives each term the ids of its text. Aliases are kept
// but not encoded.
std::pair<CustomVocabularyContext, CtcModels> CustomVocabularyContext::loadWithCtcTokens(const std::string& path,
                                                                                         CtcModelVariant ctcVariant) {
    const auto folder = CtcModels::download(std::nullopt, ctcVariant, false);
    CtcModels models = CtcModels::load(folder, ctcVariant);
    CustomVocabularyContext vocabulary = loadVocabularyFile(std::filesystem::path(path));
    // The tokenizer comes from the variant's default cache directory, not from the folder returned
    // above.
    const auto tokenizer = CtcTokenizer::load(CtcModels::defaultCacheDirectory(ctcVariant));
    std::vector<CustomVocabularyTerm> terms;
    for (const CustomVocabularyTerm& term : vocabulary.terms) {
        auto ids = tokenizer->encode(term.text);
        // A term that encodes to no tokens is left out of the result without a warning.
        if (ids.empty()) continue;
        // Ids from the vocabulary file are not kept: the general token ids are cleared, and the
        // CTC ids are replaced by those just computed.
        terms.emplace_back(term.text, term.weight, term.aliases, std::nullopt, std::move(ids), term.minSimilarity);
    }
    vocabulary.terms = std::move(terms);
    return {std::move(vocabulary), std::move(models)};
}

}  // namespace vocalith
