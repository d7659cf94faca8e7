/*
 * Builds the rescorer value and supplies the parts that its runs rest on. Construction derives the
 * comparison forms from the vocabulary, then the flat set of normalised texts and the shared term
 * index from them, so later const calls only read. Token timings go through the word builder,
 * which uses the boundary helpers at the end to decide where words start. The evidence builder
 * turns one evaluated candidate into a record with non-finite numbers removed, and the name tables
 * convert its enums to and from text.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"

#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/TermTextIndex.hpp"
#include "platform/unicode/UnicodeText.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <utility>

namespace vocalith {
namespace {

// Read in both directions, by rawValue and fromRawValue, so a name written out parses back to the
// same enumerator. An enumerator without a row here would yield an empty name.
constexpr std::array<std::pair<VocabularyRescorer::CandidateOrigin, std::string_view>, 4> originNames{{
    {VocabularyRescorer::CandidateOrigin::wordCentric, "wordCentric"},
    {VocabularyRescorer::CandidateOrigin::termCentricSingleWord, "termCentricSingleWord"},
    {VocabularyRescorer::CandidateOrigin::termCentricMultiWord, "termCentricMultiWord"},
    {VocabularyRescorer::CandidateOrigin::spotterRescue, "spotterRescue"},
}};

constexpr std::array<std::pair<VocabularyRescorer::LegacyApplicationOutcome, std::string_view>, 4> outcomeNames{{
    {VocabularyRescorer::LegacyApplicationOutcome::applied, "applied"},
    {VocabularyRescorer::LegacyApplicationOutcome::rejectedByComparison, "rejectedByComparison"},
    {VocabularyRescorer::LegacyApplicationOutcome::unavailableEvidence, "unavailableEvidence"},
    {VocabularyRescorer::LegacyApplicationOutcome::supersededByOverlap, "supersededByOverlap"},
}};

// Turns NaN and infinities into an absent value, so a stored score is either a real number or
// missing.
std::optional<float> finite(std::optional<float> value) {
    if (value && std::isfinite(*value)) return value;
    return std::nullopt;
}

std::optional<double> finite(double value) {
    if (std::isfinite(value)) return value;
    return std::nullopt;
}

// Spaces (Zs) and tabs at both ends go; line breaks stay.
std::string trimmedOfSpaces(std::string_view text) {
    // Works on scalars rather than bytes, because a space separator such as U+00A0 takes several
    // bytes in UTF-8.
    const auto all = platform::unicode::scalars(text);
    const auto isSpace = [](char32_t c) { return c == U'\t' || platform::unicode::isSpaceSeparator(c); };
    size_t first = 0;
    size_t last = all.size();
    while (first < last && isSpace(all[first])) ++first;
    while (last > first && isSpace(all[last - 1])) --last;
    // Nothing to trim, which includes the empty text: the original bytes are returned without
    // being re-encoded.
    if (first == 0 && last == all.size()) return std::string(text);
    // The offsets count scalars, so the cut is made on the decoded text. Text made only of spaces
    // leaves first equal to last and gives an empty string.
    return platform::unicode::utf8(std::u32string_view(all).substr(first, last - first));
}

}  // namespace

std::string_view rawValue(VocabularyRescorer::CandidateOrigin origin) {
    for (const auto& [value, name] : originNames)
        if (value == origin) return name;
    return {};
}

std::string_view rawValue(VocabularyRescorer::LegacyApplicationOutcome outcome) {
    for (const auto& [value, name] : outcomeNames)
        if (value == outcome) return name;
    return {};
}

template <>
std::optional<VocabularyRescorer::CandidateOrigin> fromRawValue<VocabularyRescorer::CandidateOrigin>(
    std::string_view raw) {
    // The match is exact and case-sensitive; any other text gives an absent value.
    for (const auto& [value, name] : originNames)
        if (name == raw) return value;
    return std::nullopt;
}

template <>
std::optional<VocabularyRescorer::LegacyApplicationOutcome> fromRawValue<VocabularyRescorer::LegacyApplicationOutcome>(
    std::string_view raw) {
    for (const auto& [value, name] : outcomeNames)
        if (name == raw) return value;
    return std::nullopt;
}

const VocabularyRescorer::Config& VocabularyRescorer::Config::defaultConfig() {
    // Initialised positionally, so the order must follow the field declarations in Config. The
    // static is built once, on the first call, even when threads race to it.
    static const Config config{
        ContextBiasingConstants::defaultUseAdaptiveThresholds,
        ContextBiasingConstants::defaultReferenceTokenCount,
        ContextBiasingConstants::defaultShortTermCbwTaperPivot(),
        ContextBiasingConstants::defaultShortTermCbwTaperExponent(),
        ContextBiasingConstants::defaultSpotterRescueMinSimilarity(),
        ContextBiasingConstants::defaultSpotterRescueMultiWordMinSimilarity(),
        ContextBiasingConstants::defaultSpotterRescueEnabled(),
        true,
    };
    return config;
}

// Scales the boost by term length: short terms get less, long ones more, and those in between keep
// the base. The taper is tested first, so it wins if the pivot lies above the reference count.
float VocabularyRescorer::Config::adaptiveCbw(float baseCbw, int64_t tokenCount) const {
    if (!useAdaptiveThresholds) return baseCbw;
    const int64_t pivot = shortTermCbwTaperPivot;
    if (pivot >= 2 && tokenCount < pivot) {
        // A count below 1 is treated as 1. With pivot 4 and exponent 2, a two-token term gets
        // (2/4)^2 = 0.25 of the base boost.
        const float fraction = static_cast<float>(std::max<int64_t>(tokenCount, 1)) / static_cast<float>(pivot);
        return baseCbw * std::pow(fraction, shortTermCbwTaperExponent);
    }
    if (tokenCount > referenceTokenCount) {
        // Grows by 0.3 of the base for each doubling past the reference: twice the reference count
        // gives 1.3 times the base, four times gives 1.6.
        const float ratio = static_cast<float>(tokenCount) / static_cast<float>(referenceTokenCount);
        return baseCbw * (1.0f + 0.3f * std::log2(ratio));
    }
    return baseCbw;
}

size_t VocabularyRescorer::TermFormKeyHash::operator()(const TermFormKey& key) const noexcept {
    size_t hash = std::hash<std::string>{}(key.text);
    // The mixing depends on alias order, as does the key's equality, which compares the alias
    // vectors element by element.
    for (const auto& alias : key.aliases) hash = hash * 1000003u ^ std::hash<std::string>{}(alias);
    return hash;
}

// Members initialise in declaration order, and vocabulary_ is declared before
// normalizedTermForms_. The forms must be prepared from the member, since the parameter has
// already been moved from.
VocabularyRescorer::VocabularyRescorer(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary, Config config,
                                       std::shared_ptr<const CtcTokenizer> ctcTokenizer, bool debugMode)
    : spotter_(std::move(spotter)),
      vocabulary_(std::move(vocabulary)),
      ctcTokenizer_(std::move(ctcTokenizer)),
      debugMode_(debugMode),
      normalizedTermForms_(prepareNormalizedForms(vocabulary_)),
      config_(config) {
    for (const auto& [key, forms] : normalizedTermForms_)
        for (const auto& form : forms) vocabularyNormalizedSet_.insert(form.normalized);
    // Position i here is position i in vocabulary_.terms, and the index reports its results by
    // that number. A term without forms still takes a slot, so the numbering stays aligned.
    std::vector<std::vector<std::string>> formsByTerm;
    formsByTerm.reserve(vocabulary_.terms.size());
    for (const auto& term : vocabulary_.terms) {
        auto& texts = formsByTerm.emplace_back();
        for (const auto& form : buildNormalizedForms(term)) texts.push_back(form.normalized);
    }
    // Held as a shared pointer to const, so copies of the rescorer share one index instead of
    // rebuilding it.
    termIndex_ = std::make_shared<const TermTextIndex>(formsByTerm);
}

VocabularyRescorer VocabularyRescorer::create(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary,
                                              Config config,
                                              const std::optional<std::filesystem::path>& ctcModelDirectory) {
    const auto folder = ctcModelDirectory ? *ctcModelDirectory : CtcTokenizer::getCtcModelDirectory();
    auto tokenizer = CtcTokenizer::load(folder);
    return VocabularyRescorer(std::move(spotter), std::move(vocabulary), config, std::move(tokenizer), false);
}

// Walks the tokens once, growing one open word and emitting it when the next begins. Tokens "▁he",
// "llo", "<blank>", "▁wor", "ld" give "hello" with token range [0, 2) and "world" with [3, 5).
std::vector<VocabularyRescorer::WordTiming> VocabularyRescorer::buildWordTimings(
    const std::vector<TokenTiming>& tokenTimings) {
    struct Current {
        std::string text;
        double start = 0;
        double end = 0;
        int64_t firstToken = 0;
        int64_t endToken = 0;
        float lowestConfidence = std::numeric_limits<float>::infinity();
        bool contiguous = true;
        bool open = false;
    };
    std::vector<WordTiming> words;
    Current current;
    // Does not reset the open word; the caller overwrites it or is finished. A word that is empty
    // after trimming is dropped along with its times.
    const auto emit = [&] {
        if (!current.open) return;
        auto text = trimmedOfSpaces(current.text);
        if (text.empty()) return;
        WordTiming word{std::move(text), current.start, current.end, std::nullopt, std::nullopt};
        if (current.contiguous) word.tokenRange = IndexRange{current.firstToken, current.endToken};
        // Infinity means that no token gave a usable confidence, so the field stays absent.
        if (std::isfinite(current.lowestConfidence)) word.minConfidence = current.lowestConfidence;
        words.push_back(std::move(word));
    };
    // A NaN starting value would make each later "less than" test false and hide the real minimum;
    // infinity lets the first number replace it.
    const auto confidenceOf = [](float c) { return std::isnan(c) ? std::numeric_limits<float>::infinity() : c; };
    for (size_t i = 0; i < tokenTimings.size(); ++i) {
        const auto& token = tokenTimings[i];
        // Skipped tokens still use up an index, which is how a blank inside a word becomes visible
        // as a gap below.
        if (token.token.empty() || token.token == "<blank>" || token.token == "<pad>") continue;
        const auto index = static_cast<int64_t>(i);
        // The text is empty at the start and also after a token that was only a boundary mark. In
        // that second case the next token starts the word afresh, with its own time, index and
        // confidence.
        if (isWordBoundary(token.token) || current.text.empty()) {
            emit();
            current = Current{isWordBoundary(token.token) ? stripWordBoundaryPrefix(token.token) : token.token,
                              token.startTime,
                              token.endTime,
                              index,
                              index + 1,
                              confidenceOf(token.confidence),
                              true,
                              true};
            continue;
        }
        current.text += token.token;
        current.end = token.endTime;
        if (token.confidence < current.lowestConfidence) current.lowestConfidence = token.confidence;
        // For "▁wor" at 3, a blank at 4 and "ld" at 5, the expected index is 4, so the word keeps
        // its text but loses its token range.
        if (index != current.endToken) current.contiguous = false;
        current.endToken = index + 1;
    }
    // No boundary follows the last word, so it has to be emitted here.
    emit();
    return words;
}

VocabularyRescorer::CandidateEvidence VocabularyRescorer::makeCandidateEvidence(
    int64_t candidateID, const CTCMatchCandidate& candidate, const CTCMatchResult& result, IndexRange wordRange,
    std::optional<IndexRange> baseTextUTF8Range) {
    CandidateEvidence evidence;
    evidence.candidateID = candidateID;
    evidence.origin = candidate.origin;
    evidence.basePhrase = candidate.originalPhrase;
    evidence.canonicalTerm = candidate.vocabTerm;
    evidence.matchedAlias = candidate.matchedAlias;
    evidence.similarity = candidate.similarity;
    evidence.rawVocabularyCTCScore = finite(result.rawVocabularyCTCScore);
    evidence.rawOriginalCTCScore = finite(result.rawOriginalCTCScore);
    evidence.effectiveBoost = finite(result.effectiveBoost);
    evidence.wordRange = wordRange;
    evidence.tokenRange = candidate.tokenRange;
    evidence.baseTextUTF8Range = baseTextUTF8Range;
    evidence.startTime = finite(candidate.spanStartTime);
    evidence.endTime = finite(candidate.spanEndTime);
    // A replacement flag without a performed comparison does not count as a pass.
    evidence.comparisonPassed = result.comparisonWasPerformed && result.shouldReplace;
    // Judged from this comparison alone: "applied" here means only that the candidate won it.
    // Overlap with other candidates is unknown at this point, so supersededByOverlap is never set
    // here.
    evidence.legacyOutcome = !result.comparisonWasPerformed ? LegacyApplicationOutcome::unavailableEvidence
                             : evidence.comparisonPassed    ? LegacyApplicationOutcome::applied
                                                            : LegacyApplicationOutcome::rejectedByComparison;
    const bool allScores = evidence.rawVocabularyCTCScore && evidence.rawOriginalCTCScore && evidence.effectiveBoost;
    // Recognises a comparison message by its operator, so the wording of such reasons must keep "
    // > " or " <= " with the surrounding spaces.
    const bool isComparison =
        result.reason.find(" > ") != std::string::npos || result.reason.find(" <= ") != std::string::npos;
    // A comparison message is kept only when all three scores are finite. If the boost was NaN but
    // the comparison passed, the reason becomes "CTC comparison passed: one or more finite
    // diagnostic scores were unavailable". Other reasons go through unchanged.
    if (allScores || !isComparison) {
        evidence.reason = result.reason;
    } else if (!result.comparisonWasPerformed) {
        evidence.reason = "CTC comparison unavailable: required finite score evidence was missing";
    } else {
        evidence.reason = std::string("CTC comparison ") + (evidence.comparisonPassed ? "passed" : "rejected") +
                          ": one or more finite diagnostic scores were unavailable";
    }
    return evidence;
}

bool isWordBoundary(std::string_view piece) { return piece.starts_with("\u2581") || piece.starts_with(' '); }

std::string stripWordBoundaryPrefix(std::string_view piece) {
    if (!isWordBoundary(piece)) return std::string(piece);
    // A space is one byte and U+2581 is three in UTF-8. A piece that is only the mark becomes
    // empty, which buildWordTimings relies on. Splitting into characters is needed only when a
    // non-ASCII byte follows: "▁é" with a precomposed é loses just the mark.
    const size_t mark = piece.front() == ' ' ? 1 : 3;
    // A combining mark after the boundary mark belongs to the same character and goes with it.
    if (piece.size() > mark && static_cast<unsigned char>(piece[mark]) >= 0x80)
        return std::string(piece.substr(std::min(platform::unicode::characters(piece).front().size(), piece.size())));
    return std::string(piece.substr(mark));
}

}  // namespace vocalith
