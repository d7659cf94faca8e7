#pragma once
// A vocabulary-boosting session as the unified recognisers' rescoring seam.
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyBoostingSession.hpp"
#include "Vocalith/ASR/Parakeet/Unified/UnifiedVocabularyBoosting.hpp"

#include <memory>

namespace vocalith {

class UnifiedVocabularyBoostingSession : public UnifiedVocabularyBoosting {
public:
    explicit UnifiedVocabularyBoostingSession(std::shared_ptr<const VocabularyBoostingSession> session);

    // Builds the session; no config means the unified recognisers' default (itnDefaultConfig).
    // Throws the session's errors.
    static std::shared_ptr<UnifiedVocabularyBoostingSession> make(
        const CustomVocabularyContext& vocabulary, const CtcModels& ctcModels,
        const std::optional<VocabularyRescorer::Config>& config,
        const VocabularyBoostingSession::Thresholds& thresholds);

    std::optional<UnifiedRescoreOutput> rescore(const std::string& text, const std::vector<TokenTiming>& tokenTimings,
                                                const std::vector<float>& audioSamples) override;
    const VocabularyBoostingSession& session() const { return *session_; }

private:
    std::shared_ptr<const VocabularyBoostingSession> session_;
};

}  // namespace vocalith
