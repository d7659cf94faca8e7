/*
 * Builds a vocabulary together with its derived tables, and hands it out as a shared constant.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/TokenVocabulary.hpp"

#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.hpp"

namespace vocalith {

std::shared_ptr<const TokenVocabulary> TokenVocabulary::make(std::unordered_map<int, std::string> pieces) {
    auto vocabulary = std::make_shared<TokenVocabulary>();
    vocabulary->spliceSafeTokenIds = ChunkProcessor::spliceSafeTokenIds(pieces);
    vocabulary->caseVariantCanonicalIds = ChunkProcessor::caseVariantCanonicalIds(pieces);
    // The move comes last because both tables are computed from the pieces.
    vocabulary->pieces = std::move(pieces);
    return vocabulary;
}

const std::shared_ptr<const TokenVocabulary>& TokenVocabulary::empty() {
    // Initialised once, on first use, even when several threads arrive together.
    static const std::shared_ptr<const TokenVocabulary> none = make({});
    return none;
}

}  // namespace vocalith
