/*
 * Turns plain words into matching inputs for a keyword rescorer. One fixed word list yields the
 * pieces and merges, and the piece count sets the blank id and the width of a frame, so tokenizer,
 * spotter and log-probability matrix agree on ids. CtcPathBuilder starts from an all-blank matrix,
 * writes ids into it and records word and token timings beside it. Later writes replace earlier
 * ones on the same frame, so the order of calls matters, and graded() belongs after the last of
 * them.
 */
#include "tools/harness/vocabulary/RescorerFixtures.hpp"

#include "Vocalith/Shared/TextUtils.hpp"

#include <algorithm>
#include <fstream>
#include <limits>
#include <set>
#include <stdexcept>

namespace harness {

std::string tokenizerJson(const std::vector<std::string>& pieces, const std::vector<std::string>& merges,
                          const nlohmann::json& addedTokens) {
    nlohmann::json vocab = nlohmann::json::object();
    // A repeated piece would keep only its last position and leave a gap in the ids, so the pieces
    // should be distinct.
    for (size_t i = 0; i < pieces.size(); ++i) vocab[pieces[i]] = i;
    return nlohmann::json{{"added_tokens", addedTokens},
                          {"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", merges}}}}
        .dump();
}

}  // namespace harness

namespace rescorertest {

using namespace vocalith;

const std::vector<std::string>& tokenizerWords() {
    static const std::vector<std::string> words{"marseille", "marsay", "sail", "new",        "york",  "city",
                                                "big",       "apple",  "the",  "on",         "spot",  "smith",
                                                "nairobi",   "cat",    "dog",  "kubernetes", "visit", "today"};
    return words;
}

namespace {

struct Vocabulary {
    std::vector<std::string> pieces;
    std::vector<std::string> merges;
};

// Built once, on first use. Letters take ids 0 to 25, the apostrophe 26 and the hyphen 27; then
// come the marked prefixes in word order, with "▁m" at 28 and "▁marseille" at 36. Every prefix
// must be a piece, because each merge extends the one before it by a letter.
const Vocabulary& vocabulary() {
    static const Vocabulary v = [] {
        Vocabulary out;
        for (char c = 'a'; c <= 'z'; ++c) out.pieces.emplace_back(1, c);
        out.pieces.push_back("'");
        out.pieces.push_back("-");
        std::set<std::string> seenMerges;
        for (const auto& word : tokenizerWords()) {
            // Every merge has the word-initial piece on its left, so only a marked word merges.
            std::string left = "\u2581";
            for (const char c : word) {
                const std::string merge = left + " " + std::string(1, c);
                left += c;
                // Words share prefixes: "marsay" meets "▁mars" again and adds only the merges
                // "▁mars a" and "▁marsa y".
                if (seenMerges.insert(merge).second) out.merges.push_back(merge);
                if (std::find(out.pieces.begin(), out.pieces.end(), left) == out.pieces.end())
                    out.pieces.push_back(left);
            }
        }
        return out;
    }();
    return v;
}

}  // namespace

const std::vector<std::string>& pieces() { return vocabulary().pieces; }
int blankId() { return static_cast<int>(pieces().size()); }
int classCount() { return blankId() + 1; }

int pieceId(const std::string& piece) {
    const auto& all = pieces();
    const auto it = std::find(all.begin(), all.end(), piece);
    if (it == all.end()) throw std::invalid_argument("no piece " + piece);
    return static_cast<int>(it - all.begin());
}

void writeTokenizer(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    // The temporary stream closes at the end of this statement, so the file is complete before
    // loadTokenizer reads it back.
    std::ofstream(folder / "tokenizer.json") << harness::tokenizerJson(pieces(), vocabulary().merges);
}

std::shared_ptr<const CtcTokenizer> loadTokenizer(const std::filesystem::path& folder) {
    writeTokenizer(folder);
    return CtcTokenizer::load(folder);
}

CtcKeywordSpotter spotter() { return CtcKeywordSpotter(CtcModels{}, blankId()); }

CustomVocabularyTerm term(const CtcTokenizer& tokenizer, const std::string& text, std::vector<std::string> aliases) {
    // Only the text is encoded; aliases travel as strings, and an empty list is passed as no
    // value.
    return CustomVocabularyTerm(text, std::nullopt,
                                aliases.empty() ? std::nullopt : std::optional<std::vector<std::string>>(aliases),
                                std::nullopt, tokenizer.encode(text));
}

CtcPathBuilder::CtcPathBuilder(int frameCount) {
    std::vector<float> blankFrame(static_cast<size_t>(classCount()), background);
    blankFrame[static_cast<size_t>(blankId())] = 0.0f;
    logProbs_.assign(static_cast<size_t>(frameCount), blankFrame);
}

CtcPathBuilder& CtcPathBuilder::ids(int firstFrame, const std::vector<int>& ids, float logProb) {
    for (size_t i = 0; i < ids.size(); ++i) {
        // Throws when the ids run past the last frame. The whole frame is reset before the id is
        // set, so a second write leaves no trace of the first.
        auto& frame = logProbs_.at(static_cast<size_t>(firstFrame) + i);
        std::fill(frame.begin(), frame.end(), background);
        frame.at(static_cast<size_t>(ids[i])) = logProb;
    }
    return *this;
}

CtcPathBuilder& CtcPathBuilder::word(const std::string& text, int firstFrame, const std::vector<int>& ids,
                                     std::optional<float> confidence, float logProb) {
    this->ids(firstFrame, ids, logProb);
    const float c = confidence.value_or(std::numeric_limits<float>::quiet_NaN());
    for (size_t i = 0; i < ids.size(); ++i) {
        // A blank takes up a frame but yields no token: ids {m, blank, m} from frame 6 give tokens
        // at 0.48 s and 0.64 s, and a word from 0.48 s to 0.72 s.
        if (ids[i] == blankId()) continue;
        const double start = (firstFrame + static_cast<double>(i)) * frameDuration;
        tokens_.push_back({pieces().at(static_cast<size_t>(ids[i])), ids[i], start, start + frameDuration, c});
    }
    words_.push_back({text, firstFrame * frameDuration, (firstFrame + static_cast<double>(ids.size())) * frameDuration,
                      std::nullopt, confidence});
    return *this;
}

CtcPathBuilder& CtcPathBuilder::silentWord(const std::string& text, int firstFrame, int frames,
                                           std::optional<float> confidence) {
    // The matrix is left alone here, so the word's frames are blank only if no ids were written to
    // them.
    const float c = confidence.value_or(std::numeric_limits<float>::quiet_NaN());
    const double start = firstFrame * frameDuration;
    const double end = (firstFrame + frames) * frameDuration;
    tokens_.push_back({"\u2581" + text, blankId(), start, end, c});
    words_.push_back({text, start, end, std::nullopt, confidence});
    return *this;
}

std::vector<int> ctcSpelling(const std::vector<int>& ids) {
    std::vector<int> out;
    for (const int id : ids) {
        // CTC reading folds equal neighbours into one, so {7, 7} must become {7, blank, 7} to
        // count as two.
        if (!out.empty() && out.back() == id) out.push_back(blankId());
        out.push_back(id);
    }
    return out;
}

CtcPathBuilder flight(const vocalith::CtcTokenizer& tokenizer, const std::string& word,
                      const std::vector<int>& acoustic) {
    const auto encode = [&](const std::string& text) { return tokenizer.encode(text); };
    CtcPathBuilder path(30);
    path.word("we", 2, encode("we")).word("flew", 6, encode("flew")).word("to", 12, encode("to"));
    path.word(word, 15, ctcSpelling(encode(word)));
    // Written after the word, so the matrix follows `acoustic` while the timings keep the word's
    // own pieces. If `acoustic` is shorter, the word's remaining frames stay; ids that reach the
    // frames of "today" are overwritten by it.
    if (!acoustic.empty()) path.ids(15, acoustic);
    path.word("today", 24, encode("today"));
    return path;
}

CtcPathBuilder& CtcPathBuilder::graded(float absent, float runnerUp) {
    const auto blank = static_cast<size_t>(blankId());
    for (auto& frame : logProbs_) {
        // Has to be read before the loop below moves the blank off the background. With −14 and
        // −3, a token frame written at 0 ends as 0 for the token, −3 for the blank and −14
        // elsewhere.
        const bool tokenFrame = frame[blank] == background;
        for (auto& value : frame)
            if (value == background) value = absent;
        if (tokenFrame) frame[blank] = runnerUp;
    }
    return *this;
}

CtcPathBuilder spelledSentence(const CtcTokenizer& tokenizer, const std::string& sentence,
                               std::optional<float> confidence, bool graded) {
    std::vector<std::pair<std::string, std::vector<int>>> words;
    // Counted first because the builder's frame count is fixed at construction. Words of 1 and 3
    // ids need 17 + 2 + 4 = 23 frames: they start at frames 5 and 7, and frames 11 to 22 are the
    // closing blanks.
    int frames = 5 + 12;
    for (const auto& word : spacedWords(sentence)) {
        words.emplace_back(word.word, ctcSpelling(tokenizer.encode(word.word)));
        frames += static_cast<int>(words.back().second.size()) + 1;
    }
    CtcPathBuilder path(frames);
    int at = 5;
    for (const auto& [word, ids] : words) {
        path.word(word, at, ids, confidence);
        at += static_cast<int>(ids.size()) + 1;
    }
    if (graded) path.graded(-14.0f, -3.0f);
    return path;
}

std::vector<TokenTiming> wordTokens(const std::vector<VocabularyRescorer::WordTiming>& words) {
    std::vector<TokenTiming> tokens;
    for (const auto& word : words)
        tokens.push_back({"\u2581" + word.word, 0, word.startTime, word.endTime,
                          word.minConfidence.value_or(std::numeric_limits<float>::quiet_NaN())});
    return tokens;
}

std::vector<VocabularyRescorer::WordTiming> spacedWords(const std::string& text) {
    std::vector<VocabularyRescorer::WordTiming> words;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t end = std::min(text.find(' ', start), text.size());
        if (end > start) {
            // Counts the words found, not the spaces: in "a  b" the empty gap is skipped, and b is
            // word 1, from 0.8 s to 1.2 s.
            const auto i = static_cast<int64_t>(words.size());
            words.push_back({text.substr(start, end - start), 0.4 * static_cast<double>(i + 1),
                             0.4 * static_cast<double>(i + 2), IndexRange{i, i + 1}, 0.5f});
        }
        start = end + 1;
    }
    return words;
}

VocabularyRescorer::CTCMatchCandidate candidate(const std::vector<VocabularyRescorer::WordTiming>& words, int64_t first,
                                                int64_t last, const std::string& term, std::vector<int> vocabTokens,
                                                float similarity) {
    VocabularyRescorer::CTCMatchCandidate c;
    // `last` is inclusive: first 1 and last 2 give the indices {1, 2}, a span length of 2 and the
    // multi-word origin.
    c.origin = last > first ? VocabularyRescorer::CandidateOrigin::termCentricMultiWord
                            : VocabularyRescorer::CandidateOrigin::termCentricSingleWord;
    std::vector<std::string> phrase;
    for (int64_t i = first; i <= last; ++i) {
        phrase.push_back(words.at(static_cast<size_t>(i)).word);
        c.spanIndices.push_back(i);
    }
    c.originalPhrase = joined(phrase, " ");
    c.vocabTerm = term;
    c.vocabTokens = std::move(vocabTokens);
    c.similarity = similarity;
    c.spanLength = last - first + 1;
    c.spanStartTime = words.at(static_cast<size_t>(first)).startTime;
    c.spanEndTime = words.at(static_cast<size_t>(last)).endTime;
    return c;
}

}  // namespace rescorertest
