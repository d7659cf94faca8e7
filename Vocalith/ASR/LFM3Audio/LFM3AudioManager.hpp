#pragma once
// The public face of the audio language model: offline transcription of samples or files through
// the log-mel front end, the audio encoder and the greedy decoding of the staged backbone. Every
// operation that uses the model's context holds a first-come lock from start to end.
#include "Vocalith/ASR/LFM3Audio/LFM3AudioConfig.hpp"
#include "Vocalith/ASR/LFM3Audio/LFM3AudioEncoder.hpp"
#include "Vocalith/ASR/LFM3Audio/LFM3AudioLanguageModel.hpp"
#include "Vocalith/ASR/LFM3Audio/LFM3AudioLogMel.hpp"
#include "Vocalith/ASR/LFM3Audio/LFM3AudioModels.hpp"
#include "Vocalith/ASR/LFM3Audio/LFM3AudioTokenizer.hpp"
#include "Vocalith/TTS/LFM3Audio/LFM3AudioSpeechRuntime.hpp"
#include "platform/concurrency/FirstComeLock.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vocalith {

struct LFM3AudioTranscription {
    std::string text;
    double audioDuration = 0;   // seconds
    double processingTime = 0;  // seconds, waiting for the lock not counted
    std::int64_t tokenCount = 0;

    double rtfx() const { return processingTime > 0 ? audioDuration / processingTime : 0; }
};

class LFM3AudioManager {
public:
    // Most tokens one segment decodes.
    static constexpr std::int64_t maxSegmentTokens = 1024;

    static std::unique_ptr<LFM3AudioManager> downloadAndLoad(
        LFM3AudioBackend backend = LFM3AudioBackend::coreML, bool includeSpeech = false,
        const LFM3AudioComputeUnits& computeUnits = LFM3AudioComputeUnits::defaults(),
        const DownloadProgressHandler& progressHandler = {});
    // Throws what reading the tokenizer and building the backbone and encoder report.
    explicit LFM3AudioManager(const LFM3AudioModels& models);
    // Over ready parts (the backbone is any language model).
    LFM3AudioManager(LFM3AudioTokenizer tokenizer, std::unique_ptr<LFM3AudioLanguageModel> languageModel,
                     std::unique_ptr<LFM3AudioCoreMLEncoder> encoder,
                     std::unique_ptr<LFM3AudioSpeechRuntime> speech = nullptr);

    LFM3AudioBackend backend() const { return LFM3AudioBackend::coreML; }
    bool includesSpeech() const { return speech_ != nullptr; }

    // Speaks `text` as 24 kHz samples. Throws liveSessionActive during a live session and
    // speechNotLoaded without speech models, both before waiting; a generation failure, else a
    // decoding failure. `onAudio` gets each decoded chunk on the decoding thread. maxFrames ≤ 0
    // still runs one audio step.
    LFM3AudioSynthesis synthesize(const std::string& text, LFM3AudioVoice voice, const std::string& language,
                                  std::optional<std::uint64_t> seed = std::nullopt, std::int64_t maxFrames = 2000,
                                  const LFM3AudioListener& onAudio = {});

    // Mono 16 kHz samples. Throws LFM3AudioError liveSessionActive during a live session (before
    // waiting); what the front end, encoder, tokenizer and backbone throw passes unchanged.
    LFM3AudioTranscription transcribe(std::span<const float> samples,
                                      const std::optional<std::string>& language = std::nullopt);
    // Any audio file the converter reads, resampled to mono 16 kHz first (its errors before the lock).
    LFM3AudioTranscription transcribe(const std::filesystem::path& file,
                                      const std::optional<std::string>& language = std::nullopt);

    // Live transcription. start throws liveSessionActive during a session and what preparing the
    // live backbone functions throws (the session then removed); it waits for the context's holder,
    // so that a finish still running never sees the encoder reset under it. append returns the
    // transcript so far, finish the trimmed transcript and ends the session whatever happens; both
    // throw noLiveSession without a session. A failed append keeps the session as it was.
    void startLiveTranscription();
    std::string appendLiveAudio(std::span<const float> samples);
    std::string finishLiveTranscription();
    void cancelLiveTranscription();
    std::string liveTranscript() const;

    static constexpr std::int64_t liveChunkFrames = 96;
    static constexpr std::int64_t liveRestartChunks = 31;
    static constexpr std::int64_t liveBudget = 48;
    static constexpr std::int64_t liveFinalBudget = 96;
    // The chunks a finish cuts from `frames` buffered frames, in order: 96-frame chunks while more
    // than 96 remain, then the rest (0 to 96 frames) as the final chunk.
    static std::vector<std::int64_t> finishChunkFrames(std::int64_t frames);

    // Callers queued for the context behind its holder.
    std::size_t waitingCount() const { return lock_.waitingCount(); }

protected:
    bool liveActive() const;

private:
    struct LiveState {
        LFM3AudioMelStream melStream;
        LFM3AudioEncoderPlanner planner{12, 31, 32};
        LFM3AudioMelBuffer melBuffer;
        std::vector<std::int32_t> pendingIds;
        bool fresh = true;
        std::int64_t chunks = 0;
        std::vector<std::int32_t> tokens;
    };

    void processChunk(LiveState& state, const LFM3AudioMelBuffer& frames, bool final);
    std::string transcriptOf(const std::vector<std::int32_t>& tokens) const;
    std::vector<std::int32_t> decodeSegment(std::span<const float> samples, const std::optional<std::string>& language);

    mutable std::mutex mutex_;  // over the tokenizer's cache and the session flag
    platform::FirstComeLock lock_;
    LFM3AudioTokenizer tokenizer_;
    std::unique_ptr<LFM3AudioLanguageModel> languageModel_;
    std::unique_ptr<LFM3AudioCoreMLEncoder> encoder_;
    std::unique_ptr<LFM3AudioSpeechRuntime> speech_;
    LFM3AudioLogMel mel_;
    std::vector<std::int32_t> livePrompt_;
    std::optional<LiveState> live_;
    // Which session live_ is: an append stores its work only into the session it began with.
    std::uint64_t generation_ = 0;
};

}  // namespace vocalith
