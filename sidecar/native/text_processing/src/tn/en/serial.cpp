/*
 * Reads tokens that mix letters, digits and symbols. parse first checks that each character can be
 * said and that there is a digit, then sets aside short labels and the "number/letter" form. What
 * remains is cut at "-" and "/", and render_segment appends the words of each segment to one
 * shared output, with the separators kept between them. Whether digits are read as a number or
 * spelled depends on the letters in their own segment: "RTX4090-12" becomes "RTX four zero nine
 * zero-twelve".
 */
#include "sidecar/native/text_processing/src/tn/en/serial.hpp"

#include "sidecar/native/text_processing/src/tn/en/cardinal.hpp"
#include "sidecar/native/text_processing/src/unicode.hpp"

#include <array>
#include <utility>

namespace textnorm::tn::en::serial {
namespace {

// Some signs take more than one byte in UTF-8, so they are matched as prefixes and symbolAt
// returns the length to step over.
constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kSymbols{{
    {"#", "hash"},
    {"$", "dollar"},
    {"%", "percent"},
    {"&", "and"},
    {"*", "asterisk"},
    {"+", "plus"},
    {"=", "equals"},
    {"@", "at"},
    {"\u00A3", "pound"},
    {"\u00A5", "yen"},
    {"\u20A9", "won"},
    {"\u20AC", "euro"},
}};

bool isCapital(char c) { return c >= 'A' && c <= 'Z'; }

// The symbol written at the start of `s`, with its byte length.
std::optional<std::pair<std::string_view, std::size_t>> symbolAt(std::string_view s) {
    for (const auto& [written, spoken] : kSymbols) {
        if (s.starts_with(written)) return std::pair{spoken, written.size()};
    }
    return std::nullopt;
}

// The run must be non-empty and all digits, as front() and the unchecked dereferences rely on it;
// four digits always fit 64 bits. A leading zero forces spelling, so the zeros of "007" are not
// lost.
std::string digitRun(std::string_view run, bool letters) {
    if (run.front() == '0') return spell_digits(run);
    if (!letters) return run.size() <= 4 ? number_to_words(*parse_i64_digits(run)) : spell_digits(run);
    if (run.size() <= 2) return number_to_words(*parse_i64_digits(run));
    // The search starts after the first digit, so it finds nothing in a round number. Beside
    // letters "3000" is therefore "three thousand", while "4090" is spelled.
    if (run.find_first_not_of('0', 1) == std::string_view::npos) {
        // A round value too large for 64 bits has no reading; its digits are still sayable.
        if (const auto value = parse_i64_digits(run)) return number_to_words(*value);
    }
    return spell_digits(run);
}

}  // namespace

bool render_segment(std::string_view segment, std::string& output) {
    bool letters = false;
    // Settled for the whole segment before any digits are read, so letters that come later count
    // too: "4090Ti" becomes "four zero nine zero Ti".
    for (const char c : segment) letters = letters || is_ascii_letter(c);
    const auto append = [&output](std::string_view token) {
        // Tokens are parted by a space, except straight after a kept separator. The test looks at
        // the end of the caller's output, so it also works across segments.
        if (!output.empty() && output.back() != '-' && output.back() != '/') output += ' ';
        output += token;
    };
    for (std::size_t pos = 0; pos < segment.size();) {
        const char c = segment[pos];
        if (is_ascii_letter(c) || is_ascii_digit(c)) {
            const bool letterRun = is_ascii_letter(c);
            std::size_t end = pos;
            // A run ends where letters change to digits or back, which is what parts "RTX" from
            // "4090".
            while (end < segment.size() && (letterRun ? is_ascii_letter(segment[end]) : is_ascii_digit(segment[end])))
                ++end;
            const std::string_view run = segment.substr(pos, end - pos);
            if (letterRun) {
                append(run);
            } else {
                append(digitRun(run, letters));
            }
            pos = end;
            continue;
        }
        const auto symbol = symbolAt(segment.substr(pos));
        // The output may already hold earlier tokens of this segment by now; a caller that gets
        // false should drop it, as parse does.
        if (!symbol) return false;
        append(symbol->first);
        pos += symbol->second;
    }
    return true;
}

std::optional<std::string> parse(std::string_view text) {
    const std::string_view s = trim(text);
    if (s.empty()) return std::nullopt;
    bool digit = false;
    for (std::size_t pos = 0; pos < s.size();) {
        const char c = s[pos];
        if (is_ascii_letter(c) || is_ascii_digit(c) || c == '-' || c == '/') {
            digit = digit || is_ascii_digit(c);
            ++pos;
        } else if (const auto symbol = symbolAt(s.substr(pos))) {
            pos += symbol->second;
        } else {
            return std::nullopt;
        }
    }
    // Without a digit the token is an ordinary word or a lone symbol and is left alone.
    if (!digit) return std::nullopt;
    // "A1", "B2", "MP0" (paper sizes, grid cells, labels) stay as written; "A3" reads.
    const char last = s.back();
    if (s.size() >= 2 && (last == '0' || last == '1' || last == '2')) {
        bool capitals = true;
        // Each character before the last must be a capital, so "A10" and "A-1" are not held back
        // here.
        for (std::size_t i = 0; i + 1 < s.size(); ++i) capitals = capitals && isCapital(s[i]);
        if (capitals) return std::nullopt;
    }
    // Only digits, a slash and exactly one letter take this path; "60/min" goes on to the general
    // reading. The letter is put in upper case, and a number too large for 64 bits gives no
    // reading.
    if (const std::size_t slash = s.find('/'); slash != std::string_view::npos && slash >= 1) {
        const std::string_view number = s.substr(0, slash);
        const std::string_view rest = s.substr(slash + 1);
        if (is_ascii_digits(number) && rest.size() == 1 && is_ascii_letter(rest.front())) {
            const auto value = parse_i64_digits(number);
            if (!value) return std::nullopt;
            const char unit = static_cast<char>(isCapital(rest.front()) ? rest.front() : rest.front() - 'a' + 'A');
            return number_to_words(*value) + " per " + unit;
        }
    }
    std::string out;
    std::size_t start = 0;
    // Runs one step past the end so that the last segment, which has no separator after it, is
    // rendered as well. An empty segment, as before a leading "-", adds nothing.
    for (std::size_t i = 0; i <= s.size(); ++i) {
        if (i < s.size() && s[i] != '-' && s[i] != '/') continue;
        if (!render_segment(s.substr(start, i - start), out)) return std::nullopt;
        if (i < s.size()) out += s[i];
        start = i + 1;
    }
    if (out == s) return std::nullopt;
    return out;
}

}  // namespace textnorm::tn::en::serial
