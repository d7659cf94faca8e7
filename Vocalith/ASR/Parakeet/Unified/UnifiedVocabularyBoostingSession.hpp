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

// The overload both unified recognisers offer beside their configureVocabularyBoosting(session,
// termCount): builds a session over the vocabulary and the CTC models (no config:
// itnDefaultConfig) and configures it with the vocabulary's term count. Throws the session's errors
// and then changes nothing. A recogniser derives from it with itself as `Recogniser` and brings the
// overload beside its own with a using-declaration.
template <class Recogniser>
class UnifiedVocabularyBoostingFromContext {
public:
    void configureVocabularyBoosting(const CustomVocabularyContext& vocabulary, const CtcModels& ctcModels,
                                     const std::optional<VocabularyRescorer::Config>& config,
                                     const VocabularyBoostingSession::Thresholds& thresholds) {
        static_cast<Recogniser&>(*this).configureVocabularyBoosting(
            UnifiedVocabularyBoostingSession::make(vocabulary, ctcModels, config, thresholds), vocabulary.terms.size());
    }
};

}  // namespace vocalith
