/*
 * Turns loaded packs into speech through one chain of calls: the file form calls the WAV form,
 * which calls the samples form, which drains the stream form, which opens a session with
 * makeSession. Loading builds a pack without the lock and then publishes it under the mutex with a
 * new generation number. Each request works on its own copy of the published pack, so a load in
 * between changes only later requests. The generation number ties the shared voice cache to the
 * pack its snapshots came from. A load must succeed before any session or synthesis call.
 */
#include "Vocalith/TTS/PocketTTS/Small/PocketTtsSmallManager.hpp"

#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/Audio/AudioWAV.hpp"
#include "Vocalith/Shared/DecimalText.hpp"
#include "Vocalith/Shared/Elapsed.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.hpp"
#include "Vocalith/TTS/PocketTTS/Plimet/PlimetTextNormalizer.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTtsFileWrite.hpp"
#include "Vocalith/TTS/PocketTTS/Small/PocketTtsSmallDownloader.hpp"
#include "platform/host/Random.hpp"

#include <algorithm>
#include <chrono>

namespace vocalith {
namespace {

// Whatever "arch.json" says, the manager's audio is 24 kHz.
constexpr double kSmallManagerSampleRate = 24000.0;

const AppLogger& smallManagerLogger() {
    static const AppLogger logger("PocketTtsSmallManager");
    return logger;
}

// Fills the eight bytes of the integer in place, so every 64-bit value, zero included, is a
// possible seed.
std::uint64_t smallManagerRandomSeed() {
    std::uint64_t seed = 0;
    platform::randomBytes(std::as_writable_bytes(std::span(&seed, 1)));
    return seed;
}

}  // namespace

// Loads nothing. The qualified vocalith::defaultVoice is needed because the member function of the
// same name would hide the free one.
PocketTtsSmallManager::PocketTtsSmallManager(PocketTtsSmallModel model, std::optional<std::string> defaultVoice,
                                             coreml::MLComputeUnits computeUnits,
                                             PocketTtsSmallMimiPrecision mimiPrecision)
    : model_(model),
      computeUnits_(computeUnits),
      mimiPrecision_(mimiPrecision),
      defaultVoice_(defaultVoice ? std::move(*defaultVoice) : std::string(vocalith::defaultVoice(model))) {}

bool PocketTtsSmallManager::isInitialized() const {
    std::lock_guard lock(mutex_);
    return loaded_.has_value();
}

// Returns a copy, which stays valid when a later load replaces the pack.
std::optional<PocketTtsSmallArch> PocketTtsSmallManager::arch() const {
    std::lock_guard lock(mutex_);
    if (!loaded_) return std::nullopt;
    return loaded_->constants->arch;
}

std::string PocketTtsSmallManager::defaultVoice() const {
    std::lock_guard lock(mutex_);
    return defaultVoice_;
}

// The name is not checked against the pack here; it is first looked up when makeSession is called
// without a voice.
void PocketTtsSmallManager::setDefaultVoice(std::string voice) {
    std::lock_guard lock(mutex_);
    defaultVoice_ = std::move(voice);
}

void PocketTtsSmallManager::initialize(const std::optional<std::filesystem::path>& directory,
                                       const DownloadProgressHandler& progressHandler) {
    load(PocketTtsSmallDownloader::ensurePack(model_, directory, progressHandler));
}

// Constants and models are read before the lock is taken, so an exception from either leaves the
// old pack and its cache in place, and other calls are not held up meanwhile. When two loads
// overlap, the last one to reach the lock wins.
void PocketTtsSmallManager::load(const std::filesystem::path& directory) {
    auto constants = std::make_shared<const PocketTtsSmallConstants>(PocketTtsSmallConstants::load(directory));
    const auto start = std::chrono::steady_clock::now();
    auto models = PocketTtsSmallModels::load(directory, computeUnits_, mimiPrecision_);
    const double seconds = secondsSince(start);
    // Refers into the object held by the local pointer, so the log line below can use it even if
    // another load has already replaced loaded_.
    const auto& arch = constants->arch;
    {
        std::lock_guard lock(mutex_);
        // The counter rises before it is stored: the first load is generation 1, the next 2. The
        // cache is emptied under the same lock, so no reader sees the new pack with old snapshots.
        loaded_ = Loaded{constants, std::move(models), directory, ++loads_};
        voiceCache_.clear();
    }
    smallManagerLogger().info("Loaded PocketTTS " + std::string(rawValue(model_)) + " (" + std::to_string(arch.dModel) +
                              "-d, " + std::to_string(arch.numLayers) + "L, mimi " +
                              std::string(rawValue(mimiPrecision_)) + ") in " + fixedText(seconds, 2) + "s");
}

// The copy shares ownership of the constants and models, which keeps them alive for a caller while
// a newer pack takes over.
PocketTtsSmallManager::Loaded PocketTtsSmallManager::loaded() const {
    std::lock_guard lock(mutex_);
    if (!loaded_) throw PocketTTSError::modelNotFound("PocketTTS small model not initialized");
    return *loaded_;
}

std::vector<std::string> PocketTtsSmallManager::availableVoices() const { return loaded().constants->voiceNames(); }

std::shared_ptr<PocketTtsSmallSession> PocketTtsSmallManager::makeSession(std::optional<std::string> voice,
                                                                          std::optional<float> temperature,
                                                                          std::optional<std::uint64_t> seed) {
    const Loaded pack = loaded();
    auto engine = std::make_unique<PocketTtsSmallEngine>(pack.models, pack.constants);
    std::optional<PocketTtsStateEngine::Fp16Snapshot> snapshot;
    std::string name;
    {
        std::lock_guard lock(mutex_);
        name = voice ? std::move(*voice) : defaultVoice_;
        // A hit counts only if the pack is still the one copied above. Say this request copied
        // generation 1, then a load made it 2 and another request cached the same voice: that
        // snapshot belongs to generation 2, so this request skips it and builds its own. loaded_
        // holds a value here because loaded() did not throw and nothing empties it afterwards.
        if (const auto it = voiceCache_.find(name); it != voiceCache_.end() && loaded_->generation == pack.generation)
            snapshot = it->second;
    }
    // Runs without the lock, so two first requests for one voice may both build the snapshot; the
    // later one simply overwrites the entry.
    if (!snapshot) {
        if (pack.constants->hasKVSnapshot(name)) {
            snapshot = engine->fp16Snapshot(pack.constants->loadVoice(name));
        } else {
            const auto conditioning = pack.constants->loadVoiceConditioning(name);
            // The caches must start from zero, since the captured snapshot is to hold this voice's
            // conditioning and nothing else.
            engine->resetToZero();
            engine->prefill(conditioning.rows, conditioning.count);
            snapshot = engine->captureSnapshot();
        }
        std::lock_guard lock(mutex_);
        // A snapshot of a pack replaced meanwhile would not fit the new one.
        if (loaded_ && loaded_->generation == pack.generation) voiceCache_[name] = *snapshot;
    }
    PocketTtsSmallSession::TextNormalizer normalizer;
    if (model_ == PocketTtsSmallModel::plimet31m)
        normalizer = [](std::string_view text) { return PlimetTextNormalizer::normalize(text); };
    // Tests presence, not value, so a caller's seed of 0 is kept.
    const std::uint64_t settledSeed = seed ? *seed : smallManagerRandomSeed();
    auto session = PocketTtsSmallSession::make(std::move(engine), pack.constants, std::move(*snapshot), temperature,
                                               settledSeed, std::move(normalizer));
    session->start();
    return session;
}

std::shared_ptr<PocketTtsSynthesizer::FrameStream> PocketTtsSmallManager::synthesizeStreaming(
    std::string_view text, std::optional<std::string> voice, std::optional<float> temperature,
    std::optional<std::uint64_t> seed) {
    auto session = makeSession(std::move(voice), temperature, seed);
    session->enqueue(text);
    session->finish();
    auto frames = session->frames();
    // Taken before frames is moved into the deleter below. The returned pointer does not own the
    // stream by itself; the deleter's captures do.
    PocketTtsSynthesizer::FrameStream* stream = frames.get();
    // The caller's handle keeps the session: releasing it first cancels the stream (which stops
    // generation), then lets the session go, whose destructor waits for its thread.
    return std::shared_ptr<PocketTtsSynthesizer::FrameStream>(
        stream, [frames = std::move(frames), session = std::move(session)](PocketTtsSynthesizer::FrameStream*) mutable {
            frames.reset();
            session.reset();
        });
}

std::vector<float> PocketTtsSmallManager::synthesizeSamples(std::string_view text, std::optional<std::string> voice,
                                                            std::optional<float> temperature,
                                                            std::optional<std::uint64_t> seed, bool deEss) {
    const auto start = std::chrono::steady_clock::now();
    const auto stream = synthesizeStreaming(text, std::move(voice), temperature, seed);
    std::vector<float> samples;
    std::int64_t frames = 0;
    // An exception from next() discards the samples gathered so far, and unwinding releases the
    // stream and its session.
    while (auto frame = stream->next()) {
        samples.insert(samples.end(), frame->samples.begin(), frame->samples.end());
        ++frames;
    }
    // Works on the joined samples, so it has to wait for the last frame.
    if (deEss) PocketTtsSynthesizer::oneShotDeEss(samples);
    const double audioSeconds = static_cast<double>(samples.size()) / kSmallManagerSampleRate;
    // Covers the whole request, including engine creation and a voice snapshot built on first use.
    // With 48,000 samples and 0.5 s elapsed, the log shows 2.00s audio, 500ms and RTFx 4.0; the
    // lower bound of a microsecond avoids a division by zero.
    const double elapsed = secondsSince(start);
    smallManagerLogger().info(std::string(rawValue(model_)) + ": " + std::to_string(frames) + " frames, " +
                              fixedText(audioSeconds, 2) + "s audio in " + fixedText(elapsed * 1000.0, 0) +
                              "ms (RTFx " + fixedText(audioSeconds / std::max(elapsed, 0.000001), 1) + ")");
    return samples;
}

std::vector<std::uint8_t> PocketTtsSmallManager::synthesize(std::string_view text, std::optional<std::string> voice,
                                                            std::optional<float> temperature,
                                                            std::optional<std::uint64_t> seed, bool deEss) {
    const auto samples = synthesizeSamples(text, std::move(voice), temperature, seed, deEss);
    return AudioWAV::data(samples, kSmallManagerSampleRate, true);
}

void PocketTtsSmallManager::synthesizeToFile(std::string_view text, const std::filesystem::path& outputURL,
                                             std::optional<std::string> voice, std::optional<float> temperature,
                                             std::optional<std::uint64_t> seed) {
    // All audio is finished in memory first, so a failed synthesis never reaches the file.
    const auto bytes = synthesize(text, std::move(voice), temperature, seed, true);
    PocketTtsFileWrite::replaceFile(outputURL, bytes);
}

}  // namespace vocalith
