#pragma once
// The electronic class of text normalisation: e-mail and web addresses, domains, IPv4 addresses
// and words joined by slashes. A piece in lower case is read as a word, one in capitals is spelled
// ("NVIDIA dot com", "example dot co dot UK").
//
// `spell` is set where the text follows a scheme or "www." or belongs to an e-mail address;
// `last` only for the final label of a host read by render_domain_path.
#include <optional>
#include <string>
#include <string_view>

namespace textnorm::tn::en::electronic {

// The spoken address, or nothing when the text is not of this class.
std::optional<std::string> parse(std::string_view text);

// An address with one "@" ("john.smith@nvidia.com" -> "john dot smith at NVIDIA dot com").
std::optional<std::string> parse_email(std::string_view text);

// At least two labels before any "/", none empty, the last two to four letters and another one
// holding a letter ("3m.com" holds, "1.2.3.com" does not).
bool is_bare_domain(std::string_view text);

// Host labels joined by "dot", then "slash" and the path when there is one.
std::string render_domain_path(std::string_view text, bool spell);

// Any text after a scheme, or a path: ".", "/" and ":" are spoken, and a final extension after
// "dot" is spelled when it is a markup or script one ("dot HTML").
std::string render_remainder(std::string_view text, bool spell);

// One piece between separators: letter runs through case_word, digits and a few symbols as words,
// other characters dropped ("cuda-toolkit" -> "cuda dash toolkit").
std::string render_label(std::string_view label, bool spell, bool last);

// One run of letters, in lower case (a word) or capitals (spelled); run-together known words are
// split when spelling inside a host ("nvidiadeveloper" -> "NVIDIA developer").
std::string case_word(std::string_view word, bool spell, bool last);

}  // namespace textnorm::tn::en::electronic
