// The long-audio route of the engine: audio beyond one model window and disk-backed files go to
// the chunk processor, which is not part of this engine yet; the route refuses such audio.
#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/AsrManager.hpp"

namespace vocalith {

ASRResult AsrManager::processLongAudio(const AudioSampleSource&, int64_t totalSamples,
                                       std::chrono::steady_clock::time_point, std::optional<Language>,
                                       std::stop_token) {
    throw ASRError::processingFailed("Audio of " + std::to_string(totalSamples) +
                                     " samples needs the long-audio chunk processor, which is not available");
}

ASRResult AsrManager::transcribeDiskBacked(const std::filesystem::path& url, TdtDecoderState&, std::optional<Language>,
                                           std::stop_token) {
    if (!isAvailable()) throw ASRError::notInitialized();
    throw ASRError::processingFailed("Disk-backed transcription of " + url.string() +
                                     " needs the long-audio chunk processor, which is not available");
}

}  // namespace vocalith
