/*
 * Converts between numbers and text through to_chars and from_chars, so no locale plays a part.
 * Shortest text goes through format, which settles NaN, infinities and zero itself and leaves the
 * rest to layout. Reading is all or nothing: an unread remainder gives none. Floats are read
 * through the double reader, while integers have their own digit loop.
 */
#include "Vocalith/Shared/DecimalText.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <system_error>

namespace vocalith {
namespace {

// Lays out the shortest round-trip digits of a finite non-zero value.
template <class Float>
std::string layout(Float value) {
    char buffer[64];
    // Scientific form without a precision gives the fewest digits that read back exactly, and
    // splits easily: 0.25 comes as 2.5e-01, so digits is 25, exponent -1 and point 0.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string_view text(buffer, static_cast<size_t>(result.ptr - buffer));

    std::string out;
    if (text.front() == '-') {
        out += '-';
        text.remove_prefix(1);
    }
    const size_t e = text.find('e');
    std::string digits;
    for (char c : text.substr(0, e))
        if (c != '.') digits += c;
    int exponent = 0;
    // from_chars refuses a plus sign, so it is stepped over; a minus is read with the number.
    std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exponent);

    // Decimal point after `point` digits: value = 0.d1d2… × 10^point.
    const int point = exponent + 1;
    const int count = static_cast<int>(digits.size());
    // 1e-4 has point -3 and stays fixed as 0.0001, 1e-5 has point -4 and turns exponential; 1e14
    // has point 15 and stays fixed, 1e15 does not.
    if (point > -4 && point <= 15) {
        if (point <= 0) {
            out += "0.";
            out.append(static_cast<size_t>(-point), '0');
            out += digits;
        } else if (point >= count) {
            // Whole number: 1200 has digits 12 and point 4, so two zeros and .0 follow.
            out += digits;
            out.append(static_cast<size_t>(point - count), '0');
            out += ".0";
        } else {
            out += digits.substr(0, static_cast<size_t>(point));
            out += '.';
            out += digits.substr(static_cast<size_t>(point));
        }
        return out;
    }
    out += digits[0];
    if (count > 1) {
        out += '.';
        out += digits.substr(1);
    }
    out += 'e';
    out += exponent < 0 ? '-' : '+';
    const int magnitude = std::abs(exponent);
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
    return out;
}

template <class Float>
std::string format(Float value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // Negative zero equals 0, so the comparison cannot tell it apart and signbit has to.
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
    return layout(value);
}

}  // namespace

std::string decimalText(double value) { return format(value); }

std::string decimalText(float value) { return format(value); }

double jsonNumber(float value) {
    if (!std::isfinite(value)) return static_cast<double>(value);
    char buffer[64];
    // 0.1f is written as 0.1 and read back as the double 0.1; a plain cast would give
    // 0.10000000149011612.
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
    double widened = 0;
    const auto read = std::from_chars(buffer, written.ptr, widened);
    return read.ec == std::errc() ? widened : static_cast<double>(value);
}

std::string fixedText(double value, int fractionDigits) {
    // Room for the 309 integer digits of the largest double and the fraction.
    char buffer[400];
    // The clamp keeps the text within the buffer: sign, 309 digits, point and 60 decimals make 371
    // characters.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed,
                                      std::clamp(fractionDigits, 0, 60));
    return std::string(buffer, result.ptr);
}

std::optional<double> decimalNumber(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // from_chars takes neither a sign before a sign nor hexadecimal's 0x.
    if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
    auto format = std::chars_format::general;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        format = std::chars_format::hex;
        text.remove_prefix(2);
    }
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, format);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return negative ? -value : value;
}

std::optional<float> decimalFloat(std::string_view text) {
    const std::optional<double> value = decimalNumber(text);
    if (!value) return std::nullopt;
    return static_cast<float>(*value);
}

std::optional<int64_t> decimalInteger(std::string_view text) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i == text.size()) return std::nullopt;
    uint64_t magnitude = 0;
    // A negative number may reach 2^63, one more than a positive one.
    const uint64_t limit = negative ? uint64_t{1} << 63 : static_cast<uint64_t>(INT64_MAX);
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        const auto digit = static_cast<uint64_t>(text[i] - '0');
        // Tested before multiplying, so magnitude never passes limit: at 922337203685477580 a
        // further 7 is accepted for a positive number, an 8 refused.
        if (magnitude > (limit - digit) / 10) return std::nullopt;
        magnitude = magnitude * 10 + digit;
    }
    // 2^63 does not fit int64, so INT64_MIN is returned directly instead of by negation.
    if (negative) return magnitude == (uint64_t{1} << 63) ? INT64_MIN : -static_cast<int64_t>(magnitude);
    return static_cast<int64_t>(magnitude);
}

}  // namespace vocalith
