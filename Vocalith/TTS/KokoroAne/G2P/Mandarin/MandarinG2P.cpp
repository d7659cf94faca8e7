/*
 * Turns text into bopomofo in two passes joined by a list of segments. The segmenter cuts the
 * normalised characters into segments and records, for each single character with several
 * readings, where its segment sits in the list and where the character sits in the text. Between
 * the passes the classifier's choices may overwrite those segments in place; since targets hold
 * indexes, nothing may be inserted or removed there. The assembler then takes the segments in
 * order, holding syllables back until punctuation, a literal or the end forces them out. A
 * classifier exception costs only the better readings, whereas empty input or empty output throws.
 */
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinG2P.hpp"

#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinNumberNormalizer.hpp"
#include "Vocalith/TTS/KokoroAne/G2P/Mandarin/MandarinToneSandhi.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneError.hpp"
#include "Vocalith/TTS/Shared/FrontendTextLimit.hpp"
#include "platform/unicode/UnicodeText.hpp"

#include <algorithm>
#include <unordered_map>

namespace vocalith {
namespace {

const AppLogger& mandarinLogger() {
    static const AppLogger logger("MandarinG2P");
    return logger;
}

using Syllable = MandarinPinyinNormalizer::Syllable;

// The readings stay raw dictionary strings until the assembler normalises them. The word is kept
// beside them because the erhua test needs the characters, not just the sounds.
struct PinyinSegment {
    std::vector<std::string> readings;
    std::string word;
};
// Syllables from the user's lexicon, already parsed. They carry no characters, so the assembler
// drops its character context when it meets them.
struct SyllablesSegment {
    std::vector<Syllable> syllables;
};
struct PunctuationSegment {
    std::string text;
};
struct LiteralSegment {
    std::string text;
};
// Takes the place of a one-character PinyinSegment once the classifier has chosen its reading.
struct DisambiguatedSegment {
    Syllable syllable;
    std::string hanzi;
};
using Segment = std::variant<PinyinSegment, SyllablesSegment, PunctuationSegment, LiteralSegment, DisambiguatedSegment>;

// charPos counts from the start of the whole normalised text, not of the run, because the
// classifier reads the full sentence.
struct PolyphoneTarget {
    std::size_t segmentIdx;
    int charPos;
};

// There is no bounds check: from + count must not exceed the size of chars.
std::string joinedChars(const std::vector<std::string>& chars, std::size_t from, std::size_t count) {
    std::string out;
    for (std::size_t i = from; i < from + count; ++i) out += chars[i];
    return out;
}

// An empty string gives 0, which run() treats like an ASCII character.
char32_t firstScalar(const std::string& character) {
    const auto scalars = platform::unicode::scalars(character);
    return scalars.empty() ? 0 : scalars.front();
}

// The greedy segmentation of one text.
class MandarinSegmenter {
public:
    // Both arguments are held by reference and must outlive the segmenter.
    MandarinSegmenter(const MandarinG2P& g2p, const std::vector<std::string>& chars) : g2p_(g2p), chars_(chars) {}

