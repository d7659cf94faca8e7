/*
 * Ties one output capacity to one lazily loaded Nano model set and runs each request on it under a
 * single lock. The capacity is fixed at construction and reaches the loader on the first load;
 * synthesize then passes the lock on to a synthesizer made for that request, logs its timings and
 * hands its samples to the caller.
 */
#include "Vocalith/TTS/Chatterbox/Nano/ChatterboxNanoManager.hpp"

#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/TTS/Chatterbox/Pipeline/ChatterboxMLSupport.hpp"

#include <cassert>

namespace vocalith {
namespace {

// A function-local static is built on first use, and C++ makes that initialisation thread-safe.
const AppLogger& chatterboxNanoManagerLogger() {
    static const AppLogger logger("ChatterboxNanoManager");
    return logger;
}

}  // namespace

ChatterboxNanoManager::ChatterboxNanoManager(ChatterboxNanoOutputCapacity capacity)
    : ChatterboxNanoManager(capacity, [](ChatterboxNanoOutputCapacity chosen, const DownloadProgressHandler& handler) {
          return ChatterboxNanoModels::load(std::nullopt, chosen, handler);
      }) {}

ChatterboxNanoManager::ChatterboxNanoManager(ChatterboxNanoOutputCapacity capacity, Loader loader)
    : capacity_(capacity), loader_(std::move(loader)) {}

// Blocks while another thread loads or synthesizes, since both hold mutex_ throughout.
bool ChatterboxNanoManager::isLoaded() const {
    std::lock_guard lock(mutex_);
    return models_.has_value();
}

void ChatterboxNanoManager::initialize(const DownloadProgressHandler& progressHandler) {
    std::unique_lock lock(mutex_);
    initializeHolding(lock, progressHandler);
}

// Shared by initialize and synthesize, which already hold mutex_; locking it again here would be
// undefined behaviour. The assert checks this in debug builds, and the cast to void keeps release
// builds free of an unused-parameter warning.
void ChatterboxNanoManager::initializeHolding(const std::unique_lock<std::mutex>& lock,
                                              const DownloadProgressHandler& progressHandler) {
    assert(lock.owns_lock());
    (void)lock;
    if (models_) return;
    // If the loader throws, nothing has been stored and the ready line is not logged.
    models_.emplace(loader_(capacity_, progressHandler));
    chatterboxNanoManagerLogger().info("Chatterbox Nano models ready (" + std::string(rawValue(capacity_)) +
                                       " capacity)");
}

ChatterboxNanoManager::Audio ChatterboxNanoManager::synthesize(std::string_view text, float temperature,
                                                               std::int64_t topK, float topP, float repetitionPenalty,
                                                               std::uint64_t seed) {
    std::unique_lock lock(mutex_);
    initializeHolding(lock, {});
    auto result =
        ChatterboxNanoSynthesizer(*models_).synthesize(text, temperature, topK, topP, repetitionPenalty, seed, lock);
    chatterboxNanoManagerLogger().info(timingLine(result));
    return {std::move(result.samples), ChatterboxNanoConstants::sampleRate};
}

// Passes both counts: speechTokenCount includes the silence tokens added after decoding,
// generatedTokenCount is the number of decode steps that decodeSeconds was spent on.
std::string ChatterboxNanoManager::timingLine(const ChatterboxNanoSynthesizer::Result& result) {
    return ChatterboxMLSupport::timingLine({result.samples.size(), ChatterboxNanoConstants::sampleRate,
                                            result.speechTokenCount, result.prefillSeconds, result.decodeSeconds,
                                            result.generatedTokenCount, result.flowSeconds, result.vocoderSeconds});
}

}  // namespace vocalith
