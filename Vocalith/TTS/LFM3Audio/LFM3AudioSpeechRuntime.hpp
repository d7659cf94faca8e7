#pragma once
// The per-pack speech state of the audio language model and what a synthesis returns.
#include "Vocalith/TTS/LFM3Audio/LFM3AudioCodecWorker.hpp"
#include "Vocalith/TTS/LFM3Audio/LFM3AudioDepthDecoder.hpp"
#include "Vocalith/TTS/LFM3Audio/LFM3AudioSpeechModels.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vocalith {

enum class LFM3AudioVoice { female, male };
std::string rawValue(LFM3AudioVoice voice);
std::optional<LFM3AudioVoice> lfm3AudioVoice(const std::string& raw);

struct LFM3AudioSynthesis {
    std::vector<float> samples;  // 24 kHz mono
    int sampleRate = 24000;
    std::int64_t frames = 0;     // audio frames, end-of-audio frames not counted
    bool finished = false;       // the model ended its turn itself
    double processingTime = 0;   // seconds, waiting for the lock not counted
    std::optional<double> firstAudioLatency;

    double duration() const { return double(samples.size()) / double(sampleRate); }
    double rtfx() const { return processingTime > 0 ? duration() / processingTime : 0; }
};

// Called from the decoding thread with each non-empty chunk, in order.
using LFM3AudioListener = std::function<void(const std::vector<float>&)>;

class LFM3AudioSpeechRuntime {
public:
    // invalidModel "no depth decoder loaded" with neither depth decoder; the depth decoder's and
    // codec worker's construction errors pass through.
    LFM3AudioSpeechRuntime(const LFM3AudioSpeechModels& models, std::shared_ptr<LFM3AudioDepthModel> coreAIDepth);

    LFM3AudioSpeechModels models;
    LFM3AudioSpeechSampling sampling;
    std::optional<LFM3AudioDepthDecoder> coreMLDepth;
    std::shared_ptr<LFM3AudioDepthModel> coreAIDepth;
    LFM3AudioCodebookEmbedding codebook;
    LFM3AudioCodecWorker codecWorker;
    LFM3AudioPresenceHistory history;
    std::vector<float> uniforms;
};

}  // namespace vocalith
