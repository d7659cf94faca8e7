#pragma once
// Advances the streaming memory after each model step: the chunk's core joins the FIFO, FIFO
// overflow moves into the speaker cache, and an overflowing cache is compressed back to
// spkcacheLen frames that best characterise each slot, plus averaged silence. Pure computation.
#include "Vocalith/Diarizer/Sortformer/SortformerConfig.hpp"
#include "Vocalith/Diarizer/Sortformer/SortformerStreamingState.hpp"
#include "Vocalith/Shared/AppLogger.hpp"

#include <span>
#include <utility>
#include <vector>

namespace vocalith {

class SortformerStateUpdater {
public:
    explicit SortformerStateUpdater(SortformerConfig config);

    const SortformerConfig& config() const { return config_; }

    // `chunk`: the chunk's embeddings (model frames × preEncoderDims); `preds`: the model's
    // probabilities of the cache, FIFO and chunk frames in that order. Throws
    // SortformerError.insufficientPredsLength / insufficientChunkLength when an array is too
    // short, or the contexts leave a negative core (nothing past step one is then changed).
    StreamingUpdateResult streamingUpdate(SortformerStreamingState& state, std::span<const float> chunk,
                                          std::span<const float> preds, int leftContext, int rightContext) const;

    static std::vector<float> applySigmoid(std::span<const float> values);

    // The steps, exposed for their tests. compressSpkcache throws SortformerError.invalidState for a
    // cache whose arrays disagree with spkcacheLength.
    void updateSilenceProfile(SortformerStreamingState& state, std::span<const float> embs,
                              std::span<const float> preds, int64_t frameCount) const;
    void compressSpkcache(SortformerStreamingState& state) const;
    std::vector<float> getLogPredScores(std::span<const float> preds, int64_t frameCount) const;
    std::vector<float> disableLowScores(std::span<const float> preds, std::vector<float> scores, int64_t frameCount,
                                        int64_t minPosScores) const;
    std::vector<float> boostTopKScores(std::vector<float> scores, int64_t frameCount, int64_t k,
                                       float scaleFactor) const;
    std::pair<std::vector<int64_t>, std::vector<bool>> getTopKIndices(std::span<const float> scores, int64_t frameCount,
                                                                      int64_t k) const;

private:
    AppLogger logger_;
    SortformerConfig config_;
};

}  // namespace vocalith
