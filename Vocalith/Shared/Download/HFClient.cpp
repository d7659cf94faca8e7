/*
 * Holds the rules shared by requests to the model hub: the common session, the offline switch, who
 * may receive the access token, and how an answer is read. The response checks work from the
 * status, the headers or the first 512 bytes of a body, and report trouble by throwing.
 * checkRateLimitForRetry() builds on checkRateLimit() and retryAfter() to pass the server's
 * requested wait to the retry loop. The helpers above the class methods parse text without
 * depending on the locale's number or date formats.
 */
#include "Vocalith/Shared/Download/HFClient.hpp"

#include "Vocalith/ModelRegistry.hpp"
#include "Vocalith/Shared/Download/DownloadError.hpp"
#include "Vocalith/Shared/Download/RetryPolicy.hpp"
#include "Vocalith/Shared/TextUtils.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <string_view>

namespace vocalith {
namespace {

// One switch for the whole process, atomic because it may be set while other threads are
// downloading.
std::atomic<bool> offline{false};

constexpr std::size_t kSniffBytes = 512;
// Counts code points, not bytes, so a snippet may be longer than 100 bytes.
constexpr std::size_t kSnippetCharacters = 100;

bool isASCIISpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Length of the valid UTF-8 sequence at the start of s, or 0.
std::size_t utf8SequenceLength(std::string_view s) {
    // Reads the first byte at once, so s must not be empty.
    const auto c = static_cast<unsigned char>(s[0]);
    std::size_t length = 0;
    // `minimum` is the smallest code point that needs this length; it exposes overlong encodings
    // in the final check.
    std::uint32_t minimum = 0, value = 0;
    if (c < 0x80) return 1;
    if ((c & 0xE0) == 0xC0) {
        length = 2;
        minimum = 0x80;
        value = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        length = 3;
        minimum = 0x800;
        value = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        length = 4;
        minimum = 0x10000;
        value = c & 0x07;
    } else
        return 0;
    // A sequence cut off by the end of the text counts as invalid.
    if (s.size() < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        const auto d = static_cast<unsigned char>(s[i]);
        if ((d & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: E2 82 AC grows from 0x2 to 0x82 to 0x20AC, the
        // euro sign.
        value = (value << 6) | (d & 0x3F);
    }
    // Refuses overlong forms, surrogates and values past the Unicode range. C0 AF decodes to 0x2F,
    // below the two-byte minimum of 0x80, and so gives 0.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    return length;
}

// White space and line breaks at both ends: ASCII ones, NEL and no-break space.
std::string_view stripWhitespace(std::string_view s) {
    for (;;) {
        // The single-byte and two-byte cases share one loop, so mixed runs are removed in whatever
        // order they come.
        if (!s.empty() && isASCIISpace(static_cast<unsigned char>(s.front())))
            s.remove_prefix(1);
        else if (s.size() >= 2 && s[0] == '\xC2' && (s[1] == '\x85' || s[1] == '\xA0'))
            s.remove_prefix(2);
        else
            break;
    }
    for (;;) {
        if (!s.empty() && isASCIISpace(static_cast<unsigned char>(s.back())))
            s.remove_suffix(1);
        else if (s.size() >= 2 && s[s.size() - 2] == '\xC2' && (s.back() == '\x85' || s.back() == '\xA0'))
            s.remove_suffix(2);
        else
            break;
    }
    return s;
}

// A view into the caller's bytes, not a copy; the body must outlive it.
std::string_view head(std::span<const std::uint8_t> body) {
    return {reinterpret_cast<const char*>(body.data()), std::min(body.size(), kSniffBytes)};
}

bool startsWithMarkup(std::string_view stripped) {
    // 16 bytes are enough, as the longest prefix tested below has 14. The caller strips leading
    // white space first, or a page that begins with a blank line would be missed.
    std::string lower(stripped.substr(0, 16));
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.starts_with("<!doctype html") || lower.starts_with("<html") || lower.starts_with("<?xml");
}

// The first `count` characters (code points) of valid UTF-8 text.
std::string prefixCharacters(std::string_view text, std::size_t count) {
    std::size_t bytes = 0;
    // Needs valid UTF-8: an invalid sequence has length 0 and would add nothing to the prefix. For
    // "éab" and a count of 2 the result is the three bytes of "éa".
    for (std::size_t i = 0; i < count && bytes < text.size(); ++i) bytes += utf8SequenceLength(text.substr(bytes));
    return std::string(text.substr(0, bytes));
}

std::optional<double> parseDecimal(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::string_view digits = text;
    // from_chars does not accept a leading plus sign, so one is taken off here; a second one is
    // refused.
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty() || digits.front() == '+') return std::nullopt;
    double value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The number must fill the whole text: "120" passes, while "120s" and " 120" do not. This also
    // lets retryAfter() go on to try a date. On an out-of-range value the end pointer still marks
    // the end of the number, so the test holds there too.
    if (end != digits.data() + digits.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // Too large is infinite, too small is zero, as the platform's parser answers.
        const bool tiny = digits.find("e-") != std::string_view::npos || digits.find("E-") != std::string_view::npos;
        const double magnitude = tiny ? 0.0 : HUGE_VAL;
        return digits.front() == '-' ? -magnitude : magnitude;
    }
    if (ec != std::errc()) return std::nullopt;
    return value;
}

// "EEE, dd MMM yyyy HH:mm:ss zzz" in the POSIX locale, zone GMT (or UTC).
std::optional<std::time_t> parseHTTPDate(std::string_view text) {
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The length test comes first because the fixed offsets below read up to position 26 without
    // further bounds checks.
    if (text.size() < 29 || text[3] != ',' || text[4] != ' ') return std::nullopt;
    if (std::none_of(std::begin(days), std::end(days), [&](const char* d) { return text.substr(0, 3) == d; }))
        return std::nullopt;
    // Accepts digits only, so a sign or a padding space makes the field invalid: a day must be
    // "01", not " 1".
    auto number = [&](std::size_t at, std::size_t width) -> std::optional<int> {
        int v = 0;
        for (std::size_t i = at; i < at + width; ++i) {
            if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
            v = v * 10 + (text[i] - '0');
        }
        return v;
    };
    // "Wed, 21 Oct 2015 07:28:00 GMT"
    const auto day = number(5, 2), year = number(12, 4), hour = number(17, 2), minute = number(20, 2),
               second = number(23, 2);
    if (!day || !year || !hour || !minute || !second || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' ||
        text[19] != ':' || text[22] != ':' || text[25] != ' ')
        return std::nullopt;
    const auto month =
        std::find_if(std::begin(months), std::end(months), [&](const char* m) { return text.substr(8, 3) == m; });
    if (month == std::end(months)) return std::nullopt;
    // Takes everything to the end, so text after the zone is refused as well.
    const std::string_view zone = text.substr(26);
    if (zone != "GMT" && zone != "UTC") return std::nullopt;
    // Second 60 admits a leap second, which timegm carries over: 23:59:60 becomes 00:00:00 of the
    // next day.
    if (*day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
    std::tm tm{};
    // tm counts years from 1900 and months from 0, so October 2015 is stored as 115 and 9.
    tm.tm_year = *year - 1900;
    tm.tm_mon = static_cast<int>(month - std::begin(months));
    tm.tm_mday = *day;
    tm.tm_hour = *hour;
    tm.tm_min = *minute;
    tm.tm_sec = *second;
    // timegm reads the fields as UTC; mktime would shift the result by the machine's time zone.
    return timegm(&tm);
}

}  // namespace

const platform::net::URLSession& HFClient::session() {
    // Built on the first call and kept, so the proxy settings are read once and later changes to
    // them do not reach this session.
    static const platform::net::URLSession shared(
        platform::net::URLSessionConfiguration{ModelRegistry::configureProxySettings()});
    return shared;
}

bool HFClient::offlineMode() { return offline.load(); }
void HFClient::setOfflineMode(bool value) { offline.store(value); }

std::optional<std::string> HFClient::huggingFaceToken() {
    // The first variable that is set wins, in this order. The environment is read on each call,
    // and the value is copied out of it.
    for (const char* name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN"})
        if (const char* value = std::getenv(name)) return std::string(value);
    return std::nullopt;
}

std::optional<std::string> HFClient::authorizationValue(const platform::net::URL& url) {
    const auto token = huggingFaceToken();
    if (!token) return std::nullopt;
    const auto base = platform::net::URL::parse(ModelRegistry::baseURL());
    // The token goes only to the origin of the configured registry, so a URL pointing at another
    // host gets no credentials. The empty test matters because two URLs without an origin would
    // otherwise compare as equal.
    if (!base || base->origin().empty() || base->origin() != url.origin()) return std::nullopt;
    return "Bearer " + *token;
}

// `context` is a function so that its text is built only when there is an error to describe.
void HFClient::checkRateLimit(const platform::net::HTTPResponse& response,
                              const std::function<std::string()>& context) {
    const int status = response.statusCode;
    if (status != 429 && status != 503) return;
    throw DownloadError::rateLimited(status,
                                     "Rate limited while " + context() + " (HTTP " + std::to_string(status) + ")");
}

void HFClient::checkRateLimitForRetry(const platform::net::HTTPResponse& response,
                                      const std::function<std::string()>& context) {
    try {
        checkRateLimit(response, context);
    } catch (const DownloadError&) {
        // Without a usable Retry-After the original error goes on unchanged. With one, that same
        // error is wrapped together with the wait; it is taken through current_exception(), so
        // this must stay inside the handler.
        const auto wait = retryAfter(response);
        if (!wait) throw;
        throw RetryPolicy::RetryAfterHint(std::current_exception(), *wait);
    }
}

std::optional<double> HFClient::retryAfter(const platform::net::HTTPResponse& response) {
    const auto header = response.value("Retry-After");
    if (!header) return std::nullopt;
    // The header may hold seconds or an HTTP date. "120" gives 120, while a negative number or NaN
    // gives 0, so the result is not negative.
    if (const auto seconds = parseDecimal(*header)) return std::isnan(*seconds) || *seconds < 0 ? 0.0 : *seconds;
    if (const auto date = parseHTTPDate(*header)) {
        const auto now = std::chrono::system_clock::now();
        const double wait = std::chrono::duration<double>(std::chrono::system_clock::from_time_t(*date) - now).count();
        // A date already past means no wait.
        return std::max(wait, 0.0);
    }
    return std::nullopt;
}

bool HFClient::looksLikeHTML(std::span<const std::uint8_t> body) {
    // Markup is recognised by ASCII prefixes, so undecodable bytes need no replacement here.
    return startsWithMarkup(stripWhitespace(head(body)));
}

void HFClient::validateJSONResponse(std::span<const std::uint8_t> body, const std::string& path) {
    const std::string_view text = head(body);
    if (isValidUTF8(text)) {
        const std::string_view stripped = stripWhitespace(text);
        // No JSON document begins with '<', so this catches any kind of markup, beyond the few
        // prefixes that looksLikeHTML() knows.
        if (stripped.starts_with("<") || looksLikeHTML(body))
            throw DownloadError::htmlErrorResponse(path, prefixCharacters(stripped, kSnippetCharacters));
        return;
    }
    // prefixCharacters() needs valid UTF-8, so a head that failed the test above is reported with
    // an empty snippet.
    if (looksLikeHTML(body)) throw DownloadError::htmlErrorResponse(path, "");
}

// Walks the entries of a Link header until one has the relation "next". For `<A>; rel="prev", <B>;
// rel="next"` the first round reads A, finds "prev" and moves past the comma; the second returns
// B. A missing or malformed header gives no URL, as does one without "next".
std::optional<platform::net::URL> HFClient::nextPageURL(const platform::net::HTTPResponse& response) {
    const auto header = response.value("Link");
    if (!header || header->empty()) return std::nullopt;
    std::string_view rest = *header;
    while (!rest.empty()) {
        const auto open = rest.find('<');
        if (open == std::string_view::npos) return std::nullopt;
        const auto close = rest.find('>', open + 1);
        if (close == std::string_view::npos) return std::nullopt;
        const std::string_view target = rest.substr(open + 1, close - open - 1);
        rest.remove_prefix(close + 1);
        // Searched for after the closing '>', so a comma inside the URL does not split the entry.
        const auto comma = rest.find(',');
        std::string parameters(rest.substr(0, comma));
        // Only this copy of the parameters is lowercased; the target keeps its case, which matters
        // in paths and queries.
        for (char& c : parameters) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (const auto rel = parameters.find("rel="); rel != std::string::npos) {
            std::string_view value(parameters);
            value.remove_prefix(rel + 4);
            value = value.substr(0, value.find(';'));
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
            while (!value.empty() && value.front() == '"') value.remove_prefix(1);
            while (!value.empty() && value.back() == '"') value.remove_suffix(1);
            // One rel value may list several relations separated by spaces, so each word is
            // compared in full: "last next" matches, "nextish" does not.
            while (!value.empty()) {
                const auto space = value.find(' ');
                if (value.substr(0, space) == "next") return platform::net::URL::parse(target);
                if (space == std::string_view::npos) break;
                value.remove_prefix(space + 1);
            }
        }
        if (comma == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(comma + 1);
    }
    return std::nullopt;
}

}  // namespace vocalith
