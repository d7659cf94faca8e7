#pragma once
// Header fields of a request or response, in arrival order; names compare without regard to case.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::net {

class HTTPHeaderFields {
public:
    using Field = std::pair<std::string, std::string>;

    // Replaces every field of that name.
    void set(std::string_view name, std::string value);
    void add(std::string name, std::string value);
    void remove(std::string_view name);
    // Repeated fields are joined with ", ", as the platform reports them.
    std::optional<std::string> value(std::string_view name) const;
    const std::vector<Field>& fields() const { return fields_; }
    bool empty() const { return fields_.empty(); }

private:
    std::vector<Field> fields_;
};

bool equalsIgnoringCase(std::string_view a, std::string_view b);

}  // namespace platform::net
