/*
 * Reads clock times, durations and short number pairs written with a colon. parse works on a
 * lower-case copy and peels it from the right, first the zone and then the day half, which leaves
 * the figures. A colon is enough to make them a time; figures with a dot or a bare hour need a day
 * half. The reading is then put together in spoken order: figures, day half, zone. parse_span
 * looks for a pair such as "3:2" first and hands the rest to parse.
 */
#include "sidecar/native/text_processing/src/tn/en/time.hpp"

#include "sidecar/native/text_processing/src/tn/en/cardinal.hpp"
#include "sidecar/native/text_processing/src/unicode.hpp"

#include <array>
#include <utility>
#include <vector>

namespace textnorm::tn::en::time {
namespace {

// The first column must be lower case, since it is compared with lowered text.
constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kZones{{
    {"e.s.t", "EST"},
    {"p.s.t", "PST"},
    {"c.s.t", "CST"},
    {"m.s.t", "MST"},
    {"g.m.t", "GMT"},
    {"u.t.c", "UTC"},
    {"est", "EST"},
    {"pst", "PST"},
    {"cst", "CST"},
    {"mst", "MST"},
    {"gmt", "GMT"},
    {"utc", "UTC"},
}};

// Longest first, so that "p.m." is not taken for "p.m" and a stray period.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kDayHalves{{
    {"a.m.", "AM"},
    {"p.m.", "PM"},
    {"a.m", "AM"},
    {"p.m", "PM"},
    {"am", "AM"},
    {"pm", "PM"},
}};

std::string words(std::uint32_t n) { return number_to_words(static_cast<std::int64_t>(n)); }

std::string counted(std::uint32_t n, std::string_view unit) {
    std::string out = words(n) + " " + std::string(unit);
    // Only 1 is singular, so zero gives "zero minutes".
    if (n != 1) out += 's';
    return out;
}

}  // namespace

// Minutes 1 to 9 take "oh", so 9:05 is "nine oh five". Zero minutes are not said: the hour stands
// alone or with "o'clock".
std::string spell_hour_minute(std::uint32_t hour, std::uint32_t minute, bool allow_oclock) {
    std::string out = words(hour);
    if (minute == 0) return allow_oclock ? out + " o'clock" : out;
    out += minute <= 9 ? " oh " : " ";
    out += words(minute);
    return out;
}

std::optional<std::uint32_t> parse_u32(std::string_view text) { return parse_u32_digits(trim(text)); }

std::optional<std::string> parse(std::string_view text) {
    const std::string lower = to_lower(trim(text));
    // A view into the lowered copy, which must therefore live as long as this does.
    std::string_view s = lower;
    // The zone is cut first: "9:45 pm est" keeps its day half for the next step.
    std::string_view zone;
    for (const auto& [written, spoken] : kZones) {
        if (s.ends_with(written) && (written.size() == 3 || s.size() >= 5)) {
            zone = spoken;
            // The trailing space has to go too, or "9:45 pm " would not end with "pm" in the next
            // loop.
            s = trim_end(s.substr(0, s.size() - written.size()));
            break;
        }
    }
    std::string_view half;
    for (const auto& [written, spoken] : kDayHalves) {
        if (s.ends_with(written)) {
            half = spoken;
            s.remove_suffix(written.size());
            break;
        }
    }
    s = trim(s);
    std::string reading;
    if (s.find(':') != std::string_view::npos) {
        std::vector<std::uint32_t> fields;
        for (std::size_t start = 0;;) {
            const std::size_t colon = s.find(':', start);
            // With no colon left, npos is passed as the count and takes the rest of the text. An
            // empty or non-numeric field drops the whole reading.
            const auto field = parse_u32(s.substr(start, colon == std::string_view::npos ? colon : colon - start));
            if (!field) return std::nullopt;
            fields.push_back(*field);
            if (colon == std::string_view::npos) break;
            start = colon + 1;
        }
        if (fields.size() == 2) {
            if (fields[0] > 23 || fields[1] > 59) return std::nullopt;
            // "o'clock" is said only without a day half: "9:00" becomes "nine o'clock", "9:00 pm"
            // "nine PM".
            reading = spell_hour_minute(fields[0], fields[1], half.empty());
        } else if (fields.size() == 3) {
            // Three fields are read as a length of time: "1:02:03" becomes "one hour two minutes
            // and three seconds".
            if (fields[0] > 23 || fields[1] > 59 || fields[2] > 59) return std::nullopt;
            reading = counted(fields[0], "hour") + " " + counted(fields[1], "minute") + " and " +
                      counted(fields[2], "second");
        } else {
            return std::nullopt;
        }
    } else {
        // Without a colon a day half is required, as "9.45" or "9" alone may be any number. A zone
        // is not enough.
        if (half.empty()) return std::nullopt;
        const std::size_t dot = s.find('.');
        if (dot != std::string_view::npos) {
            const auto hour = parse_u32(s.substr(0, dot));
            const auto minute = parse_u32(s.substr(dot + 1));
            if (!hour || !minute || *hour > 23 || *minute > 59) return std::nullopt;
            // "9.45 pm" becomes "nine forty five PM". A day half is certain here, so "o'clock" is
            // ruled out.
            reading = spell_hour_minute(*hour, *minute, false);
        } else {
            const auto hour = parse_u32(s);
            if (!hour || *hour > 23) return std::nullopt;
            reading = words(*hour);
        }
    }
    if (!half.empty()) {
        reading += ' ';
        reading += half;
    }
    if (!zone.empty()) {
        reading += ' ';
        reading += zone;
    }
    return reading;
}

std::optional<std::string> parse_span(std::string_view text) {
    const std::string_view s = trim(text);
    const std::size_t colon = s.find(':');
    // Holds when exactly one character follows the colon. "3:2" is then "three to two", where
    // parse would say "three oh two"; "3:20" goes on to parse.
    if (colon != std::string_view::npos && colon + 2 == s.size()) {
        const auto left = parse_u32(s.substr(0, colon));
        const auto right = parse_u32(s.substr(colon + 1));
        // At most two characters may stand before the colon. A pair that fails here still gets its
        // chance as a time below.
        if (left && right && colon <= 2) return words(*left) + " to " + words(*right);
    }
    return parse(text);
}

}  // namespace textnorm::tn::en::time
