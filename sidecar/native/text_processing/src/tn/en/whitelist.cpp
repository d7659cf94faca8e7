/*
 * Turns a fixed abbreviation or a run of dotted capitals into its spoken form. The trimmed text is
 * looked up whole in a table built from the constant entries; when that misses and the text holds
 * a full stop, its pieces are tried as initials. The sentence entry first screens out the entries
 * that double as ordinary words, then hands everything else to the whole-expression entry.
 */
#include "sidecar/native/text_processing/src/tn/en/whitelist.hpp"

#include "sidecar/native/text_processing/src/tn/en/cardinal.hpp"
#include "sidecar/native/text_processing/src/unicode.hpp"

#include <array>
#include <utility>

namespace textnorm::tn::en::whitelist {
namespace {

// The stated size must match the entries: a larger one would leave empty pairs at the end, and an
// empty text would then find a match.
constexpr std::array<std::pair<std::string_view, std::string_view>, 41> kEntries{{
    {"Dr.", "doctor"},
    {"Dr", "doctor"},
    {"Mrs.", "misses"},
    {"Mrs", "misses"},
    {"Mr.", "mister"},
    {"Mr", "mister"},
    {"Ms.", "miss"},
    {"Ms", "miss"},
    {"St.", "saint"},
    {"St", "saint"},
    {"Prof.", "professor"},
    {"Jr.", "junior"},
    {"Sr.", "senior"},
    {"Gen.", "general"},
    {"Gov.", "governor"},
    {"Sgt.", "sergeant"},
    {"Capt.", "captain"},
    {"Lt.", "lieutenant"},
    {"Rev.", "reverend"},
    {"e.g.", "for example"},
    {"i.e.", "that is"},
    {"etc.", "et cetera"},
    {"vs.", "versus"},
    {"vs", "versus"},
    {"ft.", "feet"},
    {"in.", "inches"},
    {"oz.", "ounces"},
    {"lb.", "pounds"},
    {"lbs.", "pounds"},
    {"Ave.", "avenue"},
    {"Blvd.", "boulevard"},
    {"Dept.", "department"},
    {"Inc.", "incorporated"},
    {"Corp.", "corporation"},
    {"Ltd.", "limited"},
    {"Co.", "company"},
    {"No.", "number"},
    {"approx.", "approximately"},
    {"tv", "TV"},
    {"ssn", "SSN"},
    {"401(k)", "four oh one k"},
}};

constexpr std::string_view kNumber = "No.";

}  // namespace

const std::unordered_map<std::string, std::string>& WHITELIST() {
    // Filled on the first call; the language makes this initialisation happen once even when
    // threads race for it.
    static const auto table = [] {
        std::unordered_map<std::string, std::string> map;
        for (const auto& [written, spoken] : kEntries) map.emplace(written, spoken);
        return map;
    }();
    return table;
}

std::optional<std::string> merge_initials(std::string_view text) {
    std::string letters;
    std::size_t start = 0;
    // Runs one step past the end so that the last piece is closed like the others; the size test
    // below keeps that step from reading a byte.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] != '.' && text[i] != ' ') continue;
        const std::string_view initial = text.substr(start, i - start);
        start = i + 1;
        // Adjacent separators leave empty pieces: "U. S." splits into "U", "", "S", "" and gives
        // "US".
        if (initial.empty()) continue;
        if (initial.size() != 1 || initial[0] < 'A' || initial[0] > 'Z') return std::nullopt;
        letters += initial[0];
    }
    if (letters.size() < 2) return std::nullopt;
    return letters;
}

std::optional<std::string> parse(std::string_view text) {
    const std::string_view s = trim(text);
    const auto& table = WHITELIST();
    if (const auto hit = table.find(std::string(s)); hit != table.end()) return hit->second;
    // A full stop is required here, because merge_initials also splits at spaces and would turn "U
    // S" into "US".
    if (s.find('.') != std::string_view::npos) return merge_initials(s);
    return std::nullopt;
}

std::optional<std::string> parse_span(std::string_view text) {
    const std::string_view s = trim(text);
    if (s == "in.") return std::nullopt;
    if (s.starts_with(kNumber)) {
        const std::string_view rest = trim(s.substr(kNumber.size()));
        if (rest.empty()) return std::nullopt;
        // A rest that is no cardinal falls through to the ordinary lookup below.
        if (const auto number = cardinal::parse(rest)) return "number " + *number;
    }
    return parse(s);
}

}  // namespace textnorm::tn::en::whitelist
