#include "sidecar/native/text_processing/src/tn/en/electronic.hpp"

#include "sidecar/native/text_processing/src/tn/en/cardinal.hpp"
#include "sidecar/native/text_processing/src/unicode.hpp"

#include <algorithm>
#include <unordered_set>
#include <vector>

namespace textnorm::tn::en::electronic {
namespace {

using WordSet = std::unordered_set<std::string_view>;

// Like the other sets, built on the first call from string literals, which live for the whole run,
// so the stored views cannot dangle. The entries are lower case, so a word must be lowered before
// the lookup.
const WordSet& PROTOCOL_UPPER() {
    static const WordSet set{"http", "https", "www", "ftp"};
    return set;
}

const WordSet& GTLD() {
    static const WordSet set{"com", "org", "net", "edu", "gov", "mil", "int", "info", "biz", "io"};
    return set;
}

const WordSet& CCTLD() {
    static const WordSet set{"de", "fr", "it", "sm", "uk", "us", "ca", "au", "jp", "cn", "ru", "es",
                             "nl", "se", "no", "fi", "dk", "pl", "br", "in", "mx", "kr", "ch", "at",
                             "be", "pt", "gr", "ie", "cz", "hu", "ro", "tr", "za", "nz", "sg", "hk"};
    return set;
}

const WordSet& BRAND() {
    static const WordSet set{"nvidia", "cuda", "dgx", "rtx", "basepod"};
    return set;
}

const WordSet& EXT_UPPER() {
    static const WordSet set{"html", "htm", "xml", "css", "json", "php", "asp", "sql"};
    return set;
}

const WordSet& WORDS() {
    static const WordSet set{"drive", "sim", "early",      "access",   "program", "rtx", "developer", "basepod",
                             "cuda",  "cv",  "enterprise", "services", "nvidia",  "dgx", "pro",       "help"};
    return set;
}

constexpr std::string_view kDigitWords[] = {"zero", "one", "two",   "three", "four",
                                            "five", "six", "seven", "eight", "nine"};

std::string_view symbolWord(char c) {
    switch (c) {
        case '&': return "ampersand";
        case '+': return "plus";
        case '-': return "dash";
        case '_': return "underscore";
        case '~': return "tilde";
        default: return {};
    }
}

// A piece that renders to nothing (only dropped characters) would leave a double space.
std::string joinWords(const std::vector<std::string>& words, std::string_view separator) {
    std::string out;
    for (const std::string& word : words) {
        if (word.empty()) continue;
        if (!out.empty()) out += separator;
        out += word;
    }
    return out;
}

// Labels joined by "dot"; a label that renders to nothing still keeps its separators.
std::string joinLabels(const std::vector<std::string>& labels) {
    std::vector<std::string> words;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        if (i > 0) words.emplace_back("dot");
        words.push_back(labels[i]);
    }
    return joinWords(words, " ");
}

std::optional<std::string> parseSlashWords(std::string_view s) {
    // A dot or '@' leaves the text to the address readers that parse tries next. "and/or" ends up
    // with no reading at all.
    if (s.find('/') == std::string_view::npos || s.find('.') != std::string_view::npos ||
        s.find('@') != std::string_view::npos || equals_ascii_ci(s, "and/or")) {
        return std::nullopt;
    }
    const std::vector<std::string_view> pieces = split_all(s, "/");
    if (pieces.size() < 2) return std::nullopt;
    std::string out;
    for (const std::string_view piece : pieces) {
        if (!is_ascii_word(piece)) return std::nullopt;
        if (!out.empty()) out += " slash ";
        out += ascii_lower(piece);
    }
    return out;
}

std::optional<std::string> parseIpv4(std::string_view s) {
    const std::vector<std::string_view> pieces = split_all(s, ".");
    if (pieces.size() != 4) return std::nullopt;
    for (const std::string_view piece : pieces) {
        // A piece has one to three digits and is spelled rather than read as a number, so 192 is
        // "one nine two".
        if (piece.size() > 3 || !is_ascii_digits(piece)) return std::nullopt;
    }
    std::string out;
    for (const std::string_view piece : pieces) {
        if (!out.empty()) out += " dot ";
        out += spell_digits(piece);
    }
    return out;
}

// Greedy longest-prefix split into WORDS entries; nothing unless it uses up the word in two or
// more pieces.
std::optional<std::vector<std::string_view>> compoundSplit(std::string_view w) {
    // No entry is longer than this, so longer prefixes need no lookup.
    static const std::size_t kLongest = [] {
        std::size_t longest = 0;
        for (const std::string_view word : WORDS()) longest = std::max(longest, word.size());
        return longest;
    }();
    std::vector<std::string_view> pieces;
    while (!w.empty()) {
        std::size_t taken = 0;
        // Longest first, so "program" wins over "pro". Stopping at 2, the length of the shortest
        // entry, also keeps the unsigned counter from wrapping below zero.
        for (std::size_t len = std::min(w.size(), kLongest); len >= 2; --len) {
            if (WORDS().contains(w.substr(0, len))) {
                taken = len;
                break;
            }
        }
        // A taken prefix is never given back: one rest that matches no entry drops the whole
        // split, and case_word goes on with the undivided word.
        if (taken == 0) return std::nullopt;
        pieces.push_back(w.substr(0, taken));
        w.remove_prefix(taken);
    }
    if (pieces.size() < 2) return std::nullopt;
    return pieces;
}

}  // namespace