    // Walks the text once from left to right. Whatever is pending in literal_ is older than
    // whatever is in run_, because text joins literal_ only after the run has been flushed; the
    // flush order below rests on that.
    void run() {
        const std::size_t n = chars_.size();
        // Two-character phrases are tried even if the dictionary reports a shorter maximum.
        const std::size_t longest = std::max<std::size_t>(2, static_cast<std::size_t>(g2p_.dict.maxPhraseCharCount));
        const auto& lexicon = g2p_.customLexicon;
        std::size_t i = 0;
        while (i < n) {
            const std::string& c = chars_[i];
            const bool punctuation = MandarinBopomofoMap::allowedPunctuation().contains(c);
            // Both kinds end the run of uncovered characters, but only punctuation ends the
            // literal. "ab," therefore becomes the literal "ab" followed by a punctuation segment.
            if (punctuation || firstScalar(c) < 128) {
                flushRun();
                if (punctuation) {
                    flushLiteral();
                    segments.push_back(PunctuationSegment{c});
                } else {
                    literal_ += c;
                }
                ++i;
                continue;
            }
            if (!lexicon.isEmpty()) {
                bool hit = false;
                // Goes down to one character, so a user's single-character word beats a longer
                // dictionary phrase starting at the same place. With 5 characters left and a
                // longest key of 3, the lengths tried are 3, 2 and 1.
                for (std::size_t k = std::min(n - i, static_cast<std::size_t>(lexicon.maxKeyCharCount)); k >= 1; --k) {
                    const auto found = lexicon.entries.find(joinedChars(chars_, i, k));
                    if (found == lexicon.entries.end()) continue;
                    flushRun();
                    flushLiteral();
                    emitLexiconHit(found->second);
                    i += k;
                    hit = true;
                    break;
                }
                if (hit) continue;
            }
            if (n - i >= 2) {
                bool hit = false;
                // Stops at 2, as single characters are left to the run, where the HMM may still
                // group them.
                for (std::size_t k = std::min(n - i, longest); k >= 2; --k) {
                    std::string word = joinedChars(chars_, i, k);
                    const auto found = g2p_.dict.phrases.find(word);
                    if (found == g2p_.dict.phrases.end()) continue;
                    flushRun();
                    flushLiteral();
                    segments.push_back(PinyinSegment{found->second, std::move(word)});
                    i += k;
                    hit = true;
                    break;
                }
                if (hit) continue;
            }
            // The run is contiguous, since each other branch that consumes characters flushes it
            // first. Its start index is thus enough to locate every character in it.
            if (run_.empty()) runStart_ = i;
            run_.push_back(c);
            ++i;
        }
        // flushRun writes an older literal ahead of the run by itself; the second call covers text
        // that ends in a literal with no run after it.
        flushRun();
        flushLiteral();
    }

    std::vector<Segment> segments;
    std::vector<PolyphoneTarget> targets;

private:
    void flushLiteral() {
        if (literal_.empty()) return;
        segments.push_back(LiteralSegment{std::move(literal_)});
        // A moved-from string has an unspecified value, so it is cleared before reuse.
        literal_.clear();
    }

    // Cuts the run into words and emits phrase readings for a known word, otherwise one segment
    // per character. Without the HMM each character is its own word and no phrase is looked up.
    void flushRun() {
        if (run_.empty()) return;
        flushLiteral();
        std::vector<std::vector<std::string>> words;
        if (g2p_.jiebaHmm) {
            for (const auto& word : g2p_.jiebaHmm->segment(joinedChars(run_, 0, run_.size())))
                words.push_back(platform::unicode::characters(word));
        } else {
            for (const auto& c : run_) words.push_back({c});
        }
        // Counts the characters of the words already handled, which relies on the words joining
        // back into the run. For a run starting at 7 with words of 2 and 1 characters, the last
        // character is at 7 + 2 + 0 = 9.
        std::size_t offset = 0;
        for (const auto& word : words) {
            const std::string text = joinedChars(word, 0, word.size());
            const auto phrase = word.size() >= 2 ? g2p_.dict.phrases.find(text) : g2p_.dict.phrases.end();
            if (phrase != g2p_.dict.phrases.end()) {
                segments.push_back(PinyinSegment{phrase->second, text});
            } else {
                for (std::size_t k = 0; k < word.size(); ++k) {
                    const auto single = g2p_.dict.singles.find(static_cast<std::uint32_t>(firstScalar(word[k])));
                    // A character without a reading goes to the output unchanged, and as a literal
                    // it also separates the syllables around it.
                    if (single == g2p_.dict.singles.end() || single->second.empty()) {
                        segments.push_back(LiteralSegment{word[k]});
                        continue;
                    }
                    // Recorded before the push, while segments.size() is still the index the new
                    // segment will get. The first reading serves as the default if no label
                    // arrives.
                    if (single->second.size() >= 2)
                        targets.push_back({segments.size(), static_cast<int>(runStart_ + offset + k)});
                    segments.push_back(PinyinSegment{{single->second.front()}, word[k]});
                }
            }
            offset += word.size();
        }
        run_.clear();
    }

