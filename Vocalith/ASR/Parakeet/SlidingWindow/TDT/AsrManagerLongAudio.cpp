// The long-audio routes of the engine: audio beyond one model window and disk-backed files go to
// the chunk processor.
#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/AsrManager.hpp"
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.hpp"
#include "Vocalith/Shared/ASRConstants.hpp"
#include "Vocalith/Shared/Audio/AudioSourceFactory.hpp"

namespace vocalith {

// Hands a sample source to a ChunkProcessor together with this manager, the progress handler, the
// language and the stop token. The disk-backed route opens a file as such a source, checks its
// length and then takes the same path, keeping the release of the source and the progress session
// in its own hands.
ASRResult AsrManager::processLongAudio(const AudioSampleSource& source, int64_t totalSamples,
                                       std::chrono::steady_clock::time_point startTime,
                                       std::optional<Language> language, std::stop_token stop) {
    const ChunkProcessor processor(source, totalSamples, AppLogger("ChunkProcessor"), 2.0, 1280, 0);
    return processor.process(*this, startTime, progressHandler(), language, stop);
}

ASRResult AsrManager::transcribeDiskBacked(const std::filesystem::path& url, TdtDecoderState&,
                                           std::optional<Language> language, std::stop_token stop) {
    if (!isAvailable()) throw ASRError::notInitialized();
    const auto start = std::chrono::steady_clock::now();
    const AudioSourceFactory factory;
    const DiskBackedAudioSampleSource source = factory.makeDiskBackedSource(url, config_.sampleRate).source;
    const int64_t n = source.sampleCount();
    // Too short a file is refused before a progress session opens, so only the source has to be
    // released here.
    if (n < ASRConstants::minimumRequiredSamples(double(config_.sampleRate))) {
        source.cleanup();
        throw ASRError::invalidAudioData();
    }
    // A file of exactly maxModelSamples opens no session, and the finish and fail calls repeat
    // this test.
    const bool long_ = n > ASRConstants::maxModelSamples;
    if (long_) progressEmitter_.ensureSession();
    try {
        ASRResult result = processLongAudio(source, n, start, language, stop);
        source.cleanup();
        if (long_) progressEmitter_.finishSession();
        return result;
    } catch (...) {
        // The source is released on failure too, and the rethrow passes the original exception on.
        source.cleanup();
        if (long_) progressEmitter_.failSession(std::current_exception());
        throw;
    }
}

}  // namespace vocalith
