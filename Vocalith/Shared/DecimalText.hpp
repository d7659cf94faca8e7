#pragma once
// The one way this code base writes floating-point numbers as text (logs, messages, JSON): the
// shortest decimal that reads back exactly, always with a fraction or an exponent ("3.0",
// "0.25", "1e-05", "1e+15", "-0.0", "nan", "inf"). Fixed notation for 1e-4 ≤ |x| < 1e15,
// exponential otherwise, as the JSON writer prints doubles.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vocalith {

std::string decimalText(double value);
// A float's own shortest text (0.1f gives "0.1", not its double expansion).
std::string decimalText(float value);

// Fixed notation rounded to exactly `fractionDigits` digits after the point ("%.2f" without a
// locale): durations, sizes and rates in log lines and summaries.
std::string fixedText(double value, int fractionDigits);

// The double that reads as the float's shortest text; JSON writers given it print the float as
// decimalText(float) does.
double jsonNumber(float value);

// The whole text as a number, as strtod reads one in the C locale whatever the process's locale: an
// optional sign, then decimal digits with an optional point and exponent ("+3e-1"), hexadecimal after
// "0x" with a binary exponent ("0x1p3"), or "inf", "infinity", "nan" in any case. None for anything else
// (a space, a comma for the point, trailing text, an empty text) and beyond a double's range; a float
// takes the double's value rounded (beyond its range: the infinity or zero it rounds to). For numbers
// read from settings: environment variables, command lines.
std::optional<double> decimalNumber(std::string_view text);
std::optional<float> decimalFloat(std::string_view text);

// An optional sign, then ASCII digits only, within 64 bits ("+7", "-0", "9223372036854775807");
// none for anything else (spaces, fractions, exponents, an empty text, overflow). For numbers
// read from files: JSON keys, metadata values.
std::optional<int64_t> decimalInteger(std::string_view text);

}  // namespace vocalith
