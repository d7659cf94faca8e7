#include "Vocalith/ASR/Canary/CanaryKeywordBooster.hpp"

#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/RescoringRun.hpp"
#include "Vocalith/Shared/StringUtils.hpp"
#include "Vocalith/Shared/TextUtils.hpp"
#include "platform/unicode/UnicodeText.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <span>

namespace vocalith {
namespace {

constexpr int kBlankId = 1024;
constexpr double kSampleRate = 16000.0;

struct Kept {
    CustomVocabularyTerm term;
    float score = 0;
    double startTime = 0;
    std::string key;
    std::size_t wordCount = 0;
};

// Every byte a grapheme of its own (ASCII without CR, which joins a following LF): such a text's
// length in graphemes, the unit of the similarity, is its length in bytes.
bool isPlainASCIIForBooster(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80 && c != '\r'; });
}

// The similarity of texts `longer` graphemes at most, `distance` apart.
float boosterSimilarity(int distance, int longer) {
    if (longer < 1) return 1.0f;
    return 1.0f - static_cast<float>(distance) / static_cast<float>(longer);
}

// The transcript's words as runs are replaced and terms inserted, with what every term's search
// reads kept current instead of recomputed per run: each word normalised and lower-cased once, and
// the normalised and the lower-cased text. Words split at spaces only, and case mapping looks no
// further than the neighbouring letters, so a run's normalised words joined by spaces are the
// normalised run, and the lower-cased words joined are the lower-cased text.
class BoosterTranscript {
public:
    explicit BoosterTranscript(std::string_view transcript) : words_(spaceSeparatedWords(transcript)) {
        for (const std::string& word : words_) {
            normalized_.push_back(CanaryKeywordBooster::normalize(word));
            lowered_.push_back(platform::unicode::lowercased(word));
        }
    }

    std::size_t size() const { return words_.size(); }
    const std::vector<std::string>& words() const { return words_; }

    const std::string& loweredText() {
        if (loweredStale_) {
            loweredText_ = joined(lowered_, " ");
            loweredStale_ = false;
        }
        return loweredText_;
    }

    // The normalised run [start, start + n), n ≥ 1, valid until the next replace.
    std::string_view normalizedRun(std::size_t start, std::size_t n) {
        index();
        const std::size_t from = wordStart_[start];
        return std::string_view(normalizedText_).substr(from, wordStart_[start + n] - 1 - from);
    }
    // Whether every normalised word of [start, start + n) is plain ASCII.
    bool isPlainASCII(std::size_t start, std::size_t n) {
        index();
        return nonPlainBefore_[start + n] == nonPlainBefore_[start];
    }

    // Words [start, start + count) become `with`.
    void replace(std::size_t start, std::size_t count, const std::vector<std::string>& with) {
        const auto at = static_cast<std::ptrdiff_t>(start);
        const auto end = static_cast<std::ptrdiff_t>(start + count);
        std::vector<std::string> normalized, lowered;
        for (const std::string& word : with) {
            normalized.push_back(CanaryKeywordBooster::normalize(word));
            lowered.push_back(platform::unicode::lowercased(word));
        }
        words_.erase(words_.begin() + at, words_.begin() + end);
        normalized_.erase(normalized_.begin() + at, normalized_.begin() + end);
        lowered_.erase(lowered_.begin() + at, lowered_.begin() + end);
        words_.insert(words_.begin() + at, with.begin(), with.end());
        normalized_.insert(normalized_.begin() + at, normalized.begin(), normalized.end());
        lowered_.insert(lowered_.begin() + at, lowered.begin(), lowered.end());
        loweredStale_ = true;
        indexStale_ = true;
    }

private:
    void index() {
        if (!indexStale_) return;
        normalizedText_ = joined(normalized_, " ");
        wordStart_.assign(1, 0);
        nonPlainBefore_.assign(1, 0);
        for (const std::string& word : normalized_) {
            wordStart_.push_back(wordStart_.back() + word.size() + 1);
            nonPlainBefore_.push_back(nonPlainBefore_.back() + (isPlainASCIIForBooster(word) ? 0 : 1));
        }
        indexStale_ = false;
    }

    std::vector<std::string> words_;
    std::vector<std::string> normalized_;
    std::vector<std::string> lowered_;
    std::string loweredText_;
    bool loweredStale_ = true;
    std::string normalizedText_;
    std::vector<std::size_t> wordStart_;  // of each word in normalizedText_, and one past the end + 1
    std::vector<std::size_t> nonPlainBefore_;
    bool indexStale_ = true;
};

}  // namespace

std::string CanaryKeywordBooster::normalize(std::string_view text) {
    std::u32string kept;
    for (char32_t c : platform::unicode::scalars(platform::unicode::lowercased(text)))
        if (!platform::unicode::isPunctuation(c)) kept.push_back(c);
    return platform::unicode::utf8(kept);
}

CanaryKeywordBooster CanaryKeywordBooster::load(float minScore, float minSimilarity, bool insertOnMiss,
                                                float insertScoreFloor) {
    const auto folder = CtcModels::download(std::nullopt, CtcModelVariant::ctc110m, false);
    CtcModels models = CtcModels::load(folder, CtcModelVariant::ctc110m);
    auto tokenizer = CtcTokenizer::load(CtcTokenizer::getCtcModelDirectory());
    return CanaryKeywordBooster{CtcKeywordSpotter(std::move(models), kBlankId),
                                std::move(tokenizer),
                                minScore,
                                minSimilarity,
                                0.97f,
                                insertOnMiss,
                                insertScoreFloor};
}