std::string case_word(std::string_view word, bool spell, bool last) {
    const std::string w = ascii_lower(word);
    if (spell && !last) {
        // The pieces are views into w and are valid only while it lives. "nvidiadrive" becomes
        // "NVIDIA drive", as only the brand piece is capitalised.
        if (const auto pieces = compoundSplit(w)) {
            std::string out;
            for (const std::string_view piece : *pieces) {
                if (!out.empty()) out += ' ';
                out += BRAND().contains(piece) ? ascii_upper(piece) : std::string(piece);
            }
            return out;
        }
    }
    if (w == "jpg") return "jpeg";
    // From here the first matching rule decides, so order matters: "www" is capitalised whatever
    // the flags say, while a brand needs spell.
    if (PROTOCOL_UPPER().contains(w)) return ascii_upper(w);
    if (spell && BRAND().contains(w)) return ascii_upper(w);
    // A country code is capitalised in spell mode or as the final label, so a closing "de" becomes
    // "DE". Elsewhere words such as "it" and "no" stay lower case.
    if (CCTLD().contains(w)) return spell || last ? ascii_upper(w) : w;
    if (!last) return w;
    // Endings such as "com" stay lower case even in spell mode, where any other final label is
    // capitalised.
    if (GTLD().contains(w)) return w;
    return spell ? ascii_upper(w) : w;
}

std::string render_label(std::string_view label, bool spell, bool last) {
    if (label.empty()) return {};
    if (is_ascii_word(label)) return case_word(label, spell, last);
    std::vector<std::string> words;
    for (std::size_t pos = 0; pos < label.size();) {
        const char c = label[pos];
        if (is_ascii_letter(c)) {
            std::size_t end = pos;
            while (end < label.size() && is_ascii_letter(label[end])) ++end;
            // A letter run inside a mixed label is never treated as a final label, even when the
            // label itself is the last one.
            words.push_back(case_word(label.substr(pos, end - pos), spell, false));
            pos = end;
            continue;
        }
        // A digit or known symbol gives one word and any other character is dropped, so "v2-a"
        // becomes "v two dash a".
        if (is_ascii_digit(c)) {
            words.emplace_back(kDigitWords[c - '0']);
        } else if (const std::string_view spoken = symbolWord(c); !spoken.empty()) {
            words.emplace_back(spoken);
        }
        ++pos;
    }
    return joinWords(words, " ");
}

// Cuts the text at '.', '/' and ':' and says each separator, so the "://" after a scheme name
// becomes "colon slash slash". Empty pieces between separators add nothing, and the piece after
// the last separator is added once the loop has ended.
std::string render_remainder(std::string_view text, bool spell) {
    std::vector<std::string> words;
    std::size_t start = 0;
    const auto endPiece = [&](std::size_t end) {
        if (end > start) words.push_back(render_label(text.substr(start, end - start), spell, false));
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c != '.' && c != '/' && c != ':') continue;
        endPiece(i);
        words.emplace_back(c == '.' ? "dot" : c == '/' ? "slash" : "colon");
        start = i + 1;
    }
    endPiece(text.size());
    // Only a last piece that directly follows a dot can be a file extension: "index.html" ends in
    // "dot HTML". It is lowered again for the lookup because case_word may already have
    // capitalised it.
    if (words.size() >= 2 && words[words.size() - 2] == "dot") {
        const std::string extension = ascii_lower(words.back());
        if (EXT_UPPER().contains(extension)) words.back() = ascii_upper(extension);
    }
    return joinWords(words, " ");
}

