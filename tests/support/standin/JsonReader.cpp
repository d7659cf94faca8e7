/*
 * Checks one JSON value at a time and hands it back as a reference or a C++ value. A missing
 * member or a wrong type goes to fail, which throws, so a getter returns only after its check has
 * passed and callers need no error path.
 */
#include "tests/support/standin/JsonReader.hpp"

#include "platform/coreml/MLModelError.hpp"

namespace coreml::standin {

using nlohmann::json;

void JsonReader::fail(const std::string& detail) const {
    throw MLModelError(MLModelError::Kind::generic, context_ + ": " + detail);
}

// The reference points into the caller's document and must not outlive it.
const json& JsonReader::member(const json& object, const std::string& key) const {
    if (!object.is_object() || !object.contains(key)) fail("missing \"" + key + "\"");
    return object.at(key);
}

const json& JsonReader::objectMember(const json& object, const std::string& key) const {
    if (!object.is_object() || !object.contains(key) || !object.at(key).is_object())
        fail("\"" + key + "\" must be an object");
    return object.at(key);
}

std::string JsonReader::text(const json& value, const std::string& what) const {
    if (!value.is_string()) fail(what + " must be a string");
    return value.get<std::string>();
}

int64_t JsonReader::integer(const json& value, const std::string& what) const {
    // The library keeps a non-negative literal as unsigned, so 9223372036854775808 counts as an
    // integer and would wrap in get<int64_t>; 3.0 is a float and is refused.
    if (!value.is_number_integer() ||
        (value.is_number_unsigned() && value.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)))
        fail(what + " must be an integer of at most 64 bits");
    return value.get<int64_t>();
}

double JsonReader::number(const json& value, const std::string& what) const {
    if (!value.is_number()) fail(what + " must be a number");
    return value.get<double>();
}

bool JsonReader::flag(const json& value, const std::string& what) const {
    if (!value.is_boolean()) fail(what + " must be true or false");
    return value.get<bool>();
}

}  // namespace coreml::standin
