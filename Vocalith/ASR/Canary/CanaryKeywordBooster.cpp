#include "Vocalith/ASR/Canary/CanaryKeywordBooster.hpp"

#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/UnicodeText.hpp"
#include "Vocalith/Shared/TextUtils.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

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

}  // namespace

std::string CanaryKeywordBooster::normalize(std::string_view text) {
    std::u32string kept;
    for (char32_t c : unicode::scalars(unicode::lowercased(text)))
        if (!unicode::isPunctuation(c)) kept.push_back(c);
    return unicode::utf8(kept);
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
        std::string key = unicode::lowercased(detection.term.text);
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
    std::stable_sort(result.detected.begin(), result.detected.end(),
                     [](const std::string& a, const std::string& b) { return unicode::nfc(a) < unicode::nfc(b); });
    if (kept.empty()) {
        result.text = std::string(transcript);
        return result;
    }

    std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
        if (a.wordCount != b.wordCount) return a.wordCount > b.wordCount;
        return a.score > b.score;
    });
    std::vector<std::string> current = spaceSeparatedWords(transcript);
    const double duration = std::max(audioDuration, 0.001);
    for (const Kept& k : kept) {
        if (unicode::lowercased(joined(current, " ")).find(k.key) != std::string::npos) continue;
        const std::vector<std::string> termWords = spaceSeparatedWords(k.term.text);
        if (termWords.empty()) continue;  // nothing to put in
        const std::size_t n = termWords.size();

        std::optional<std::size_t> bestRun;
        float bestSimilarity = 0;
        if (current.size() >= n)
            for (std::size_t start = 0; start + n <= current.size(); ++start) {
                const std::vector<std::string> run(current.begin() + static_cast<std::ptrdiff_t>(start),
                                                   current.begin() + static_cast<std::ptrdiff_t>(start + n));
                const float similarity = VocabularyRescorer::stringSimilarity(normalize(joined(run, " ")), k.key);
                if (similarity > bestSimilarity) {
                    bestSimilarity = similarity;
                    bestRun = start;
                }
            }

        // A run this similar is the term already, written another way: neither replaced nor
        // inserted a second time.
        if (bestRun && bestSimilarity >= maxSimilarity) continue;
        if (bestRun && bestSimilarity >= minSimilarity) {
            const auto first = current.begin() + static_cast<std::ptrdiff_t>(*bestRun);
            current.erase(first, first + static_cast<std::ptrdiff_t>(n));
            current.insert(current.begin() + static_cast<std::ptrdiff_t>(*bestRun), termWords.begin(), termWords.end());
            result.applied.push_back(k.term.text);
            continue;
        }
        if (insertOnMiss && k.score >= insertScoreFloor && !current.empty()) {
            double fraction = k.startTime / duration;
            if (!(fraction >= 0)) fraction = 0;
            if (fraction > 1) fraction = 1;
            const auto position =
                std::min(current.size(), static_cast<std::size_t>(std::round(fraction * double(current.size()))));
            current.insert(current.begin() + static_cast<std::ptrdiff_t>(position), termWords.begin(), termWords.end());
            result.applied.push_back(k.term.text);
        }
    }
    result.text = joined(current, " ");
    return result;
}

}  // namespace vocalith
