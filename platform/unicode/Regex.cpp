/*
 * Compiles a pattern once with ICU and runs it over UTF-16 text. matches and firstMatch both go
 * through search, which makes a new matcher for each call, so the matching state is never shared
 * between calls; only the compiled pattern is. ICU status codes are turned into exceptions here.
 */
#include "platform/unicode/Regex.hpp"

#include <unicode/regex.h>
#include <unicode/utext.h>

namespace platform::unicode {
namespace {

struct UTextCloser {
    void operator()(UText* text) const { utext_close(text); }
};

}  // namespace

// Keeps the ICU types out of the header.
struct Regex::Compiled {
    std::unique_ptr<icu::RegexPattern> pattern;
};

Regex::Regex(std::u16string_view pattern, RegexOptions options) {
    // ICU takes the length as int32_t, so a longer pattern would be cut or wrap in the cast below.
    if (pattern.size() > INT32_MAX) throw RegexSyntaxError("regular expression too long");
    uint32_t flags = 0;
    if (options.caseInsensitive) flags |= UREGEX_CASE_INSENSITIVE;
    if (options.multiline) flags |= UREGEX_MULTILINE;
    UErrorCode status = U_ZERO_ERROR;
    UParseError where{};
    // Refers to the caller's characters without copying them; false says that they need not end in
    // a NUL.
    const icu::UnicodeString source(false, pattern.data(), static_cast<int32_t>(pattern.size()));
    std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(source, flags, where, status));
    if (U_FAILURE(status) || !compiled) {
        throw RegexSyntaxError(std::string("regular expression does not compile at offset ") +
                               std::to_string(where.offset) + ": " + u_errorName(status));
    }
    compiled_ = std::make_unique<Compiled>(Compiled{std::move(compiled)});
}

// The destructor and moves are defaulted here because unique_ptr needs the complete Compiled type
// to delete it.
Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

std::size_t Regex::groupCount() const {
    UErrorCode status = U_ZERO_ERROR;
    // ICU reports the group count through a matcher, so one is made just to ask.
    std::unique_ptr<icu::RegexMatcher> matcher(compiled_->pattern->matcher(status));
    if (U_FAILURE(status) || !matcher) throw std::bad_alloc();
    return static_cast<std::size_t>(matcher->groupCount());
}

std::vector<RegexMatch> Regex::matches(std::u16string_view text, std::optional<std::int32_t> timeLimit) const {
    return search(text, timeLimit, false);
}

std::optional<RegexMatch> Regex::firstMatch(std::u16string_view text, std::optional<std::int32_t> timeLimit) const {
    std::vector<RegexMatch> found = search(text, timeLimit, true);
    if (found.empty()) return std::nullopt;
    return std::move(found.front());
}

std::vector<RegexMatch> Regex::search(std::u16string_view text, std::optional<std::int32_t> timeLimit,
                                      bool firstOnly) const {
    // The matcher reads the caller's text in place (a UText over it), so no copy is made and a
    // text beyond 2^31 code units is still searched whole.
    UErrorCode status = U_ZERO_ERROR;
    // An empty view may hold a null pointer, so ICU is given a real address instead.
    static const char16_t empty = 0;
    // Declared before the matcher, so it is closed only after the matcher is destroyed.
    std::unique_ptr<UText, UTextCloser> input(
        utext_openUChars(nullptr, text.empty() ? &empty : text.data(), static_cast<int64_t>(text.size()), &status));
    if (U_FAILURE(status)) throw std::bad_alloc();
    std::unique_ptr<icu::RegexMatcher> matcher(compiled_->pattern->matcher(status));
    if (U_FAILURE(status) || !matcher) throw std::bad_alloc();
    matcher->reset(input.get());
    // ICU reads a limit of 0 as no limit and rejects negative ones, so both are raised to 1, the
    // strictest limit.
    if (timeLimit) matcher->setTimeLimit(std::max<std::int32_t>(*timeLimit, 1), status);
    const int32_t groups = matcher->groupCount();
    std::vector<RegexMatch> found;
    while (true) {
        // ICU calls do nothing when handed a status that already holds a failure, so each round
        // starts with a fresh one.
        status = U_ZERO_ERROR;
        const bool hit = matcher->find(status);
        if (status == U_REGEX_TIME_OUT) throw RegexTimeLimitExceeded("regular expression ran past its time limit");
        // Running out of stack is reported with the same exception type as a timeout, so callers
        // catch one type for both.
        if (status == U_REGEX_STACK_OVERFLOW) throw RegexTimeLimitExceeded("regular expression ran out of stack");
        if (U_FAILURE(status)) throw std::bad_alloc();
        if (!hit) break;
        RegexMatch match;
        match.groups.resize(static_cast<std::size_t>(groups) + 1);
        for (int32_t g = 0; g <= groups; ++g) {
            const int64_t start = matcher->start64(g, status);
            const int64_t end = matcher->end64(g, status);
            if (U_FAILURE(status)) throw std::bad_alloc();
            // ICU gives -1 for a group that took no part; its entry keeps the default, not
            // present. Matching (a)|(b) on "b" leaves group 1 absent and sets group 2 to start 0,
            // length 1.
            if (start < 0) continue;
            match.groups[static_cast<std::size_t>(g)] = {static_cast<std::size_t>(start),
                                                         static_cast<std::size_t>(end - start), true};
        }
        found.push_back(std::move(match));
        if (firstOnly) break;
    }
    return found;
}

}  // namespace platform::unicode
