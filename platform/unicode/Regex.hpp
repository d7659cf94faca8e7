#pragma once
// Regular expressions in ICU syntax over UTF-16 text: look-ahead, look-behind, \p{…} classes.
// A pattern is compiled once and may then be matched from any number of threads at the same time.
// Positions are UTF-16 code units of the text matched.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace platform::unicode {

// A pattern that does not compile.
class RegexSyntaxError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// A match that ran past the limit it was given.
class RegexTimeLimitExceeded : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct RegexOptions {
    bool caseInsensitive = false;
    // ^ and $ also match at the start and end of every line.
    bool multiline = false;
};

// One group of a match; `present` is false for a group that took no part in the match (then start
// and length are 0).
struct RegexGroup {
    std::size_t start = 0;
    std::size_t length = 0;
    bool present = false;

    std::size_t end() const { return start + length; }
    bool operator==(const RegexGroup&) const = default;
};

// Group 0 is the whole match, then one entry per capture group of the pattern.
struct RegexMatch {
    std::vector<RegexGroup> groups;

    const RegexGroup& operator[](std::size_t group) const { return groups.at(group); }
    bool operator==(const RegexMatch&) const = default;
};

class Regex {
public:
    // Throws RegexSyntaxError for a pattern that does not compile.
    explicit Regex(std::u16string_view pattern, RegexOptions options = {});
    ~Regex();
    Regex(Regex&&) noexcept;
    Regex& operator=(Regex&&) noexcept;

    // The number of capture groups.
    std::size_t groupCount() const;

    // Every match over the whole text, left to right, without overlap. With a limit, the search for
    // each match may take at most that many steps of ICU's match engine (each on the order of a
    // millisecond of work); beyond it RegexTimeLimitExceeded is thrown.
    std::vector<RegexMatch> matches(std::u16string_view text,
                                    std::optional<std::int32_t> timeLimit = std::nullopt) const;
    // The first match, if any.
    std::optional<RegexMatch> firstMatch(std::u16string_view text,
                                         std::optional<std::int32_t> timeLimit = std::nullopt) const;

private:
    std::vector<RegexMatch> search(std::u16string_view text, std::optional<std::int32_t> timeLimit,
                                   bool firstOnly) const;

    struct Compiled;
    std::unique_ptr<Compiled> compiled_;
};

}  // namespace platform::unicode
