/*
 * Loads the model set on first use and runs one synthesis at a time over it. Both entry points
 * take the mutex and then call loadLocked, which relies on the lock being held and must not take
 * it itself, because one thread cannot lock a std::mutex twice.
 */
#include "Vocalith/TTS/NeuTts/NeuTtsManager.hpp"

#include "Vocalith/Shared/DecimalText.hpp"

#include <cmath>

namespace vocalith {
namespace {

// Whole milliseconds, truncated toward zero.
std::string neuTtsWholeMilliseconds(double seconds) {
    return std::to_string(static_cast<long long>(std::trunc(seconds * 1000.0)));
}

}  // namespace

const AppLogger& NeuTtsManager::logger() {
    static const AppLogger instance("NeuTtsManager");
    return instance;
}

void NeuTtsManager::loadLocked(const DownloadProgressHandler& progressHandler) {
    if (models_) return;
    // The optional is assigned only after load returns, which is how a throw leaves it empty.
    models_ = NeuTtsModels::load(std::nullopt, progressHandler);
    logger().info("NeuTTS-2E models ready");
}

void NeuTtsManager::initialize(const DownloadProgressHandler& progressHandler) {
    const std::lock_guard lock(mutex_);
    loadLocked(progressHandler);
}

NeuTtsManager::Audio NeuTtsManager::synthesize(std::string_view text, std::string_view speaker,
                                               std::string_view emotion, float temperature, std::int64_t topK,
                                               std::uint64_t seed) {
    const std::lock_guard lock(mutex_);
    loadLocked({});
    NeuTtsSynthesizer::Result result =
        NeuTtsSynthesizer(*models_).synthesize(text, speaker, emotion, temperature, topK, seed);
    // Must run before the samples are moved out below, since the line takes its duration from
    // their count.
    logger().info(timingLine(result));
    return Audio{std::move(result.samples), NeuTtsConstants::sampleRate};
}

std::string NeuTtsManager::timingLine(const NeuTtsSynthesizer::Result& result) {
    const double seconds = static_cast<double>(result.samples.size()) / NeuTtsConstants::sampleRate;
    // The divisor is at least 1, so a count of 0 does not divide by zero. 2.5 s over 100 tokens
    // gives 25.0 ms.
    const double perToken = result.decodeSeconds * 1000.0 /
                            static_cast<double>(result.generatedTokenCount > 1 ? result.generatedTokenCount : 1);
    return "Synthesized " + fixedText(seconds, 2) + "s (" + std::to_string(result.codeCount) + " codes): prefill " +
           neuTtsWholeMilliseconds(result.prefillSeconds) + "ms, decode " + fixedText(perToken, 1) +
           "ms/token, codec " + neuTtsWholeMilliseconds(result.codecSeconds) + "ms";
}

}  // namespace vocalith
