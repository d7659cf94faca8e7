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
    std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exponent);

    // Decimal point after `point` digits: value = 0.d1d2… × 10^point.
    const int point = exponent + 1;
    const int count = static_cast<int>(digits.size());
    if (point > -4 && point <= 15) {
        if (point <= 0) {
            out += "0.";
            out.append(static_cast<size_t>(-point), '0');
            out += digits;
        } else if (point >= count) {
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
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
    return layout(value);
}

}  // namespace

std::string decimalText(double value) { return format(value); }

std::string decimalText(float value) { return format(value); }

double jsonNumber(float value) {
    if (!std::isfinite(value)) return static_cast<double>(value);
    char buffer[64];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
    double widened = 0;
    const auto read = std::from_chars(buffer, written.ptr, widened);
    return read.ec == std::errc() ? widened : static_cast<double>(value);
}

std::string fixedText(double value, int fractionDigits) {
    // Room for the 309 integer digits of the largest double and the fraction.
    char buffer[400];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, std::clamp(fractionDigits, 0, 60));
    return std::string(buffer, result.ptr);
}

}  // namespace vocalith