std::string render_domain_path(std::string_view text, bool spell) {
    const std::size_t slash = text.find('/');
    // Without a slash, find returns npos and substr takes the whole text as the host.
    const std::string_view host = text.substr(0, slash);
    const std::vector<std::string_view> labels = split_all(host, ".");
    std::vector<std::string> words;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        // Only the final host label gets the last flag; pieces of the path go through
        // render_remainder, which does not set it.
        words.push_back(render_label(labels[i], spell, i + 1 == labels.size()));
    }
    std::string out = joinLabels(words);
    if (slash == std::string_view::npos) return out;
    out += " slash ";
    out += render_remainder(text.substr(slash + 1), spell);
    return out;
}

bool is_bare_domain(std::string_view text) {
    const std::vector<std::string_view> labels = split_all(text.substr(0, text.find('/')), ".");
    if (labels.size() < 2) return false;
    for (const std::string_view label : labels) {
        if (label.empty()) return false;
    }
    const std::string_view top = labels.back();
    if (top.size() < 2 || top.size() > 4 || !is_ascii_word(top)) return false;
    // A letter is also required before the last label, so a number with letters after the point,
    // such as "3.pm", is not taken for a domain.
    for (std::size_t i = 0; i + 1 < labels.size(); ++i) {
        for (const char c : labels[i]) {
            if (is_ascii_letter(c)) return true;
        }
    }
    return false;
}

std::optional<std::string> parse_email(std::string_view text) {
    const std::size_t at = text.find('@');
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view user = text.substr(0, at);
    const std::string_view host = text.substr(at + 1);
    if (user.empty() || host.empty() || host.find('@') != std::string_view::npos) return std::nullopt;
    std::vector<std::string> words;
    // Labels of the user part are never final, so a closing country code there depends on spell
    // alone. The host is rendered with the same spell setting.
    for (const std::string_view piece : split_all(user, ".")) words.push_back(render_label(piece, true, false));
    return joinLabels(words) + " at " + render_domain_path(host, true);
}

std::optional<std::string> parse(std::string_view text) {
    const std::string_view s = trim(text);
    if (s.empty()) return std::nullopt;
    const char first = s.front();
    const char final = s.back();
    if (!is_ascii_letter(first) && !is_ascii_digit(first)) return std::nullopt;
    if (!is_ascii_letter(final) && !is_ascii_digit(final) && final != '/') return std::nullopt;
    if (auto words = parseSlashWords(s)) return words;
    if (split_white_space(s).size() != 1) return std::nullopt;
    if (auto address = parseIpv4(s)) return address;
    // An '@' settles the matter: what parse_email refuses is not tried as a web address.
    if (s.find('@') != std::string_view::npos) return parse_email(s);
    const std::string lower = ascii_lower(s);
    struct Scheme {
        std::string_view name;
        std::string_view spoken;
    };
    static constexpr Scheme kSchemes[] = {{"https", "HTTPS"}, {"http", "HTTP"}, {"ftp", "FTP"}, {"file", "file"}};
    for (const Scheme& scheme : kSchemes) {
        // The ':' must follow the name at once, so "https:" cannot match "http" and the order of
        // the table does not matter.
        if (lower.size() > scheme.name.size() && lower.starts_with(scheme.name) && lower[scheme.name.size()] == ':') {
            // The cut leaves the ':' in place so that it is spoken. The length measured on lower
            // also fits s because ascii_lower changes no lengths.
            return std::string(scheme.spoken) + " " + render_remainder(s.substr(scheme.name.size()), true);
        }
    }
    if (lower.starts_with("www.")) return render_remainder(s, true);
    if (is_bare_domain(s)) return render_domain_path(s, false);
    return std::nullopt;
}

}  // namespace textnorm::tn::en::electronic