CanaryKeywordBooster::Result CanaryKeywordBooster::boost(std::string_view transcript,
                                                         std::span<const float> audioSamples,
                                                         const CustomVocabularyContext& vocabulary) const {
    CustomVocabularyContext withIds = vocabulary;
    withIds.terms.clear();
    for (const CustomVocabularyTerm& term : vocabulary.terms) {
        if ((term.ctcTokenIds && !term.ctcTokenIds->empty()) || !tokenizer) {
            withIds.terms.push_back(term);
            continue;
        }
        withIds.terms.emplace_back(term.text, term.weight, term.aliases, term.tokenIds,
                                   tokenizer->bpeTokenizer().encode(term.text, false, true), term.minSimilarity);
    }
    const auto spotted = spotter.spotKeywordsWithLogProbs(audioSamples, withIds, minScore);
    return rewrite(transcript, spotted.detections, static_cast<double>(audioSamples.size()) / kSampleRate);
}

CanaryKeywordBooster::Result CanaryKeywordBooster::rewrite(
    std::string_view transcript, const std::vector<CtcKeywordSpotter::KeywordDetection>& detections,
    double audioDuration) const {
    // The best detection per lower-cased term, in order of first appearance.
    std::vector<Kept> kept;
    for (const auto& detection : detections) {
        if (!(detection.score >= minScore)) continue;
        std::string key = platform::unicode::lowercased(detection.term.text);
        const auto same = std::find_if(kept.begin(), kept.end(), [&](const Kept& k) { return k.key == key; });
        Kept candidate{detection.term, detection.score, detection.startTime, std::move(key),
                       spaceSeparatedWords(detection.term.text).size()};
        if (same == kept.end())
            kept.push_back(std::move(candidate));
        else if (detection.score > same->score)
            *same = std::move(candidate);
    }

    Result result;
    for (const Kept& k : kept) result.detected.push_back(k.term.text);
    std::stable_sort(result.detected.begin(), result.detected.end(), [](const std::string& a, const std::string& b) {
        return platform::unicode::nfc(a) < platform::unicode::nfc(b);
    });
    if (kept.empty()) {
        result.text = std::string(transcript);
        return result;
    }

    std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
        if (a.wordCount != b.wordCount) return a.wordCount > b.wordCount;
        return a.score > b.score;
    });
    BoosterTranscript current(transcript);
    const double duration = std::max(audioDuration, 0.001);
    // Runs less similar than both thresholds decide nothing, whichever is best.
    float threshold = std::numeric_limits<float>::infinity();
    for (const float t : {minSimilarity, maxSimilarity})
        if (!std::isnan(t)) threshold = std::min(threshold, t);
    for (const Kept& k : kept) {
        if (current.loweredText().find(k.key) != std::string::npos) continue;
        const std::vector<std::string> termWords = spaceSeparatedWords(k.term.text);
        if (termWords.empty()) continue;  // nothing to put in
        const std::size_t n = termWords.size();
        const bool plainKey = isPlainASCIIForBooster(k.key);
        const auto keyLength = static_cast<int>(k.key.size());

        std::optional<std::size_t> bestRun;
        float bestSimilarity = 0;
        for (std::size_t start = 0; start + n <= current.size(); ++start) {
            const std::string_view run = current.normalizedRun(start, n);
            if (!plainKey || !current.isPlainASCII(start, n)) {
                const float similarity = normalizedTextSimilarity(run, k.key);
                if (similarity > bestSimilarity) {
                    bestSimilarity = similarity;
                    bestRun = start;
                }
                continue;
            }
            // Plain ASCII on both sides: graphemes are bytes, and only a distance that reaches the
            // threshold and beats the best so far matters, so the table is filled no further.
            const int longer = std::max(static_cast<int>(run.size()), keyLength);
            const auto matters = [&](int distance) {
                const float similarity = boosterSimilarity(distance, longer);
                return similarity >= threshold && similarity > bestSimilarity;
            };
            if (!matters(0)) continue;
            int maxDistance = 0;
            while (maxDistance < longer && matters(maxDistance + 1)) ++maxDistance;
            const auto distance = StringUtils::levenshteinDistanceWithin(std::span<const char>(run),
                                                                         std::span<const char>(k.key), maxDistance);
            if (!distance) continue;
            bestSimilarity = boosterSimilarity(*distance, longer);
            bestRun = start;
        }

        // A run this similar is the term already, written another way: neither replaced nor
        // inserted a second time.
        if (bestRun && bestSimilarity >= maxSimilarity) continue;
        if (bestRun && bestSimilarity >= minSimilarity) {
            current.replace(*bestRun, n, termWords);
            result.applied.push_back(k.term.text);
            continue;
        }
        if (insertOnMiss && k.score >= insertScoreFloor && current.size() > 0) {
            double fraction = k.startTime / duration;
            if (!(fraction >= 0)) fraction = 0;
            if (fraction > 1) fraction = 1;
            const auto position =
                std::min(current.size(), static_cast<std::size_t>(std::round(fraction * double(current.size()))));
            current.replace(position, 0, termWords);
            result.applied.push_back(k.term.text);
        }
    }
    result.text = joined(current.words(), " ");
    return result;
}

}  // namespace vocalith
