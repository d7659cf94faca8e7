/*
 * Corrects a finished transcript towards a custom vocabulary by listening to the audio again.
 * Construction gives every kept term its CTC token ids and builds the spotter and the rescorer
 * around that prepared list. Each rescore then runs the spotter over the samples once, passes its
 * log probabilities to the rescorer and gathers the names of the detected terms. The thresholds
 * combine the caller's overrides with defaults chosen by vocabulary size. A cheaper check asks the
 * rescorer for possible candidates from text and timings alone.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyBoostingSession.hpp"

#include "platform/unicode/UnicodeText.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

namespace vocalith {
namespace {

// Every term with CTC ids; the others tokenised, or dropped (with a warning) when they give none.
CustomVocabularyContext prepared(const CustomVocabularyContext& vocabulary, const std::filesystem::path& folder,
                                 const AppLogger& logger) {
    const auto hasIds = [](const CustomVocabularyTerm& t) { return t.ctcTokenIds && !t.ctcTokenIds->empty(); };
    // When nothing needs encoding, which includes an empty vocabulary, the tokenizer is never
    // loaded from the folder.
    if (std::all_of(vocabulary.terms.begin(), vocabulary.terms.end(), hasIds)) return vocabulary;
    const auto tokenizer = CtcTokenizer::load(folder);
    // Copying first keeps the vocabulary-wide settings, such as its minimum similarity; only the
    // term list is rebuilt, in the original order.
    CustomVocabularyContext result = vocabulary;
    result.terms.clear();
    size_t tokenized = 0;
    std::vector<std::string> dropped;
    for (const auto& term : vocabulary.terms) {
        if (hasIds(term)) {
            result.terms.push_back(term);
            continue;
        }
        auto ids = tokenizer->encode(term.text);
        if (ids.empty()) {
            dropped.push_back(term.text);
            continue;
        }
        result.terms.emplace_back(term.text, term.weight, term.aliases, term.tokenIds, std::move(ids),
                                  term.minSimilarity);
        ++tokenized;
    }
    logger.info("Tokenized " + std::to_string(tokenized) + " vocabulary term(s) with the CTC tokenizer");
    for (const auto& text : dropped) logger.warning("Vocabulary term '" + text + "' produced no CTC tokens; dropped");
    return result;
}

}  // namespace

const VocabularyRescorer::Config& VocabularyBoostingSession::itnDefaultConfig() {
    // Built once on first use and then shared, so the returned reference stays valid. The values
    // are positional and must follow the order of Config's fields.
    static const VocabularyRescorer::Config config{
        true,
        3,
        ContextBiasingConstants::defaultShortTermCbwTaperPivot(),
        ContextBiasingConstants::defaultShortTermCbwTaperExponent(),
        ContextBiasingConstants::spotterRescueMinSimilarity,
        ContextBiasingConstants::spotterRescueMultiWordMinSimilarity,
        ContextBiasingConstants::defaultSpotterRescueEnabled(),
        false,
    };
    return config;
}

// Members are initialised in the order the class declares them, whatever the order here. logger_
// must come before vocabulary_, because prepared logs through it, and spotter_ and vocabulary_
// must come before rescorer_. The size-based settings count the terms left after preparation, so
// dropped ones have no influence.
VocabularyBoostingSession::VocabularyBoostingSession(const CustomVocabularyContext& vocabulary,
                                                     const CtcModels& ctcModels,
                                                     const std::optional<VocabularyRescorer::Config>& config,
                                                     const Thresholds& thresholds)
    : thresholds_(thresholds),
      vocabulary_(prepared(vocabulary, CtcModels::defaultCacheDirectory(ctcModels.variant), logger_)),
      spotter_(ctcModels, static_cast<int>(std::min<size_t>(ctcModels.vocabulary.size(), INT32_MAX))),
      vocabSizeConfig_(ContextBiasingConstants::rescorerConfig(static_cast<int64_t>(vocabulary_.terms.size()))),
      rescorer_(VocabularyRescorer::create(spotter_, vocabulary_,
                                           config ? *config : VocabularyRescorer::Config::defaultConfig(),
                                           CtcModels::defaultCacheDirectory(ctcModels.variant))) {
    if (vocabulary_.terms.empty())
        logger_.warning("Vocabulary boosting configured with no usable terms; rescoring will be a no-op");
}

// With no config given, the rescorer uses its own defaultConfig, not itnDefaultConfig.
VocabularyBoostingSession::VocabularyBoostingSession(const CustomVocabularyContext& vocabulary,
                                                     const CtcModels& ctcModels)
    : VocabularyBoostingSession(vocabulary, ctcModels, std::nullopt, Thresholds{}) {}

// An override replaces the size-based default, but the vocabulary's own minimum remains a floor:
// with 0.6 there, an override of 0.5 still gives 0.6, while 0.7 gives 0.7.
float VocabularyBoostingSession::effectiveMinSimilarity() const {
    return std::max(vocabulary_.minSimilarity, thresholds_.minSimilarity.value_or(vocabSizeConfig_.minSimilarity));
}

float VocabularyBoostingSession::effectiveCbw() const { return thresholds_.cbw.value_or(vocabSizeConfig_.cbw); }

// An empty result means the caller has nothing to apply. Otherwise wasModified tells a changed
// text from an unchanged one that is returned just to report detected terms.
std::optional<VocabularyRescorer::RescoreOutput> VocabularyBoostingSession::rescore(
    std::string_view text, const std::vector<TokenTiming>& tokenTimings, std::span<const float> audioSamples) const {
    if (tokenTimings.empty() || audioSamples.empty()) return std::nullopt;
    CtcKeywordSpotter::SpotKeywordsResult spotted;
    // A standard exception from the spotter is logged and turned into an empty result, so the
    // transcript survives it. The rescoring further down is outside this guard.
    try {
        spotted = spotter_.spotKeywordsWithLogProbs(audioSamples, vocabulary_);
    } catch (const std::exception& error) {
        logger_.warning(std::string("Vocabulary rescoring failed: ") + error.what());
        return std::nullopt;
    }
    if (spotted.logProbs.empty()) {
        logger_.debug("Vocabulary rescoring skipped: no log probs from CTC");
        return std::nullopt;
    }
    auto output = rescorer_.ctcTokenRescore(text, tokenTimings, spotted.logProbs, spotted.frameDuration, effectiveCbw(),
                                            thresholds_.marginSeconds, effectiveMinSimilarity());
    auto detected = detectedTermTexts(spotted.detections, thresholds_.detectionMinScore);
    // The log lines read the replacements, so they must come before the return that moves them
    // out.
    if (output.wasModified) {
        logger_.info("Vocabulary rescoring applied " + std::to_string(output.replacements.size()) + " replacement(s)");
        for (const auto& r : output.replacements)
            if (r.shouldReplace)
                logger_.debug("  '" + r.originalWord + "' \u2192 '" + r.replacementWord.value_or("") + "'");
        return VocabularyRescorer::RescoreOutput{std::move(output.text), std::move(output.replacements), true,
                                                 std::move(detected)};
    }
    if (!detected.empty())
        return VocabularyRescorer::RescoreOutput{std::string(text), std::move(output.replacements), false,
                                                 std::move(detected)};
    return std::nullopt;
}

// Uses the same similarity limit as rescore, so both judge by one threshold, but needs no audio
// and does not run the spotter.
bool VocabularyBoostingSession::hasCTCRescoringCandidates(std::string_view text,
                                                          const std::vector<TokenTiming>& tokenTimings) const {
    return rescorer_.hasCTCRescoringCandidates(text, tokenTimings, effectiveMinSimilarity());
}

// Lists each term once, ignoring case, in order of its first accepted detection and in that
// detection's spelling. The score is tested before the name is marked as taken, so a weak early
// hit does not block a later strong one. With "Foo" at 4.0 s and "foo" at 1.5 s, both accepted,
// the result is "foo".
std::vector<std::string> VocabularyBoostingSession::detectedTermTexts(
    const std::vector<CtcKeywordSpotter::KeywordDetection>& detections, float minScore) {
    // Sorting pointers avoids copying detections; they stay valid because the caller's vector
    // outlives this call.
    std::vector<const CtcKeywordSpotter::KeywordDetection*> ordered;
    for (const auto& d : detections) ordered.push_back(&d);
    std::stable_sort(ordered.begin(), ordered.end(), [](const auto* a, const auto* b) {
        // NaN start times rank last, keeping the order strict.
        const double x = std::isnan(a->startTime) ? std::numeric_limits<double>::infinity() : a->startTime;
        const double y = std::isnan(b->startTime) ? std::numeric_limits<double>::infinity() : b->startTime;
        return x < y;
    });
    std::vector<std::string> texts;
    std::set<std::string> taken;
    for (const auto* d : ordered)
        if (d->score >= minScore && taken.insert(platform::unicode::lowercased(d->term.text)).second)
            texts.push_back(d->term.text);
    return texts;
}

}  // namespace vocalith
