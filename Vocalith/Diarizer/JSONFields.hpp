/*
 * Checks the JSON type of a value before converting it, because the library's own get would
 * quietly turn 3.7 into the integer 3 or true into a number. Callers fetch a value with field and
 * pass it to the reader for its type; the key given to a reader serves only the error message. The
 * readers are templates so that the plain and the ordered JSON types share one set of rules. The
 * writers produce the forms that the matching readers accept.
 */
#pragma once
// Strict readers and writers of the diarizer's JSON records (used by their .cpp files only): every
// key required, numbers only where numbers belong, nothing narrowed out of range. Failures raise
// nlohmann::json::exception.
#include "Vocalith/Shared/DecimalText.hpp"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace vocalith::jsonfields {

// The result refers into the given object and must not outlive it. A missing key raises the
// library's own out_of_range from at().
template <class Json>
const Json& field(const Json& json, const char* key) {
    if (!json.is_object()) throw nlohmann::json::type_error::create(302, "expected an object", nullptr);
    return json.at(key);
}

// Integers are accepted as well, so 3 reads as 3.0; null, booleans and quoted numbers are not.
template <class Json>
double readDouble(const Json& value, const char* key) {
    if (!value.is_number()) throw nlohmann::json::type_error::create(302, std::string("not a number: ") + key, nullptr);
    return value.template get<double>();
}

template <class Json>
float readFloat(const Json& value, const char* key) {
    const double number = readDouble(value, key);
    // Tested before the cast, since converting a double beyond the float range is undefined. 1e39
    // is refused, while 0.1 is merely rounded and 1e-50 becomes 0.
    if (std::isfinite(number) && std::fabs(number) > std::numeric_limits<float>::max())
        throw nlohmann::json::out_of_range::create(406, std::string("number does not fit in Float: ") + key, nullptr);
    return static_cast<float>(number);
}

template <class Json>
std::int64_t readInteger(const Json& value, const char* key) {
    // The parser stores non-negative integers as unsigned and negative ones as signed, hence two
    // paths. 9223372036854775808 is refused here instead of wrapping to a negative number; 3.0 is
    // a floating-point value and fails the check below.
    if (value.is_number_unsigned()) {
        if (value.template get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
            throw nlohmann::json::out_of_range::create(406, std::string("integer out of range: ") + key, nullptr);
        return static_cast<std::int64_t>(value.template get<std::uint64_t>());
    }
    if (!value.is_number_integer())
        throw nlohmann::json::type_error::create(302, std::string("not an integer: ") + key, nullptr);
    return value.template get<std::int64_t>();
}

template <class Json>
std::string readString(const Json& value, const char* key) {
    if (!value.is_string()) throw nlohmann::json::type_error::create(302, std::string("not a string: ") + key, nullptr);
    return value.template get<std::string>();
}

template <class Json>
bool readBool(const Json& value, const char* key) {
    if (!value.is_boolean())
        throw nlohmann::json::type_error::create(302, std::string("not a boolean: ") + key, nullptr);
    return value.template get<bool>();
}

template <class Json>
std::vector<float> readFloats(const Json& value, const char* key) {
    if (!value.is_array()) throw nlohmann::json::type_error::create(302, std::string("not an array: ") + key, nullptr);
    std::vector<float> values;
    values.reserve(value.size());
    // One bad element rejects the whole array, with the array's key in the message. An empty array
    // gives an empty vector.
    for (const auto& element : value) values.push_back(readFloat(element, key));
    return values;
}

template <class Json>
std::vector<double> readDoubles(const Json& value, const char* key) {
    if (!value.is_array()) throw nlohmann::json::type_error::create(302, std::string("not an array: ") + key, nullptr);
    std::vector<double> values;
    values.reserve(value.size());
    for (const auto& element : value) values.push_back(readDouble(element, key));
    return values;
}

// Each float as the double of its shortest text, so that it is written as decimalText(float).
inline nlohmann::ordered_json floatsJSON(const std::vector<float>& values) {
    // Starting from an explicit array makes an empty vector come out as [] and not null, which
    // readFloats would refuse.
    auto array = nlohmann::ordered_json::array();
    for (float value : values) array.push_back(jsonNumber(value));
    return array;
}

// Seconds since 1 January 2001, as the platform's dates are stored.
inline constexpr double referenceDateUnixSeconds = 978'307'200.0;

// A moment 10 seconds into 2001 becomes 10, and earlier dates become negative.
inline double dateJSON(std::chrono::system_clock::time_point date) {
    return std::chrono::duration<double>(date.time_since_epoch()).count() - referenceDateUnixSeconds;
}

template <class Json>
std::chrono::system_clock::time_point readDate(const Json& value, const char* key) {
    const double unixSeconds = readDouble(value, key) + referenceDateUnixSeconds;
    // The clock counts in a 64-bit tick; keep well inside it before converting.
    using Ticks = std::chrono::system_clock::duration;
    // Half the range leaves room for rounding: the largest 64-bit tick count is not exact as a
    // double, and a conversion at the very edge could overflow. With nanosecond ticks this allows
    // about 146 years either side of 1970.
    const double limit = std::chrono::duration<double>(Ticks::max()).count() / 2;
    if (!std::isfinite(unixSeconds) || std::fabs(unixSeconds) > limit)
        throw nlohmann::json::out_of_range::create(406, std::string("date out of range: ") + key, nullptr);
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<Ticks>(std::chrono::duration<double>(unixSeconds)));
}

// A UUID in its 36-character text form, returned upper-case.
template <class Json>
std::string readUUID(const Json& value, const char* key) {
    std::string text = readString(value, key);
    // The length is settled first, so a braced form of 38 characters fails without a scan, and the
    // loop stops at the first bad character. Hyphens must split the digits 8-4-4-4-12; version and
    // variant digits are not examined.
    bool valid = text.size() == 36;
    for (std::size_t i = 0; valid && i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23)
            valid = c == '-';
        else if (c >= 'a' && c <= 'f')
            text[i] = static_cast<char>(c - 'a' + 'A');
        else
            valid = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
    }
    if (!valid) throw nlohmann::json::type_error::create(302, std::string("not a UUID: ") + key, nullptr);
    return text;
}

}  // namespace vocalith::jsonfields
