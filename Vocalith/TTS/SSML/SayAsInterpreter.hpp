#pragma once
// The English words a speech engine says for a piece of text read as one "interpret-as" kind of
// the speech markup's say-as element: cardinals, ordinals, years, dates, clock times and
// durations, telephone numbers, digit strings, fractions and letters. A kind that cannot render its
// text hands text back; a text (or kind, or format) over FrontendTextLimit is refused with
// TTSError.processingFailed, as at every entry of the front end. Any thread may call it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vocalith {

class SayAsInterpreter {
public:
    static std::string interpret(std::string_view content, std::string_view interpretAs,
                                 const std::optional<std::string>& format = std::nullopt);
    // The same over UTF-16, as the rest of the front end holds its text.
    static std::u16string interpret(std::u16string_view content, std::u16string_view interpretAs,
                                    const std::optional<std::u16string>& format = std::nullopt);

    // English cardinal words ("twenty-one", "one hundred five", "minus five").
    static std::u16string cardinalWords(std::int64_t n);
    static std::u16string ordinalWord(std::int64_t n);
    static std::u16string yearWords(std::int64_t year);

    // The first run of decimal digits (\p{Nd}) that `mark` follows at once, as the pattern
    // "(\d+)" + mark would find it: its start and length in UTF-16 units. Scans once, so a long
    // run of digits without the mark costs no more than reading it.
    struct DigitRun {
        std::size_t start = 0;
        std::size_t length = 0;
        bool operator==(const DigitRun&) const = default;
    };
    static std::optional<DigitRun> firstDigitRunBefore(std::u16string_view text, char16_t mark);
};

}  // namespace vocalith
