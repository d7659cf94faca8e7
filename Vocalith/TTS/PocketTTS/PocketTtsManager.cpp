/*
 * Fronts the Pocket engine: it settles a call's voice and temperature, then runs the synthesizer
 * on the model store's models. Synthesis, streaming and sessions first pass through `resolve`,
 * which throws unless `initialize` has succeeded, and then do their work inside `withModelStore`.
 * The mutex guards the initialized flag and the default voice, and is held only for brief reads
 * and writes, not during loading or synthesis. Voice cloning skips `resolve` and loads the Mimi
 * encoder when asked; its result can be saved, or passed to the overloads that take voice data.
 */
#include "Vocalith/TTS/PocketTTS/PocketTtsManager.hpp"

#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsVoiceCloner.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsFileWrite.hpp"

namespace vocalith {
namespace {

// Built on first use, so it doesn't depend on the order in which static objects are set up.
const AppLogger& managerLogger() {
    static const AppLogger logger("PocketTtsManager");
    return logger;
}

}  // namespace

// The language goes to the store and is also kept here, because the default temperature and the
// synthesis options depend on it; both must name the same pack.
PocketTtsManager::PocketTtsManager(std::string defaultVoice, PocketTtsLanguage language,
                                   std::optional<std::filesystem::path> directory, PocketTtsPrecision precision,
                                   PocketTtsModelPlacement placement, PocketTtsComputeUnits computeUnits)
    : modelStore_(std::make_unique<PocketTtsModelStore>(language, std::move(directory), precision, placement,
                                                        std::move(computeUnits))),
      defaultVoice_(std::move(defaultVoice)),
      language_(language) {}

// The answer can be out of date as soon as the lock is released, so synthesis calls make their own
// check in `resolve`.
bool PocketTtsManager::isAvailable() const {
    std::lock_guard lock(mutex_);
    return isInitialized_;
}

void PocketTtsManager::initialize() {
    // Loading comes before the flag and outside the lock: if it throws, the flag keeps its value,
    // and `isAvailable` doesn't wait for a long load.
    modelStore_->loadIfNeeded();
    {
        std::lock_guard lock(mutex_);
        isInitialized_ = true;
    }
    managerLogger().notice("PocketTtsManager initialized");
}

// Only the flag changes here. Calls already past `resolve` carry on, and later ones throw until
// `initialize` runs again.
void PocketTtsManager::cleanup() {
    std::lock_guard lock(mutex_);
    isInitialized_ = false;
}

// The name isn't checked here. It applies to calls that resolve afterwards; a running call keeps
// the copy it took.
void PocketTtsManager::setDefaultVoice(std::string voice) {
    std::lock_guard lock(mutex_);
    defaultVoice_ = std::move(voice);
}

// Takes one snapshot of the settings, so a concurrent `setDefaultVoice` can't change a call
// halfway. Given values win over defaults: with no temperature, `english` gets 0.3, while a given
// 0.5 stays 0.5.
PocketTtsManager::Settings PocketTtsManager::resolve(const std::optional<std::string>& voice,
                                                     std::optional<float> temperature) const {
    Settings settings;
    // No method here writes language_ after construction, so it is read before taking the lock.
    settings.temperature = temperature.value_or(defaultTemperature(language_));
    std::lock_guard lock(mutex_);
    // This check applies even when the caller names a voice and the default isn't needed.
    if (!isInitialized_) throw PocketTTSError::modelNotFound("PocketTTS model not initialized");
    settings.voice = voice.value_or(defaultVoice_);
    return settings;
}

PocketTtsSynthesizer::SynthesisOptions PocketTtsManager::options(float temperature, bool deEss,
                                                                 std::int64_t maxTokensPerChunk,
                                                                 std::optional<std::uint64_t> seed) const {
    PocketTtsSynthesizer::SynthesisOptions out;
    out.temperature = temperature;
    out.seed = seed;
    out.deEss = deEss;
    out.maxTokensPerChunk = maxTokensPerChunk;
    out.language = language_;
    return out;
}

// Shares the path of `synthesizeDetailed` and drops everything but the audio bytes.
std::vector<std::uint8_t> PocketTtsManager::synthesize(std::string_view text, std::optional<std::string> voice,
                                                       std::optional<float> temperature, bool deEss,
                                                       std::int64_t maxTokensPerChunk) {
    return synthesizeDetailed(text, std::move(voice), temperature, deEss, maxTokensPerChunk).audio;
}

std::vector<std::uint8_t> PocketTtsManager::synthesize(std::string_view text, const PocketTtsVoiceData& voiceData,
                                                       std::optional<float> temperature, bool deEss,
                                                       std::int64_t maxTokensPerChunk) {
    // The voice comes from voiceData, so settings.voice goes unused; the call still supplies the
    // temperature and the initialized check.
    const Settings settings = resolve(std::nullopt, temperature);
    return PocketTtsSynthesizer::withModelStore(*modelStore_,
                                                [&](const PocketTtsSynthesizer::Context& context) {
                                                    return PocketTtsSynthesizer::synthesize(
                                                        context, text, voiceData,
                                                        options(settings.temperature, deEss, maxTokensPerChunk));
                                                })
        .audio;
}

PocketTtsSynthesizer::SynthesisResult PocketTtsManager::synthesizeDetailed(std::string_view text,
                                                                           std::optional<std::string> voice,
                                                                           std::optional<float> temperature, bool deEss,
                                                                           std::int64_t maxTokensPerChunk) {
    const Settings settings = resolve(voice, temperature);
    // The lambda's result is passed back through `withModelStore`, so the model context is used
    // only inside the call.
    return PocketTtsSynthesizer::withModelStore(*modelStore_, [&](const PocketTtsSynthesizer::Context& context) {
        return PocketTtsSynthesizer::synthesize(context, text, settings.voice,
                                                options(settings.temperature, deEss, maxTokensPerChunk));
    });
}

std::shared_ptr<PocketTtsSynthesizer::FrameStream> PocketTtsManager::synthesizeStreaming(
    std::string_view text, std::optional<std::string> voice, std::optional<float> temperature,
    std::int64_t maxTokensPerChunk) {
    const Settings settings = resolve(voice, temperature);
    return PocketTtsSynthesizer::withModelStore(*modelStore_, [&](const PocketTtsSynthesizer::Context& context) {
        // De-essing is fixed to off for streams, which offer no parameter for it.
        return PocketTtsSynthesizer::synthesizeStreaming(context, text, settings.voice,
                                                         options(settings.temperature, false, maxTokensPerChunk));
    });
}

std::shared_ptr<PocketTtsSynthesizer::FrameStream> PocketTtsManager::synthesizeStreaming(
    std::string_view text, const PocketTtsVoiceData& voiceData, std::optional<float> temperature,
    std::int64_t maxTokensPerChunk) {
    // As in the `synthesize` overload with voice data, only the temperature and the initialized
    // check matter here.
    const Settings settings = resolve(std::nullopt, temperature);
    return PocketTtsSynthesizer::withModelStore(*modelStore_, [&](const PocketTtsSynthesizer::Context& context) {
        return PocketTtsSynthesizer::synthesizeStreaming(context, text, voiceData,
                                                         options(settings.temperature, false, maxTokensPerChunk));
    });
}

std::shared_ptr<PocketTtsSession> PocketTtsManager::makeSession(std::optional<std::string> voice,
                                                                std::optional<float> temperature,
                                                                std::optional<std::uint64_t> seed) {
    const Settings settings = resolve(voice, temperature);
    // A session is built from voice data, not a name, so the store looks the voice up first; if
    // that throws, no session is started.
    const auto voiceData = modelStore_->voiceData(settings.voice);
    return PocketTtsSynthesizer::withModelStore(*modelStore_, [&](const PocketTtsSynthesizer::Context& context) {
        // 512 equals PocketTtsConstants::maxTokensPerChunk. Sessions are the only callers that
        // pass a seed on.
        return PocketTtsSynthesizer::makeSession(context, voiceData, options(settings.temperature, false, 512, seed));
    });
}

std::shared_ptr<PocketTtsSession> PocketTtsManager::makeSession(const PocketTtsVoiceData& voiceData,
                                                                std::optional<float> temperature,
                                                                std::optional<std::uint64_t> seed) {
    const Settings settings = resolve(std::nullopt, temperature);
    return PocketTtsSynthesizer::withModelStore(*modelStore_, [&](const PocketTtsSynthesizer::Context& context) {
        return PocketTtsSynthesizer::makeSession(context, voiceData, options(settings.temperature, false, 512, seed));
    });
}

// The audio is complete in memory before the file is touched, so a synthesis that throws leaves an
// existing destination alone.
void PocketTtsManager::synthesizeToFile(std::string_view text, const std::filesystem::path& outputURL,
                                        std::optional<std::string> voice, std::optional<float> temperature, bool deEss,
                                        std::int64_t maxTokensPerChunk) {
    // `resolve` would fill in the same default, so an absent temperature gives the same audio
    // settings as a direct `synthesize` call.
    const auto bytes = synthesize(text, std::move(voice), temperature.value_or(defaultTemperature(language_)), deEss,
                                  maxTokensPerChunk);
    PocketTtsFileWrite::replaceFile(outputURL, bytes);
    // Logs the file name without its folder.
    managerLogger().notice("Saved synthesized audio to: " + outputURL.filename().string());
}

bool PocketTtsManager::isVoiceCloningAvailable() const { return modelStore_->isMimiEncoderAvailable(); }

// Makes no initialized check: the encoder is loaded on demand, apart from the models `initialize`
// asks for.
PocketTtsVoiceData PocketTtsManager::cloneVoice(const std::filesystem::path& audioFile) {
    modelStore_->loadMimiEncoderIfNeeded();
    return modelStore_->cloneVoice(audioFile);
}

// No sample rate travels with the samples and nothing is converted here; they go to the store as
// given.
PocketTtsVoiceData PocketTtsManager::cloneVoice(std::span<const float> samples) {
    modelStore_->loadMimiEncoderIfNeeded();
    return modelStore_->cloneVoice(samples);
}

// Needs neither the store nor `initialize`, since it works on the voice data alone.
void PocketTtsManager::saveClonedVoice(const PocketTtsVoiceData& voice, const std::filesystem::path& file) {
    PocketTtsVoiceCloner::saveVoice(voice, file);
}

PocketTtsVoiceData PocketTtsManager::cloneVoiceToFile(const std::filesystem::path& audioFile,
                                                      const std::filesystem::path& file) {
    modelStore_->loadMimiEncoderIfNeeded();
    auto voice = modelStore_->cloneVoice(audioFile);
    // Saving follows a successful clone, so a failed clone writes nothing. If saving throws, the
    // caller doesn't receive the voice either.
    PocketTtsVoiceCloner::saveVoice(voice, file);
    return voice;
}

// The result fits the `synthesize`, `synthesizeStreaming` and `makeSession` overloads that take
// voice data, so a saved voice can be used without the encoder.
PocketTtsVoiceData PocketTtsManager::loadClonedVoice(const std::filesystem::path& file) {
    return PocketTtsVoiceCloner::loadVoice(file);
}

}  // namespace vocalith
