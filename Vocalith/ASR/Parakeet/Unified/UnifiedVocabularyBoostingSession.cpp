/*
 * Adapts a VocabularyBoostingSession to the interface the unified recognisers call: make builds
 * and wraps one, and rescore forwards to it and converts its answer.
 */
#include "Vocalith/ASR/Parakeet/Unified/UnifiedVocabularyBoostingSession.hpp"

namespace vocalith {

UnifiedVocabularyBoostingSession::UnifiedVocabularyBoostingSession(
    std::shared_ptr<const VocabularyBoostingSession> session)
    : session_(std::move(session)) {}

std::shared_ptr<UnifiedVocabularyBoostingSession> UnifiedVocabularyBoostingSession::make(
    const CustomVocabularyContext& vocabulary, const CtcModels& ctcModels,
    const std::optional<VocabularyRescorer::Config>& config, const VocabularyBoostingSession::Thresholds& thresholds) {
    // The default is taken only when no config was given; a given one is used whole, without
    // merging.
    return std::make_shared<UnifiedVocabularyBoostingSession>(std::make_shared<const VocabularyBoostingSession>(
        vocabulary, ctcModels, config ? *config : VocabularyBoostingSession::itnDefaultConfig(), thresholds));
}

std::optional<UnifiedRescoreOutput> UnifiedVocabularyBoostingSession::rescore(
    const std::string& text, const std::vector<TokenTiming>& tokenTimings, const std::vector<float>& audioSamples) {
    auto output = session_->rescore(text, tokenTimings, audioSamples);
    if (!output) return std::nullopt;
    // The result is rebuilt field by field because the two output types are distinct; the strings
    // and lists are moved, as the session's own output is local here.
    return UnifiedRescoreOutput{std::move(output->text), std::move(output->replacements), output->wasModified,
                                std::move(output->detectedTerms)};
}

}  // namespace vocalith
