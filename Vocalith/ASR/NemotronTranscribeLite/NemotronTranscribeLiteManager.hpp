#pragma once
// Nemotron 3.5 Transcribe Lite: a whole recording of 16 kHz mono audio into words with start times.
// Log-mel features of the whole recording (the model set's window and filter bank), normalised per
// band, go through the encoder in 40 s windows with 4 s of context on each side; the stitched
// encoder states go through the CTC head over the same windows; the token ids are decoded greedily.
// Speaker-attributed transcription runs the Nemotron-3 diarizer beside it and gives each word the
// most probable active speaker near its start. Operations run one at a time.
#include "Vocalith/ASR/NemotronTranscribeLite/NemotronTranscribeLiteModels.hpp"
#include "Vocalith/Shared/Audio/AudioMelSpectrogram.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

namespace vocalith {

struct NemotronTranscribeLiteWord {
    std::string text;
    double start = 0;  // seconds from the beginning of the audio
    std::optional<int> speaker;
    bool operator==(const NemotronTranscribeLiteWord&) const = default;

    // {"text", "start"} and "speaker" only when present.
    std::string jsonText() const;
    static NemotronTranscribeLiteWord fromJSON(const std::string& text);
};

struct NemotronTranscribeLiteResult {
    struct Timings {
        double encoderSeconds = 0;
        double ctcSeconds = 0;
        std::optional<double> diarizerSeconds;
        double totalSeconds = 0;
    };
    struct Turn {
        std::optional<int> speaker;
        double start = 0;
        std::vector<NemotronTranscribeLiteWord> words;
        std::string text() const;
        bool operator==(const Turn&) const = default;
    };

    std::vector<NemotronTranscribeLiteWord> words;
    double durationSeconds = 0;
    Timings timings;

    std::string text() const;
    // Runs of words with equal speakers (two absent speakers are equal).
    std::vector<Turn> turns() const;
    double rtfx() const { return timings.totalSeconds > 0 ? durationSeconds / timings.totalSeconds : 0; }
};

class NemotronTranscribeLiteManager {
public:
    // One model window, in mel frames (encoder pass) or encoder frames (CTC pass).
    struct Window {
        int start, end, contextStart, contextEnd;
        bool operator==(const Window&) const = default;
    };
    struct Encoded {
        std::vector<float> states;  // channel-major: 1280 rows of `frames`
        int frames = 0;
    };
    struct TimedPiece {
        double start;
        std::string text;
        bool operator==(const TimedPiece&) const = default;
    };

    static std::unique_ptr<NemotronTranscribeLiteManager> load(coreml::MLComputeUnits computeUnits,
                                                               const DownloadProgressHandler& progressHandler = {});
    explicit NemotronTranscribeLiteManager(NemotronTranscribeLiteModels models);

    void warmup();
    // Converter errors pass through.
    NemotronTranscribeLiteResult transcribe(const std::filesystem::path& audioURL);
    // ASRError::invalidAudioData under 320 samples; ASRError::processingFailed for a missing or
    // malformed model output; prediction errors pass through.
    NemotronTranscribeLiteResult transcribe(std::span<const float> audio);
    // The diarizer (Nemotron-3, offline preset, from the models folder) runs on a thread of its own
    // beside the transcription; a transcription error stops it and is the one thrown. The stop reaches
    // both into their predictions: a stop ends the call with platform::CancellationError.
    NemotronTranscribeLiteResult transcribeWithSpeakers(std::span<const float> audio,
                                                        coreml::MLComputeUnits diarizerComputeUnits,
                                                        std::stop_token stop = {});

    Encoded encode(std::span<const float> audio, const std::stop_token& stop = {});
    std::vector<int32_t> runCtcHead(const std::vector<float>& states, int frames, const std::stop_token& stop = {});

    static std::vector<Window> windows(int frames, int core, int context);
    // Band-major (bands × frames) from frame-major, each band normalised over its first `valid`
    // frames (mean and unbiased deviation in double); later frames 0.
    static std::vector<float> normalizePerFeature(std::span<const float> frameMajor, int frames, int valid, int nMels);
    static std::vector<TimedPiece> greedyWords(std::span<const int32_t> tokenIds,
                                               const std::vector<std::string>& vocabulary);

private:
    std::shared_ptr<coreml::MLFeatureProvider> predict(
        coreml::MLModel& model, std::map<std::string, std::shared_ptr<coreml::MLMultiArray>> inputs,
        const std::stop_token& stop = {});
    NemotronTranscribeLiteResult transcribeLocked(std::span<const float> audio, const std::stop_token& stop = {});

    NemotronTranscribeLiteModels models_;
    AudioMelSpectrogram mel_;
    std::mutex mutex_;
};

namespace NemotronTranscribeLiteSpeakers {
// One slot index per word: diarizer frames (10 ms) pooled to encoder frames, aligned to
// `encoderFrames`, brief speakers dropped, then the most probable active slot at or near each
// word's start (the previous word's, or 0, when none is near).
std::vector<int> speakers(const std::vector<NemotronTranscribeLiteWord>& words, std::span<const float> probabilities,
                          int diarizerFrames, int encoderFrames, int speakers);
std::vector<float> align(std::span<const float> matrix, int speakers, int frames);
std::vector<float> dropShortSpeakers(std::vector<float> matrix, int speakers, float threshold, int minFrames);
}  // namespace NemotronTranscribeLiteSpeakers

}  // namespace vocalith
