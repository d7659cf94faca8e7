/*
 * Wraps ICU's spell-out formatter and month tables and returns UTF-8 text. Each number goes
 * through ICU, then cleanReading, and for one Spanish rule set through a further gender rewrite.
 * The rewrites match bytes in the finished words, so they depend on how ICU spells them.
 */
#include "sidecar/native/text_processing/tools/grammargen/Spell.hpp"

#include <stdexcept>
#include <unicode/dtfmtsym.h>
#include <unicode/rbnf.h>

namespace textnorm::grammargen {

namespace {

std::string utf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
    // The search resumes behind the inserted text, so a replacement is not scanned again; `from`
    // must not be empty.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// The hundreds before "mil" agree with a feminine noun (quinientas mil personas); those before
// millón/millones agree with that masculine noun and stay.
std::string feminineThousands(std::string text) {
    // Starts at the last "mill", so words before it keep their form: "dos millones quinientos mil"
    // becomes "dos millones quinientas mil". Without a "mil" after that point the text returns
    // unchanged.
    std::size_t from = 0;
    if (const auto millions = text.rfind("mill"); millions != std::string::npos) from = millions;
    const std::size_t thousand = text.find(" mil", from == 0 ? 0 : text.find(' ', from));
    if (thousand == std::string::npos) return text;
    const std::size_t after = thousand + 4;
    // Only the whole word counts, not a longer one that begins with "mil".
    if (after != text.size() && text[after] != ' ') return text;
    // Hundreds behind "mil" lie outside the bound. Both endings have six letters, so `thousand`
    // stays valid while replacing.
    for (std::size_t at = text.find("ientos", from); at != std::string::npos && at < thousand;
         at = text.find("ientos", at + 1))
        text.replace(at, 6, "ientas");
    return text;
}

}  // namespace

// Keeps ICU's types out of the header.
struct Speller::Impl {
    std::unique_ptr<icu::RuleBasedNumberFormat> format;
};

Speller::Speller(std::string_view locale, std::string_view ruleSet) : impl_(std::make_unique<Impl>()), locale_(locale) {
    UErrorCode status = U_ZERO_ERROR;
    impl_->format =
        std::make_unique<icu::RuleBasedNumberFormat>(icu::URBNF_SPELLOUT, icu::Locale(locale_.c_str()), status);
    if (U_FAILURE(status)) throw std::runtime_error("no spell-out for " + locale_);
    // An empty name leaves the formatter on the locale's own default.
    if (!ruleSet.empty()) {
        impl_->format->setDefaultRuleSet(
            icu::UnicodeString::fromUTF8(icu::StringPiece(ruleSet.data(), static_cast<int32_t>(ruleSet.size()))),
            status);
        if (U_FAILURE(status)) throw std::runtime_error("no rule set " + std::string(ruleSet) + " for " + locale_);
    }
    spanishFeminine_ = locale_ == "es" && ruleSet == "%spellout-cardinal-feminine";
}

// Defined here because the header sees Impl only as an incomplete type, which unique_ptr cannot
// delete.
Speller::~Speller() = default;
Speller::Speller(Speller&&) noexcept = default;
Speller& Speller::operator=(Speller&&) noexcept = default;

std::string Speller::operator()(std::int64_t number) const {
    icu::UnicodeString text;
    impl_->format->format(static_cast<int64_t>(number), text);
    std::string reading = cleanReading(locale_, utf8(text));
    return spanishFeminine_ ? feminineThousands(std::move(reading)) : reading;
}

// The feminine rewrite is not applied to decimals.
std::string Speller::decimal(double number) const {
    icu::UnicodeString text;
    impl_->format->format(number, text);
    return cleanReading(locale_, utf8(text));
}

std::string cleanReading(std::string_view locale, std::string text) {
    // Comes first, so that the searches below see words without marks inside them. The locale
    // tests below are exact: "en_US" would not get the English rewrite.
    replaceAll(text, "\u00AD", "");
    if (locale == "en") replaceAll(text, "-", " ");
    if (locale == "hi") {
        // ICU ends the feminine ordinals in वी; Hindi writes and says the nasal: दसवीं.
        const std::string_view bare = "\u0935\u0940";  // वी
        for (std::size_t at = text.find(bare); at != std::string::npos; at = text.find(bare, at + 1)) {
            // Only at the end of a word; inside one the letters stay. Once the sign is inserted,
            // the same place no longer matches.
            const std::size_t after = at + bare.size();
            if (after == text.size() || text[after] == ' ') text.insert(after, "\u0902");  // ं
        }
    }
    if (locale == "zh") {
        // Speech says 两 for a leading two of a thousand, ten thousand or hundred million.
        for (const std::string_view unit : {"\u5343", "\u4E07", "\u4EBF"}) {  // 千 万 亿
            const std::string two = "\u4E8C" + std::string(unit);             // 二
            for (std::size_t at = text.find(two); at != std::string::npos; at = text.find(two, at + 1)) {
                // These characters take three bytes each in UTF-8, hence the offsets. 二万二千 becomes
                // 两万两千, while 十二万 stays.
                const bool afterTen = at >= 3 && text.compare(at - 3, 3, "\u5341") == 0;  // 十
                if (!afterTen) text.replace(at, 3, "\u4E24");                             // 两
            }
        }
    }
    return text;
}

std::vector<std::string> monthNames(std::string_view locale) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::DateFormatSymbols symbols(icu::Locale(std::string(locale).c_str()), status);
    if (U_FAILURE(status)) throw std::runtime_error("no month names for " + std::string(locale));
    int32_t count = 0;
    const icu::UnicodeString* months =
        symbols.getMonths(count, icu::DateFormatSymbols::FORMAT, icu::DateFormatSymbols::WIDE);
    std::vector<std::string> names;
    // The array belongs to `symbols`, so names are copied out. A longer list is cut to twelve;
    // only a shorter one throws.
    for (int32_t i = 0; i < count && i < 12; ++i) names.push_back(utf8(months[i]));
    if (names.size() != 12) throw std::runtime_error("twelve months expected for " + std::string(locale));
    return names;
}

}  // namespace textnorm::grammargen
