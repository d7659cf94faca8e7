#pragma once
// URL text parsed into its parts, as the platform's URL type does: a URI reference (absolute or
// relative) whose characters are all allowed in URLs. Nothing is escaped on the caller's behalf.
#include <optional>
#include <string>
#include <string_view>

namespace platform::net {

class URL {
public:
    // nullopt when the text is not a URI reference: a character outside the URL character set,
    // a "%" not followed by two hexadecimal digits, a malformed scheme, host or port.
    static std::optional<URL> parse(std::string_view text);

    const std::string& absoluteString() const { return text_; }
    // Lower-cased; empty for a relative reference.
    const std::string& scheme() const { return scheme_; }
    bool hasAuthority() const { return hasAuthority_; }
    // As written, IPv6 literals without their brackets; empty when there is none.
    const std::string& host() const { return host_; }
    std::optional<int> port() const { return port_; }
    // Percent escapes decoded.
    std::string path() const;
    const std::string& encodedPath() const { return path_; }
    const std::optional<std::string>& query() const { return query_; }
    // scheme://host[:port] with scheme and host lower-cased and the scheme's default port dropped;
    // empty for a URL without scheme or host. Two URLs share an origin when these texts are equal.
    std::string origin() const;

    friend bool operator==(const URL& a, const URL& b) { return a.text_ == b.text_; }

private:
    std::string text_;
    std::string scheme_;
    bool hasAuthority_ = false;
    std::string host_;
    std::optional<int> port_;
    std::string path_;
    std::optional<std::string> query_;
};

}  // namespace platform::net
