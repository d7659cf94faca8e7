/*
 * Splits a URI reference by cutting parts off a shrinking view of the text: scheme, fragment,
 * query, authority, and what is left is the path. The order of the cuts matters, since each step
 * relies on the earlier delimiters being gone. A character check over the whole text comes first,
 * and path() later decodes escapes on the strength of it. origin() builds its text from the stored
 * scheme, host and port.
 */
#include "platform/net/URL.hpp"

#include <cctype>

namespace platform::net {
namespace {

bool isUnreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelim(unsigned char c) {
    return c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' || c == '+' || c == ',' ||
           c == ';' || c == '=';
}
bool isHex(unsigned char c) { return std::isxdigit(c) != 0; }

// Every character is unreserved, a delimiter of the generic syntax, or part of a valid escape.
bool onlyURLCharacters(std::string_view s) {
    for (size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '%') {
            // Both digits must lie inside the text: "%4" fails since 0 + 2 >= 2, while "%41"
            // passes.
            if (i + 2 >= s.size() || !isHex(static_cast<unsigned char>(s[i + 1])) ||
                !isHex(static_cast<unsigned char>(s[i + 2])))
                return false;
            i += 2;
            continue;
        }
        if (isUnreserved(c) || isSubDelim(c)) continue;
        if (c == ':' || c == '/' || c == '?' || c == '#' || c == '[' || c == ']' || c == '@') continue;
        return false;
    }
    return true;
}

bool validScheme(std::string_view s) {
    if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Expects a hexadecimal digit, which the check in parse() guarantees for escapes; 'F' gives 'f' -
// 'a' + 10 = 15.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    return std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
}

}  // namespace

std::optional<URL> URL::parse(std::string_view text) {
    if (!onlyURLCharacters(text)) return std::nullopt;
    URL url;
    url.text_ = std::string(text);
    std::string_view rest = text;

    // scheme ":" — only when the colon comes before any "/", "?" or "#".
    if (const auto colon = rest.find(':'); colon != std::string_view::npos && colon < rest.find_first_of("/?#")) {
        // A relative reference such as "a/b:c" does not get here, as its colon follows a slash.
        // ":x" does, and fails on the empty scheme.
        if (!validScheme(rest.substr(0, colon))) return std::nullopt;
        url.scheme_ = lower(rest.substr(0, colon));
        rest.remove_prefix(colon + 1);
    }
    // The fragment goes before the query is looked for, because a "?" behind "#" belongs to the
    // fragment: "/a#b?c" has no query. The fragment survives only in text_.
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    // "/a?" stores an empty query, whereas "/a" leaves query_ unset.
    if (const auto question = rest.find('?'); question != std::string_view::npos) {
        url.query_ = std::string(rest.substr(question + 1));
        rest = rest.substr(0, question);
    }
    if (rest.substr(0, 2) == "//") {
        url.hasAuthority_ = true;
        rest.remove_prefix(2);
        // Query and fragment are already cut off, so a slash or the end of the view is all that
        // can end the authority.
        const auto slash = rest.find('/');
        std::string_view authority = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
        // User information is dropped from the host and stays only in text_.
        if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
        std::string_view hostPart = authority;
        std::string_view portPart;
        bool hasPort = false;
        // An IPv6 literal contains colons itself, so the port is looked for only behind the "]":
        // "[::1]:80" gives host "::1" and port 80.
        if (!authority.empty() && authority.front() == '[') {
            const auto close = authority.find(']');
            if (close == std::string_view::npos) return std::nullopt;
            hostPart = authority.substr(1, close - 1);
            const std::string_view after = authority.substr(close + 1);
            if (!after.empty()) {
                if (after.front() != ':') return std::nullopt;
                hasPort = true;
                portPart = after.substr(1);
            }
            for (char c : hostPart)
                if (!isHex(static_cast<unsigned char>(c)) && c != ':' && c != '.') return std::nullopt;
        } else {
            if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
                hostPart = authority.substr(0, colon);
                portPart = authority.substr(colon + 1);
                hasPort = true;
            }
            if (hostPart.find_first_of("[]:") != std::string_view::npos) return std::nullopt;
        }
        if (hasPort && !portPart.empty()) {
            // Five digits keep the sum at 99999 or less, so the int cannot overflow before the
            // range check. Leading zeros count too: "000080" is refused.
            if (portPart.size() > 5) return std::nullopt;
            int port = 0;
            for (char c : portPart) {
                if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
                port = port * 10 + (c - '0');
            }
            if (port > 65535) return std::nullopt;
            url.port_ = port;
        }
        url.host_ = std::string(hostPart);
    }
    // The character check lets brackets through for the sake of IPv6 hosts; here they are refused
    // in the path.
    if (rest.find_first_of("[]") != std::string_view::npos) return std::nullopt;
    url.path_ = std::string(rest);
    return url;
}

std::string URL::path() const {
    std::string out;
    out.reserve(path_.size());
    for (size_t i = 0; i < path_.size(); ++i) {
        if (path_[i] == '%' && i + 2 < path_.size()) {
            // "%2F" turns into "/", so separators can no longer be told from escaped slashes in
            // the result; use encodedPath() to split segments.
            out.push_back(static_cast<char>(hexValue(path_[i + 1]) * 16 + hexValue(path_[i + 2])));
            i += 2;
        } else {
            out.push_back(path_[i]);
        }
    }
    return out;
}

std::string URL::origin() const {
    if (scheme_.empty() || host_.empty()) return {};
    std::string out = scheme_ + "://" + lower(host_);
    const int defaultPort = scheme_ == "https" ? 443 : scheme_ == "http" ? 80 : -1;
    if (port_ && *port_ != defaultPort) out.append(":").append(std::to_string(*port_));
    return out;
}

}  // namespace platform::net