    // Groups neighbouring tokens of the same kind. Each kind flushes the other's buffer first, so
    // at most one buffer is filled and the order is kept: two syllables, a bopomofo token and a
    // syllable give three segments.
    void emitLexiconHit(const std::vector<MandarinCustomLexicon::Token>& tokens) {
        std::vector<Syllable> syllables;
        std::string bopomofo;
        for (const auto& token : tokens) {
            if (const auto* syllable = std::get_if<Syllable>(&token)) {
                if (!bopomofo.empty()) segments.push_back(LiteralSegment{std::exchange(bopomofo, {})});
                syllables.push_back(*syllable);
            } else {
                if (!syllables.empty()) segments.push_back(SyllablesSegment{std::exchange(syllables, {})});
                bopomofo += std::get<MandarinCustomLexicon::Bopomofo>(token).text;
            }
        }
        if (!syllables.empty()) segments.push_back(SyllablesSegment{std::move(syllables)});
        if (!bopomofo.empty()) segments.push_back(LiteralSegment{std::move(bopomofo)});
    }

    const MandarinG2P& g2p_;
    const std::vector<std::string>& chars_;
    std::string literal_;
    std::vector<std::string> run_;
    // Meaningful only while run_ is not empty.
    std::size_t runStart_ = 0;
};

// Collects syllables across word boundaries so that erhua and tone sandhi work on the whole
// stretch between two literals or punctuation marks, not on single words.
class MandarinAssembler {
public:
    void add(const Segment& segment) {
        if (const auto* pinyin = std::get_if<PinyinSegment>(&segment)) {
            std::vector<Syllable> syllables;
            for (const auto& reading : pinyin->readings) syllables.push_back(MandarinPinyinNormalizer::normalize(reading));
            // The erhua flag needs exactly one reading per character, so that the last syllable
            // belongs to the last character. The test must run before the word joins characters_,
            // which has to hold only what precedes it.
            const auto word = platform::unicode::characters(pinyin->word);
            if (!syllables.empty() && word.size() == syllables.size() && syllables.back().base == "er" &&
                MandarinErhua::isSuffix(word, characters_))
                syllables.back().isErhuaSuffix = true;
            syllables_.insert(syllables_.end(), syllables.begin(), syllables.end());
            characters_.insert(characters_.end(), word.begin(), word.end());
        } else if (const auto* list = std::get_if<SyllablesSegment>(&segment)) {
            syllables_.insert(syllables_.end(), list->syllables.begin(), list->syllables.end());
            // The characters before a lexicon word no longer adjoin what follows it, so the erhua
            // context restarts. The syllables stay pending, and tone sandhi still reaches across.
            characters_.clear();
        } else if (const auto* chosen = std::get_if<DisambiguatedSegment>(&segment)) {
            Syllable syllable = chosen->syllable;
            // A flag already set on the chosen syllable is kept; the context can only add it.
            if (syllable.base == "er")
                syllable.isErhuaSuffix = syllable.isErhuaSuffix || MandarinErhua::isSuffix({chosen->hanzi}, characters_);
            syllables_.push_back(std::move(syllable));
            characters_.push_back(chosen->hanzi);
        } else {
            // Pending syllables come before this text and must be written first.
            flushPending();
            if (const auto* p = std::get_if<PunctuationSegment>(&segment)) output += p->text;
            else output += std::get<LiteralSegment>(segment).text;
        }
    }

    // Erhua is merged before sandhi, so the tone rules see the list as the merge leaves it. A
    // syllable that cannot be encoded is logged and left out without stopping the rest.
    void flushPending() {
        if (!syllables_.empty()) {
            MandarinErhua::merge(syllables_);
            MandarinToneSandhi::apply(syllables_);
            for (const auto& s : syllables_) {
                if (const auto encoded = MandarinBopomofoMap::encode(s.base, s.tone, s.erhua)) {
                    output += *encoded;
                } else {
                    mandarinLogger().warning("Mandarin G2P dropped untranslatable syllable '" + s.base +
                                             std::to_string(s.tone) + "'");
                }
            }
            syllables_.clear();
        }
        // Cleared even when no syllable was pending, so that no erhua context crosses punctuation
        // or a literal.
        characters_.clear();
    }

