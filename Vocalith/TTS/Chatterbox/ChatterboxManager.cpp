/*
 * Runs the multilingual engine behind one lock that is taken at the public call and handed down.
 * initialize and synthesize both go through initializeHolding, which fills models_ when it is
 * empty; synthesize then builds a synthesizer over that set for the single request and keeps the
 * lock until the audio is returned.
 */
#include "Vocalith/TTS/Chatterbox/ChatterboxManager.hpp"

#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/TTS/Chatterbox/Pipeline/ChatterboxMLSupport.hpp"

#include <algorithm>
#include <cassert>

namespace vocalith {
namespace {

const AppLogger& chatterboxManagerLogger() {
    static const AppLogger logger("ChatterboxManager");
    return logger;
}

}  // namespace

ChatterboxManager::ChatterboxManager()
    : ChatterboxManager(
          [](const DownloadProgressHandler& handler) { return ChatterboxModels::load(std::nullopt, handler); }) {}

ChatterboxManager::ChatterboxManager(Loader loader) : loader_(std::move(loader)) {}

// Waits for the same mutex, so a call made during a load or a request answers only when that has
// ended.
bool ChatterboxManager::isLoaded() const {
    std::lock_guard lock(mutex_);
    return models_.has_value();
}

void ChatterboxManager::initialize(const DownloadProgressHandler& progressHandler) {
    std::unique_lock lock(mutex_);
    initializeHolding(lock, progressHandler);
}

// Takes the caller's lock as proof of ownership and must not lock mutex_ itself: std::mutex is not
// recursive.
void ChatterboxManager::initializeHolding(const std::unique_lock<std::mutex>& lock,
                                          const DownloadProgressHandler& progressHandler) {
    assert(lock.owns_lock());
    (void)lock;
    if (models_) return;
    // The loader runs before emplace stores anything, so when it throws models_ stays empty.
    models_.emplace(loader_(progressHandler));
    chatterboxManagerLogger().info("Chatterbox Multilingual models ready");
}

ChatterboxManager::Audio ChatterboxManager::synthesize(std::string_view text, std::string_view language,
                                                       float cfgWeight, float temperature, float repetitionPenalty,
                                                       float minP, float topP, std::uint64_t seed) {
    std::unique_lock lock(mutex_);
    // The empty handler means that a load started by a request reports no progress.
    initializeHolding(lock, {});
    auto result = ChatterboxSynthesizer(*models_).synthesize(text, language, cfgWeight, temperature, repetitionPenalty,
                                                             minP, topP, seed, lock);
    // The line must be made before the move below, because it reads the sample count from result.
    chatterboxManagerLogger().info(timingLine(result));
    return {std::move(result.samples), ChatterboxConstants::sampleRate};
}

std::string ChatterboxManager::timingLine(const ChatterboxSynthesizer::Result& result) {
    return ChatterboxMLSupport::timingLine({result.samples.size(), ChatterboxConstants::sampleRate,
                                            result.speechTokenCount, result.prefillSeconds, result.decodeSeconds,
                                            result.decodeSteps, result.flowSeconds, result.vocoderSeconds});
}

}  // namespace vocalith
