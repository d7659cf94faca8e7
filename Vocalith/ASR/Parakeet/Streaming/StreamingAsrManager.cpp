/*
 * Holds the buffering steps that chunked engines share, as free functions without state of their
 * own: the caller passes in its audio list, token ids and chunk counter, and they change these in
 * place. None of them takes a lock, so the caller must keep other threads away from the lists
 * meanwhile.
 */
#include "Vocalith/ASR/Parakeet/Streaming/StreamingAsrManager.hpp"

#include <stdexcept>

namespace vocalith::StreamingAsrUtils {

void appendAudio(const platform::PcmBuffer& buffer, const AudioConverter& converter, std::vector<float>& to) {
    std::vector<float> samples = converter.resampleBuffer(buffer);
    AudioConverter::makeRecordable(samples);
    to.insert(to.end(), samples.begin(), samples.end());
}

void resetSharedState(std::vector<float>& audioBuffer, std::vector<int64_t>& accumulatedTokenIds,
                      int64_t& processedChunks) {
    audioBuffer.clear();
    accumulatedTokenIds.clear();
    processedChunks = 0;
}

bool processRemainingAudio(std::vector<float>& audioBuffer, int64_t chunkSamples,
                           const std::function<void(std::span<const float>)>& processChunk) {
    if (chunkSamples <= 0) throw std::invalid_argument("processRemainingAudio: chunkSamples must be positive");
    const auto chunk = static_cast<std::size_t>(chunkSamples);
    bool processed = false;
    // Every complete chunk first: dropping all but one (as a single padded step would) loses audio
    // that was appended without processing.
    while (audioBuffer.size() >= chunk) {
        processChunk(std::span<const float>(audioBuffer.data(), chunk));
        audioBuffer.erase(audioBuffer.begin(), audioBuffer.begin() + static_cast<std::ptrdiff_t>(chunk));
        processed = true;
    }
    if (audioBuffer.empty()) return processed;
    // Here 0 < size < chunk holds, so resize only adds zeros and cuts no audio.
    audioBuffer.resize(chunk, 0.0f);
    processChunk(std::span<const float>(audioBuffer.data(), chunk));
    audioBuffer.clear();
    return true;
}

std::string decodeTokens(const std::vector<int64_t>& ids, const Tokenizer& tokenizer) { return tokenizer.decode(ids); }

}  // namespace vocalith::StreamingAsrUtils
