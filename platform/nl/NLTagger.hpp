#pragma once
// The lexical-class tagger of the natural-language framework. Callers ask for the lexical
// class of the word at a position of a text; the answer is one of the tag strings below.
// RuleTagger is the stand-in on this platform; tests inject their own NLTagger.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

inline constexpr std::string_view NLTagSchemeLexicalClass = "LexicalClass";

inline constexpr std::string_view NLTagNoun = "Noun";
inline constexpr std::string_view NLTagVerb = "Verb";
inline constexpr std::string_view NLTagAdjective = "Adjective";
inline constexpr std::string_view NLTagAdverb = "Adverb";
inline constexpr std::string_view NLTagOtherWord = "OtherWord";

enum class NLTokenUnit { word, sentence, paragraph, document };

class NLTagger {
public:
    virtual ~NLTagger() = default;

    // The text to tag (UTF-8); positions are byte offsets into it.
    virtual void setString(std::string text) = 0;
    // The tag of the unit that holds byte `position`, in `scheme`; nothing when no unit of
    // that kind is there (white space, punctuation) or the scheme is not served.
    virtual std::optional<std::string> tagAt(std::size_t position, NLTokenUnit unit, std::string_view scheme) const = 0;
};

// Makes a tagger for the given tag schemes.
using NLTaggerFactory = std::function<std::unique_ptr<NLTagger>(const std::vector<std::string>& tagSchemes)>;

// This platform's tagger: a RuleTagger.
std::unique_ptr<NLTagger> makeNLTagger(const std::vector<std::string>& tagSchemes);

// A small English rule tagger over words (runs of letters, digits and apostrophes), from
// the word before and after: a noun after a determiner, article, possessive, number or
// adjective, or before "of"; a verb after "to", a modal or a subject pronoun; otherwise
// other. Only the lexical-class scheme and word units are served.
class RuleTagger final : public NLTagger {
public:
    void setString(std::string text) override;
    std::optional<std::string> tagAt(std::size_t position, NLTokenUnit unit, std::string_view scheme) const override;

private:
    struct Word {
        std::size_t begin;
        std::size_t end;
        std::string lower;  // ASCII lower case
    };
    std::string text_;
    std::vector<Word> words_;
};

}  // namespace platform
