/*
 * Wraps a shared, const boosting session so that code written against the engine's rescoring
 * interface can use it, while the wrapped object stays reachable.
 */
#pragma once
// A vocabulary-boosting session as the sliding-window recogniser's rescoring seam.
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyBoostingSession.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/SlidingWindowEngine.hpp"

#include <memory>

namespace vocalith {

class SlidingWindowVocabularyBoostingSession : public SlidingWindowVocabularyBoosting {
public:
    explicit SlidingWindowVocabularyBoostingSession(std::shared_ptr<const VocabularyBoostingSession> session);

    std::optional<SlidingWindowRescoreOutput> rescore(const std::string& text,
                                                      const std::vector<TokenTiming>& tokenTimings,
                                                      const std::vector<float>& audioSamples) override;
    // Dereferences without a check, so the constructor needs a non-null pointer; `rescore` relies
    // on the same rule.
    const VocabularyBoostingSession& session() const { return *session_; }

private:
    std::shared_ptr<const VocabularyBoostingSession> session_;
};

}  // namespace vocalith
