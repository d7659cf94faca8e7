/*
 * Hands a rescoring request to the wrapped session and repacks its answer into the sliding-window
 * output type; no answer from the session stays no answer for the caller.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/SlidingWindowVocabularyBoostingSession.hpp"

namespace vocalith {

SlidingWindowVocabularyBoostingSession::SlidingWindowVocabularyBoostingSession(
    std::shared_ptr<const VocabularyBoostingSession> session)
    : session_(std::move(session)) {}

std::optional<SlidingWindowRescoreOutput> SlidingWindowVocabularyBoostingSession::rescore(
    const std::string& text, const std::vector<TokenTiming>& tokenTimings, const std::vector<float>& audioSamples) {
    auto output = session_->rescore(text, tokenTimings, audioSamples);
    if (!output) return std::nullopt;
    // The fields are moved because `output` is a local that ends with this call.
    return SlidingWindowRescoreOutput{std::move(output->text), std::move(output->replacements), output->wasModified,
                                      std::move(output->detectedTerms)};
}

}  // namespace vocalith