    // Complete only after a final flushPending.
    std::string output;

private:
    std::vector<Syllable> syllables_;
    std::vector<std::string> characters_;
};

const std::unordered_map<std::string, std::string>& fullWidthPunctuation() {
    static const std::unordered_map<std::string, std::string> table{
        {"，", ","}, {"、", ","}, {"。", "."}, {"！", "!"}, {"？", "?"}, {"；", ";"}, {"：", ":"},
        {"（", "("}, {"）", ")"}, {"／", "/"}, {"「", "\u201C"}, {"『", "\u201C"}, {"」", "\u201D"}, {"』", "\u201D"},
    };
    return table;
}

}  // namespace

MandarinG2P::MandarinG2P(MandarinPinyinDict dict_, std::optional<MandarinJiebaHmm> jiebaHmm_,
                         std::shared_ptr<MandarinG2pwModel> g2pw_)
    : dict(std::move(dict_)), jiebaHmm(std::move(jiebaHmm_)), g2pw(std::move(g2pw_)) {}

// With neither HMM nor classifier, uncovered characters are read one by one with their first
// dictionary reading.
MandarinG2P::MandarinG2P(MandarinPinyinDict dict_, MandarinCustomLexicon customLexicon_)
    : dict(std::move(dict_)), customLexicon(std::move(customLexicon_)) {}

// One matching character is enough. U+3007, the ideographic zero, is tested by itself because it
// lies outside the ranges.
bool MandarinG2P::looksLikeHanzi(std::string_view text) {
    for (char32_t c : platform::unicode::scalars(text))
        if ((c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0xF900 && c <= 0xFAFF) ||
            (c >= 0x20000 && c <= 0x2FA1F) || (c >= 0x30000 && c <= 0x3134F) || c == 0x3007)
            return true;
    return false;
}

std::string MandarinG2P::normalizeText(std::string_view text) {
    std::string out;
    bool inSpace = false;
    for (const auto& c : platform::unicode::characters(text)) {
        const auto scalars = platform::unicode::scalars(c);
        // A cluster counts as blank only if all its scalars are, which covers CR LF, a single
        // cluster of two scalars.
        const bool space = !scalars.empty() && std::all_of(scalars.begin(), scalars.end(), [](char32_t s) {
            return platform::unicode::isWhiteSpace(s);
        });
        if (space) {
            // Blanks at the start add nothing because out is still empty, and a run of them adds
            // one space; "  a \t b " ends as "a b" after the trim.
            if (!out.empty() && !inSpace) out += ' ';
            inSpace = true;
            continue;
        }
        inSpace = false;
        const auto mapped = fullWidthPunctuation().find(c);
        out += mapped == fullWidthPunctuation().end() ? c : mapped->second;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

std::string MandarinG2P::phonemize(std::string_view text, std::size_t sentBytes) const {
    // Checked on the raw text, before any work that grows with its length.
    FrontendTextLimit::check(text, sentBytes, KokoroAneError::inputProcessingFailed);
    const std::string normalized = normalizeText(MandarinNumberNormalizer::normalize(text));
    if (normalized.empty()) throw KokoroAneError::inputProcessingFailed("(empty input)");
    // The segmenter keeps a reference to this vector, and the classifier gets the same one, so
    // charPos means the same character in both.
    const auto chars = platform::unicode::characters(normalized);
    MandarinSegmenter segmenter(*this, chars);
    segmenter.run();
    auto& segments = segmenter.segments;
    if (g2pw && !segmenter.targets.empty()) {
        std::vector<int> positions;
        for (const auto& target : segmenter.targets) positions.push_back(target.charPos);
        try {
            // All labels arrive together, so an exception from this call leaves every segment with
            // its dictionary reading.
            const auto labels = g2pw->disambiguate(chars, positions);
            for (const auto& target : segmenter.targets) {
                const auto label = labels.find(target.charPos);
                // A target the classifier passed over keeps its dictionary reading.
                if (label == labels.end()) continue;
                const std::string& character = chars[static_cast<std::size_t>(target.charPos)];
                if (const auto syllable = MandarinBopomofoMap::decode(label->second)) {
                    segments[target.segmentIdx] = DisambiguatedSegment{*syllable, character};
                } else {
                    mandarinLogger().warning("g2pW label '" + label->second + "' for '" + character +
                                             "' is not a known syllable — keeping dict pick");
                }
            }
        } catch (const std::exception& error) {
            mandarinLogger().warning(std::string("g2pW disambiguation failed (") + error.what() +
                                     ") — falling back to dict pick");
        }
    }
    MandarinAssembler assembler;
    for (const auto& segment : segments) assembler.add(segment);
    assembler.flushPending();
    // Reached, for example, when every syllable was dropped as untranslatable.
    if (assembler.output.empty())
        throw KokoroAneError::inputProcessingFailed("Mandarin G2P produced no phonemes for input '" + std::string(text) + "'");
    return assembler.output;
}

}  // namespace vocalith
