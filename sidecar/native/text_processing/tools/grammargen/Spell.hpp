#pragma once
// Number words from ICU's rule-based spell-out, cleaned as the grammars speak them: soft hyphens
// (U+00AD, German morpheme marks) removed, and the language's documented rewrites applied.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace textnorm::grammargen {

class Speller {
public:
    // `ruleSet` empty: the locale's default spell-out rule set. Throws when ICU refuses either.
    Speller(std::string_view locale, std::string_view ruleSet);
    ~Speller();
    Speller(Speller&&) noexcept;
    Speller& operator=(Speller&&) noexcept;

    std::string operator()(std::int64_t number) const;
    // ICU's reading of a decimal number, cleaned the same way.
    std::string decimal(double number) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string locale_;
    bool spanishFeminine_ = false;
};

// The cleaning applied to every ICU reading of the locale: soft hyphens out; in English, hyphens
// become spaces (the driver would otherwise re-space them after any hyphen of the input); in
// Chinese, 二 directly before 千, 万 or 亿 becomes 两 unless 十 stands before it; in Hindi, a word
// ending in वी (ICU's feminine ordinals) ends in वीं. The Spanish feminine cardinals also make the
// hundreds of thousands feminine, which ICU leaves masculine: quinientas mil (personas).
std::string cleanReading(std::string_view locale, std::string text);

// The wide month names of the locale in its format context, January first.
std::vector<std::string> monthNames(std::string_view locale);

}  // namespace textnorm::grammargen
