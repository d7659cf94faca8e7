/*
 * Turns floating-point numbers into text through one template, so float and double each get the
 * digits their own precision needs.
 */
#include "Vocalith/Shared/FloatText.hpp"

#include <charconv>
#include <cmath>

namespace vocalith {

namespace {

template <class T>
std::string shortest(T value) {
    // Handled first: "nan" and "inf" hold neither a point nor an "e" and would get ".0" below.
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char text[64];
    const auto [end, error] = std::to_chars(text, text + sizeof text, value);
    std::string result(text, error == std::errc() ? end : text);
    if (result.find_first_of(".e") == std::string::npos) result += ".0";
    return result;
}

}  // namespace

std::string formatDouble(double value) { return shortest(value); }
std::string formatFloat(float value) { return shortest(value); }

}  // namespace vocalith
