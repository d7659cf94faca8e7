#pragma once
// The entry points of the Pocket pipeline: one-shot synthesis of a text into WAV bytes and streaming
// synthesis into audio frames. Each takes the loaded models from the model store of an explicit
// context (withModelStore makes one), plans the text and starts the frame generation; the generator
// keeps the models it was given and never reads the store again.
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsFrameGeneration.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsModelStore.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsRecords.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsSession.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace vocalith::PocketTtsSynthesizer {

struct Context {
    PocketTtsModelStore* modelStore = nullptr;  // none: every driver refuses to run
};

// Runs the operation with a context holding the store; the context ends with the operation.
template <class Operation>
decltype(auto) withModelStore(PocketTtsModelStore& store, Operation&& operation) {
    const Context context{&store};
    return std::forward<Operation>(operation)(context);
}

// The requested settings of one call; absent temperature and seed take the language's default
// temperature and 64 random bits.
struct SynthesisOptions {
    std::optional<float> temperature;
    std::optional<std::uint64_t> seed;
    bool deEss = false;  // one-shot only
    std::int64_t maxTokensPerChunk = 512;
    PocketTtsLanguage language = PocketTtsLanguage::english;

    static SynthesisOptions defaults() { return {}; }
};

// Every driver throws PocketTTSError.processingFailed "PocketTtsSynthesizer requires a model store
// context." without a store, and refuses a negative or non-finite temperature. A missing store item
// is PocketTTSError.modelNotFound, raised before any model runs.
SynthesisResult synthesize(const Context& context, std::string_view text, const std::string& voice,
                           const SynthesisOptions& options);
SynthesisResult synthesize(const Context& context, std::string_view text, const PocketTtsVoiceData& voiceData,
                           const SynthesisOptions& options);
// Generation errors end the returned stream rather than this call.
std::shared_ptr<FrameStream> synthesizeStreaming(const Context& context, std::string_view text,
                                                 const std::string& voice, const SynthesisOptions& options);
std::shared_ptr<FrameStream> synthesizeStreaming(const Context& context, std::string_view text,
                                                 const PocketTtsVoiceData& voiceData, const SynthesisOptions& options);

// A started incremental session with the voice prefix computed once: the key-value-cache path, or
// for the "ane-state" placement makeStateSession (macOS 15 or later). The chunk budget is the
// requested maxTokensPerChunk within the room the voice leaves.
std::shared_ptr<PocketTtsSession> makeSession(const Context& context, const PocketTtsVoiceData& voiceData,
                                              const SynthesisOptions& options);
std::shared_ptr<PocketTtsSession> makeStateSession(const Context& context, const PocketTtsVoiceData& voiceData,
                                                   const SynthesisOptions& options);

// The one-shot clean-up when de-essing: a one-pole high-pass at 80 Hz from the second sample on
// (coefficient 0.9794857, x[0] kept), then the de-esser at 24 kHz, 6 kHz, −3 dB.
void oneShotDeEss(std::span<float> samples);

}  // namespace vocalith::PocketTtsSynthesizer
