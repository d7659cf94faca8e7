#pragma once
// Floating-point numbers as text in logs and JSON: the shortest form that reads back to the same
// value, and always with a fraction or an exponent ("48000.0", "0.25", "1e-05", not "48000").
#include <string>

namespace vocalith {

std::string formatDouble(double value);
std::string formatFloat(float value);

}  // namespace vocalith
