/*
 * Keeps fields in one flat list that each lookup scans in full, comparing names without regard to
 * letter case.
 */
#include "platform/net/HTTPHeaderFields.hpp"

#include <algorithm>
#include <cctype>

namespace platform::net {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The new field goes to the end of the list, not to the place of the one it replaces.
void HTTPHeaderFields::set(std::string_view name, std::string value) {
    remove(name);
    fields_.emplace_back(std::string(name), std::move(value));
}

void HTTPHeaderFields::add(std::string name, std::string value) {
    fields_.emplace_back(std::move(name), std::move(value));
}

void HTTPHeaderFields::remove(std::string_view name) {
    std::erase_if(fields_, [&](const Field& f) { return equalsIgnoringCase(f.first, name); });
}

// nullopt means no such field, while a field with an empty value gives an empty string. Values "a"
// and "b" give "a, b".
std::optional<std::string> HTTPHeaderFields::value(std::string_view name) const {
    std::optional<std::string> out;
    for (const auto& [key, val] : fields_) {
        if (!equalsIgnoringCase(key, name)) continue;
        if (out)
            *out += ", " + val;
        else
            out = val;
    }
    return out;
}

}  // namespace platform::net
