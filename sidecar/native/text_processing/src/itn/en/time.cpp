/*
 * Turns a text that says a clock time into digits, matching on a lower-cased copy and taking
 * capitals from the input. parse peels the text from its end, first a time zone and then a day
 * half, and tries the remaining `work` against the forms in turn: past, o'clock, to, an hour
 * alone, an hour with minutes. A form that does not fit falls through to the next, and a text that
 * fits none gives nullopt. Quick refusal only adds early exits, so a new form has to pass those
 * tests too.
 */
#include "sidecar/native/text_processing/src/itn/en/time.hpp"

#include "sidecar/native/text_processing/src/itn/en/cardinal.hpp"
#include "sidecar/native/text_processing/src/itn/en/quick_refusal.hpp"
#include "sidecar/native/text_processing/src/itn/en/spoken_text.hpp"
#include "sidecar/native/text_processing/src/unicode.hpp"

#include <array>
#include <vector>

namespace textnorm::itn::en::time {
namespace {

// parse cuts a fixed five bytes for a spaced zone and three for a joined one, so an entry of
// another length would need its own cut.
constexpr std::array<std::string_view, 5> kSpacedZones{"g m t", "e s t", "p s t", "c s t", "m s t"};
constexpr std::array<std::string_view, 5> kZones{"gmt", "est", "pst", "cst", "mst"};
// The leading space demands something before the suffix, so a text that is only "am" gets no
// marker. In the short forms the letter "a" tells morning from afternoon, in the long ones the
// word "morning".
constexpr std::array<std::string_view, 7> kDayHalves{
    " a m", " am", " p m", " pm", " in the morning", " in the afternoon", " in the evening"};
constexpr std::array<std::string_view, 12> kHourWords{"one",   "two",   "three", "four", "five",   "six",
                                                      "seven", "eight", "nine",  "ten",  "eleven", "twelve"};
constexpr std::array<std::string_view, 4> kMinuteTens{"twenty", "thirty", "forty", "fifty"};

// Hours said in words name a clock hour; anything outside a day is no time.
std::optional<std::int64_t> clockHour(std::string_view text) {
    const auto value = cardinal::words_to_number(text);
    // Zero and 24 both pass, so "quarter past twenty four" gives "24:15"; forms that need a
    // narrower range check it themselves.
    if (!value || *value > 24) return std::nullopt;
    return static_cast<std::int64_t>(*value);
}

// The hour before h on the clock face; there is none before hour zero.
std::optional<std::int64_t> hourBefore(std::int64_t h) {
    if (h == 0) return std::nullopt;
    // One wraps to twelve, which makes "quarter to one" 12:45.
    return h == 1 ? 12 : h - 1;
}

// Accepts 0 to 59. The forms that count back from 60 refuse zero through fitsMinutes, since 60 is
// no minute.
std::optional<std::int64_t> readMinute(std::string_view text) {
    const auto value = cardinal::words_to_number(text);
    if (!value || *value > 59) return std::nullopt;
    return static_cast<std::int64_t>(*value);
}

bool isHourWord(std::string_view word) {
    for (const auto hour : kHourWords)
        if (word == hour) return true;
    return false;
}

// Every form begins with "quarter", "half" or an hour word, holds " to " before its hour word, or
// ends in a zone, a day half or "o'clock"; other texts are no time.
bool mayBeTime(std::string_view trimmed) {
    const std::string first = to_lower(text::firstWord(trimmed));
    // An hour word opens many ordinary sentences, so it counts only in a text of at most three
    // words, the longest hour-and-minute form ("five twenty three").
    if (first == "quarter" || first == "half" || (isHourWord(first) && text::wordCount(trimmed, 3) <= 3)) return true;
    const std::string last = to_lower(text::lastWord(trimmed));
    for (const auto zone : kZones)
        if (last.ends_with(zone)) return true;
    // Spaced forms end in a single letter: "t" stands for "g m t" and its kind, "m" for "a m" and
    // "p m".
    constexpr std::array<std::string_view, 9> kLastWords{"t",         "m",       "am",      "pm",    "morning",
                                                         "afternoon", "evening", "o'clock", "oclock"};
    for (const auto word : kLastWords)
        if (last == word) return true;
    // Minutes "to" an hour end in the hour, said as an hour word or in digits ("one zero" is ten).
    const bool endsHour = isHourWord(last) || last == "zero" || last == "oh" || last == "o";
    return endsHour && text::containsAsciiCi(trimmed, " to ");
}

}  // namespace

std::string format_time(std::int64_t hour, std::int64_t minute, std::string_view marker, std::string_view zone) {
    auto twoDigits = [](std::int64_t v) {
        std::string digits = std::to_string(v);
        return digits.size() < 2 ? "0" + digits : digits;
    };
    std::string out = twoDigits(hour) + ":" + twoDigits(minute);
    if (!marker.empty()) out.append(" ").append(marker);
    if (!zone.empty()) out.append(" ").append(zone);
    return out;
}

std::optional<std::string> parse(std::string_view text) {
    const std::string_view trimmed = trim(text);
    if (quick_refusal::enabled() && !mayBeTime(trimmed)) return std::nullopt;
    const std::string lowerText = to_lower(trimmed);
    const std::string_view lowerAll = lowerText;
    std::string_view work = lowerAll;
    // The input's own letters for the last `length` bytes of the lower-cased text ending at `end`.
    auto originalTail = [&](std::size_t end, std::size_t length) -> std::string_view {
        // Falls back to the lower-cased letters when the range has no counterpart in the input, so
        // a tail is always returned.
        return text::originalOf(trimmed, end - length, end).value_or(lowerAll.substr(end - length, length));
    };

    std::string zone;
    std::size_t zoneLength = 0;
    if (work.size() > 4)
        for (const auto z : kSpacedZones)
            if (work.ends_with(z)) zoneLength = 5;
    if (zoneLength == 0 && work.size() >= 3)
        for (const auto z : kZones)
            if (work.ends_with(z)) zoneLength = 3;
    if (zoneLength != 0) {
        // Spaces go and capitals stay: "E S T" becomes "EST", "e s t" becomes "est".
        for (const char c : originalTail(work.size(), zoneLength))
            if (c != ' ') zone.push_back(c);
        // The zone has to come off before the day half is looked for: "five p m e s t" leaves
        // "five p m", and only then is " p m" at the end.
        work = trim(work.substr(0, work.size() - zoneLength));
    }

    std::string marker;
    for (const auto suffix : kDayHalves) {
        if (!work.ends_with(suffix)) continue;
        if (suffix.starts_with(" in the")) {
            marker = suffix.find("morning") != std::string_view::npos ? "a.m." : "p.m.";
        } else {
            // One small letter is enough for the small form: "P M" gives "P.M.", but "Pm" gives
            // "p.m.".
            bool allCapitals = true;
            for (const char c : originalTail(work.size(), suffix.size()))
                if (is_ascii_letter(c) && !(c >= 'A' && c <= 'Z')) allCapitals = false;
            const bool morning = suffix.find('a') != std::string_view::npos;
            marker = allCapitals ? (morning ? "A.M." : "P.M.") : (morning ? "a.m." : "p.m.");
        }
        work = trim(work.substr(0, work.size() - suffix.size()));
        break;
    }

    // Without a marker or zone only these forms can be times.
    if (quick_refusal::enabled() && marker.empty() && zone.empty() && !work.starts_with("quarter ") &&
        !work.starts_with("half past ") && work.find(" to ") == std::string_view::npos && !work.ends_with("o'clock") &&
        !work.ends_with("oclock")) {
        if (!isHourWord(text::firstWord(work)) || text::wordCount(work, 3) > 3) return std::nullopt;
    }

    if (work.starts_with("quarter past ")) {
        if (const auto h = clockHour(text::stripPrefixRepeated(work, "quarter past ")))
            return format_time(*h, 15, marker, zone);
    } else if (work.starts_with("half past ")) {
        if (const auto h = clockHour(text::stripPrefixRepeated(work, "half past ")))
            return format_time(*h, 30, marker, zone);
    }

    if (work.ends_with(" o'clock") || work.ends_with(" oclock")) {
        const std::string_view rest = text::stripSuffixRepeated(text::stripSuffixRepeated(work, " o'clock"), " oclock");
        if (const auto h = clockHour(rest)) return format_time(*h, 0, marker, zone);
    }

    if (work.starts_with("quarter to ")) {
        // Eleven is the length of "quarter to ". An hour of zero has no hour before it and falls
        // through to the checks below.
        if (const auto h = clockHour(work.substr(11))) {
            if (const auto before = hourBefore(*h)) return format_time(*before, 45, marker, zone);
        }
    } else if (work.find(" to ") != std::string_view::npos) {
        const std::vector<std::string_view> pieces = split_all(work, " to ");
        // Exactly one " to " is accepted; a text with two of them is not read as minutes before an
        // hour.
        if (pieces.size() == 2) {
            // Minutes to an hour of the clock face; without a minute word they come in fives
            // ("ten to six"), so that ranges stay ranges ("from eight to fourteen", "one to five").
            if (const auto h = clockHour(pieces[1]); h && *h >= 1 && *h <= 12) {
                std::string_view minuteText = pieces[0];
                for (const auto word : {" min", " mins", " minute", " minutes"})
                    minuteText = text::stripSuffixRepeated(minuteText, word);
                // A shorter text means a minute word was stripped, which lifts the rule of fives:
                // "one minute to five" gives 04:59, while "one to five" is left alone.
                const bool minuteWord = minuteText.size() != pieces[0].size();
                auto fitsMinutes = [&](std::optional<std::int64_t> m) {
                    return m && *m >= 1 && (minuteWord || *m % 5 == 0);
                };
                // The hour is between 1 and 12 here, so hourBefore has a value. "ten to six" gives
                // hour 5 and minute 60 - 10, hence "05:50".
                if (const auto m = readMinute(minuteText); fitsMinutes(m))
                    return format_time(*hourBefore(*h), 60 - *m, marker, zone);
                // Leading words are allowed only with a marker or zone, and only when the minute
                // text is not itself a number.
                if (!cardinal::words_to_number(minuteText) && (!marker.empty() || !zone.empty())) {
                    // "leave at ten to five p m": words before the minutes stay as they were said.
                    const auto minuteWords = split_white_space(minuteText);
                    const std::size_t k = minuteWords.size();
                    if (k >= 2) {
                        if (const auto m = readMinute(minuteWords.back()); fitsMinutes(m)) {
                            // Nothing was cut from the front, so the first k - 1 words of the
                            // input match those of minuteText and keep their capitals: "Leave at
                            // ten to five p m" gives "Leave at 04:50 p.m.".
                            const auto inputWords = split_white_space(trimmed);
                            return text::join(inputWords, 0, k - 1) + " " +
                                   format_time(*hourBefore(*h), 60 - *m, marker, zone);
                        }
                    }
                }
            }
        }
    }

    const auto words = split_white_space(work);
    if (words.empty()) return std::nullopt;
    if (words.size() == 1) {
        // A lone number is a time only with a marker or zone: "five p m" gives "05:00 p.m.",
        // "five" gives nothing.
        if (marker.empty() && zone.empty()) return std::nullopt;
        const auto h = cardinal::words_to_number(words[0]);
        if (!h || *h < 1 || *h > 24) return std::nullopt;
        return format_time(static_cast<std::int64_t>(*h), 0, marker, zone);
    }
    std::int64_t hour = 0;
    for (std::size_t i = 0; i < kHourWords.size(); ++i)
        if (words[0] == kHourWords[i]) hour = static_cast<std::int64_t>(i + 1);
    // From here the hour must be one of the twelve hour words, so "thirteen thirty" is refused.
    if (hour == 0) return std::nullopt;
    std::optional<std::int64_t> minute;
    if (words.size() == 2) {
        minute = readMinute(words[1]);
    } else if (words.size() == 3) {
        // A spoken "o" stands for the leading zero and takes a minute below ten: "five oh seven"
        // gives 05:07.
        if (words[1] == "o" || words[1] == "oh") {
            if (const auto m = cardinal::words_to_number(words[2]); m && *m < 10)
                minute = static_cast<std::int64_t>(*m);
        } else {
            bool tens = false;
            for (const auto t : kMinuteTens) tens = tens || words[1] == t;
            const auto unit = cardinal::single_digit_char(words[2]);
            // Tens need a unit from 1 to 9 after them; "five twenty three" passes "twenty three"
            // to readMinute and gives 05:23.
            if (tens && unit && *unit != '0') minute = readMinute(text::join(words, 1));
        }
    }
    if (!minute) return std::nullopt;
    // From ten o'clock on, two-digit minutes need a marker or zone: "ten thirty" is refused, "ten
    // thirty p m" gives "10:30 p.m.", and "ten oh five" still gives "10:05".
    if (hour >= 10 && *minute > 9 && marker.empty() && zone.empty()) return std::nullopt;
    return format_time(hour, *minute, marker, zone);
}

}  // namespace textnorm::itn::en::time
