/*
 * Keeps two maps keyed by audio source, one of sliding-window recognisers and one of streaming
 * engines, and builds an entry on the first request for a source. Streams draw on the single model
 * set in loadedModels_, while each engine loads its own. Every public method except the
 * constructor holds mutex_ for its whole body, so a slow load in one call makes other threads
 * wait. Callers receive shared pointers, so a recogniser can outlive its map entry. After cleanup
 * the session can be used again and reloads the models when a stream next needs them.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/SlidingWindowAsrSession.hpp"

namespace vocalith {

SlidingWindowAsrSession::SlidingWindowAsrSession() { logger_.info("Created new SlidingWindowAsrSession"); }

void SlidingWindowAsrSession::loadModels() {
    std::lock_guard lock(mutex_);
    loadModelsLocked();
}

// The caller must already hold mutex_. loadedModels_ is assigned only after downloadAndLoad
// returns, so a throw leaves it empty and the next call tries again.
void SlidingWindowAsrSession::loadModelsLocked() {
    if (loadedModels_) {
        logger_.info("Models already loaded, skipping initialization");
        return;
    }
    logger_.info("Loading ASR models for session...");
    loadedModels_ = AsrModels::downloadAndLoad(std::nullopt, std::nullopt, AsrModelVersion::v3,
                                               ParakeetEncoderPrecision::int8, std::nullopt, {});
    logger_.info("ASR models loaded successfully");
}

std::shared_ptr<SlidingWindowAsrManager> SlidingWindowAsrSession::createStream(AudioSource source,
                                                                               const SlidingWindowAsrConfig& config) {
    std::lock_guard lock(mutex_);
    const std::string name(audioSourceName(source));
    // Checked before any loading, so a repeated request does no model work.
    if (const auto found = streams_.find(source); found != streams_.end()) {
        logger_.warning("Stream already exists for source: " + name + ". Returning existing stream.");
        return found->second;
    }
    if (!loadedModels_) loadModelsLocked();
    if (!loadedModels_) throw SlidingWindowAsrError::modelsNotLoaded();
    logger_.info("Creating new stream for source: " + name);
    auto manager = SlidingWindowAsrManager::make(config);
    manager->loadModels(*loadedModels_);
    manager->startStreaming(source);
    // Stored only after loading and starting have succeeded: if either throws, no entry remains
    // and a later call builds a new recogniser.
    streams_[source] = manager;
    return manager;
}

// Null when the source has no stream; a lookup never creates one.
std::shared_ptr<SlidingWindowAsrManager> SlidingWindowAsrSession::getStream(AudioSource source) const {
    std::lock_guard lock(mutex_);
    const auto found = streams_.find(source);
    return found == streams_.end() ? nullptr : found->second;
}

void SlidingWindowAsrSession::removeStream(AudioSource source) {
    std::lock_guard lock(mutex_);
    if (streams_.erase(source) > 0) logger_.info("Removed stream for source: " + std::string(audioSourceName(source)));
}

// The map is a copy, so later additions and removals do not show in it, but the recognisers it
// points to are shared.
std::map<AudioSource, std::shared_ptr<SlidingWindowAsrManager>> SlidingWindowAsrSession::activeStreams() const {
    std::lock_guard lock(mutex_);
    return streams_;
}

std::shared_ptr<StreamingAsrManager> SlidingWindowAsrSession::createEngine(StreamingModelVariant variant,
                                                                           AudioSource source) {
    std::lock_guard lock(mutex_);
    const std::string name(audioSourceName(source));
    if (const auto found = engines_.find(source); found != engines_.end()) {
        logger_.warning("Engine already exists for source: " + name + ". Returning existing engine.");
        return found->second;
    }
    logger_.info("Creating " + std::string(variant.displayName()) + " engine for source: " + name);
    std::shared_ptr<StreamingAsrManager> engine = variant.createManager();
    engine->loadModels();
    // Reached only when loadModels did not throw, so the map never holds an engine whose loading
    // failed.
    engines_[source] = engine;
    return engine;
}

std::shared_ptr<StreamingAsrManager> SlidingWindowAsrSession::getEngine(AudioSource source) const {
    std::lock_guard lock(mutex_);
    const auto found = engines_.find(source);
    return found == engines_.end() ? nullptr : found->second;
}

void SlidingWindowAsrSession::removeEngine(AudioSource source) {
    std::lock_guard lock(mutex_);
    if (engines_.erase(source) > 0) logger_.info("Removed engine for source: " + std::string(audioSourceName(source)));
}

void SlidingWindowAsrSession::cleanup() {
    std::lock_guard lock(mutex_);
    logger_.info("Cleaning up SlidingWindowAsrSession...");
    for (const auto& [source, stream] : streams_) {
        // Callers may still hold this recogniser, so clearing the map alone would not stop it.
        stream->cancel();
        logger_.info("Cancelled stream for source: " + std::string(audioSourceName(source)));
    }
    for (const auto& [source, engine] : engines_) {
        // One engine's failure must not keep the remaining engines from being reset or the maps
        // from being cleared.
        try {
            engine->reset();
        } catch (...) {}
        logger_.info("Reset engine for source: " + std::string(audioSourceName(source)));
    }
    streams_.clear();
    engines_.clear();
    loadedModels_.reset();
    logger_.info("SlidingWindowAsrSession cleanup complete");
}

}  // namespace vocalith
