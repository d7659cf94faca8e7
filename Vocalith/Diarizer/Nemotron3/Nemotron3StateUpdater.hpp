#pragma once
// Advances the Nemotron-3 streaming memory after a model run: the chunk's core frames enter the
// FIFO, a FIFO overflow moves its oldest frames on to the speaker cache, and a cache overflow is
// compressed back to spkcacheLen rows that keep, per speaker slot, the frames that best
// characterise it plus a learned silence row. Stateless: all memory is in the state.
#include "Vocalith/Diarizer/Nemotron3/Nemotron3Config.hpp"

#include <span>
#include <vector>

namespace vocalith {

class Nemotron3StateUpdater {
public:
    Nemotron3StateUpdater(Nemotron3Config config, std::vector<float> silenceEmbedding);

    // The model's outputs for one chunk, in packed order (valid cache frames, valid FIFO frames,
    // the chunk's encoder frames); lc and rc are the context actually present, in encoder frames.
    // Returns the chunk's 10 ms probabilities. Throws Nemotron3Error::invalidState, changing
    // nothing, when an output or the state is shorter than the update needs.
    Nemotron3ChunkResult update(Nemotron3StreamingState& state, std::span<const float> chunkEmbeddings,
                                int chunkEncLength, std::span<const float> predictions,
                                std::span<const float> highResPredictions, int lc, int rc) const;

    struct CompressedCache {
        std::vector<float> cache;       // spkcacheLen × preEncoderDims
        std::vector<float> cachePreds;  // spkcacheLen × numSpeakers
    };
    // The cache rebuilt from T frames: grouped by slot in slot order, each slot's kept frames in time
    // order followed by its silence rows; unfilled rows last, holding the silence embedding.
    CompressedCache compressSpkcache(std::span<const float> embs, std::span<const float> preds, int frameCount) const;

private:
    std::vector<float> logPredScores(std::span<const float> preds, int frameCount) const;
    void disableLowScores(std::span<const float> preds, std::vector<float>& scores, int frameCount,
                          int minPosScores) const;
    void boostTopKScores(std::vector<float>& scores, int frameCount, int k, float scaleFactor) const;
    void topKIndices(const std::vector<float>& scores, int frameCount, int k, std::vector<int>& indices,
                     std::vector<bool>& isDisabled) const;

    Nemotron3Config config_;
    std::vector<float> silenceEmbedding_;
};

}  // namespace vocalith
