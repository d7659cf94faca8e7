/*
 * Runs the recurrent voice-activity model over audio, one fixed-size chunk at a time. The entry
 * points for files and buffers resample first, then the audio is cut into chunks, and each chunk's
 * output state becomes the next chunk's input, so chunks must run in order. Each step cleans the
 * incoming state and samples, copies them into pooled input arrays, predicts, and checks the
 * outputs before building a result. Methods ending in Locked expect the caller to hold the mutex,
 * which also guards the pooled arrays.
 */
#include "Vocalith/VAD/VadManager.hpp"

#include "Vocalith/ModelNames.hpp"
#include "Vocalith/Shared/DecimalText.hpp"
#include "Vocalith/Shared/Download/ModelHub.hpp"
#include "Vocalith/Shared/Elapsed.hpp"
#include "Vocalith/Shared/ModelBuffers/ZeroCopyFeatureProvider.hpp"
#include "Vocalith/Shared/TextUtils.hpp"
#include "platform/host/Folders.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

namespace vocalith {
namespace {

using Clock = std::chrono::steady_clock;

// Zeroes the whole storage of a pooled array, which may still hold the values of an earlier call.
// An array without storage is skipped.
void clear(coreml::MLMultiArray& array) {
    if (array.dataPointer() != nullptr) std::memset(array.dataPointer(), 0, array.storageByteCount());
}

// The first `count` values of an output, or none when it holds fewer.
std::optional<std::vector<float>> leading(const coreml::MLMultiArray& array, int64_t count) {
    // The count is checked before reading because the loop indexes up to count - 1; a longer
    // output is accepted and its tail ignored.
    if (array.count() < count) return std::nullopt;
    std::vector<float> values(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) values[static_cast<size_t>(i)] = static_cast<float>(array.valueAt(i));
    return values;
}

}  // namespace

VadManager::VadManager(const VadConfig& config, const DownloadProgressHandler& progressHandler)
    : VadManager(config, getDefaultBaseDirectory(), progressHandler) {}

// Loading happens inside the constructor, so a hub or model error leaves no manager behind.
VadManager::VadManager(const VadConfig& config, const std::filesystem::path& modelDirectory,
                       const DownloadProgressHandler& progressHandler)
    : config_(config) {
    const auto start = Clock::now();
    loadUnifiedModel(modelDirectory, progressHandler);
    logger_.info("VAD system initialized in " + fixedText(secondsSince(start), 2) + "s");
}

// A null model is accepted here: isAvailable then reports false and the first chunk raises
// notInitialized.
VadManager::VadManager(const VadConfig& config, std::shared_ptr<coreml::MLModel> vadModel)
    : config_(config), vadModel_(std::move(vadModel)) {
    logger_.info("VAD initialized with provided model");
}

VadManager::VadManager(bool, const VadConfig& config) : config_(config) {}

bool VadManager::isAvailable() const {
    std::lock_guard lock(mutex_);
    return vadModel_ != nullptr;
}

std::filesystem::path VadManager::getDefaultBaseDirectory() {
    return platform::applicationSupportDirectory() / "Vocalith";
}

// Called from the constructor alone, before another thread can hold the manager, so vadModel_ is
// written without taking the mutex.
void VadManager::loadUnifiedModel(const std::filesystem::path& baseDirectory,
                                  const DownloadProgressHandler& progressHandler) {
    const auto& required = ModelNames::VAD::requiredModels();
    const std::vector<std::string> names(required.begin(), required.end());
    const auto models = ModelHub::loadModels(Repo::vad, names, baseDirectory / "Models", config_.computeUnits,
                                             std::nullopt, DownloadConfig::defaults(), progressHandler);
    const auto it = models.find(std::string(ModelNames::VAD::sileroVadFile));
    // A missing entry and an entry holding a null pointer are treated alike, so vadModel_ is never
    // set to null here.
    if (it == models.end() || !it->second) {
        logger_.error("Failed to load VAD model from downloaded models");
        throw VadError::modelLoadingFailed();
    }
    vadModel_ = it->second;
    logger_.info("VAD model loaded successfully");
}

std::vector<VadResult> VadManager::process(const std::filesystem::path& audioFile) {
    const auto samples = audioConverter_.resampleAudioFile(audioFile);
    return processAudioSamples(samples);
}

std::vector<VadResult> VadManager::process(const platform::PcmBuffer& buffer) {
    const auto samples = audioConverter_.resampleBuffer(buffer);
    return processAudioSamples(samples);
}

std::vector<VadResult> VadManager::process(std::span<const float> samples) { return processAudioSamples(samples); }

// Holds the mutex for the whole recording, so another call on this manager waits until the last
// chunk is done. The mutex is not recursive: code already holding it must call the Locked form.
std::vector<VadResult> VadManager::processAudioSamples(std::span<const float> samples) {
    std::lock_guard lock(mutex_);
    return processAudioSamplesLocked(samples);
}

// Threads one state through the chunks, starting from rest. An exception from any chunk discards
// the results gathered so far.
std::vector<VadResult> VadManager::processAudioSamplesLocked(std::span<const float> samples) {
    std::vector<VadResult> results;
    if (samples.empty()) return results;
    // Division rounded up: 10,000 samples give (10,000 + 4,095) / 4,096 = 3 chunks, of 4,096,
    // 4,096 and 1,808 samples.
    results.reserve((samples.size() + chunkSize - 1) / chunkSize);
    VadState state = VadState::initial();
    for (size_t offset = 0; offset < samples.size(); offset += chunkSize) {
        const size_t count = std::min<size_t>(chunkSize, samples.size() - offset);
        results.push_back(processChunkLocked(samples.subspan(offset, count), state));
        // Copied rather than moved, because each returned result keeps its own output state and a
        // caller can resume from it.
        state = results.back().outputState;
    }
    return results;
}

VadResult VadManager::processChunk(std::span<const float> chunk, const std::optional<VadState>& inputState) {
    std::lock_guard lock(mutex_);
    return processChunkLocked(chunk, inputState);
}

// One model step, with the mutex held by the caller. It works on a copy of the input state, so a
// failure leaves the caller's state as it was and the step can be repeated from it.
VadResult VadManager::processChunkLocked(std::span<const float> chunk, const std::optional<VadState>& inputState) {
    if (!vadModel_) throw VadError::notInitialized();
    const auto start = Clock::now();
    VadState state = inputState.value_or(VadState::initial());
    AudioConverter::makeRecordable(state.context);
    // A caller's state carried over from elsewhere may hold a NaN or infinity: fed back through the
    // network it would make every later result NaN. Such a value starts from rest (0) instead. A
    // finite one is held to what the network itself can produce: a hidden state is o·tanh(c), within
    // -1 to +1 (3e38 overflows the products to NaN, 1e20 turns silence into speech); a cell state
    // grows by at most one a step and tanh is flat past 9, so a bound far beyond both changes nothing
    // a real state does while keeping a huge one from never decaying.
    constexpr float hiddenBound = 1.0f, cellBound = 64.0f;
    // The finite test must come before the clamp: std::clamp would pass a NaN through and would
    // turn an infinity into the bound instead of 0.
    const auto held = [](std::vector<float>& values, float bound) {
        for (float& value : values) value = std::isfinite(value) ? std::clamp(value, -bound, bound) : 0.0f;
    };
    held(state.hiddenState, hiddenBound);
    held(state.cellState, cellBound);

    std::vector<float> padded(chunkSize, 0.0f);
    // Samples past 4,096 are dropped here, so a caller with more audio has to split it first.
    const size_t used = std::min<size_t>(chunk.size(), chunkSize);
    std::copy_n(chunk.begin(), used, padded.begin());
    // Holding the last sample avoids a jump to zero where the audio ends. An empty chunk has no
    // last sample, and used - 1 would wrap around, so its padding stays silent.
    if (used > 0) std::fill(padded.begin() + static_cast<std::ptrdiff_t>(used), padded.end(), chunk[used - 1]);
    // Runs after the padding so that the held copies are cleaned too: a NaN as last sample would
    // otherwise fill the rest of the chunk.
    AudioConverter::makeRecordable(padded);
    // The context is the tail of the padded chunk, positions 4,032 to 4,095, and not of the
    // caller's samples. After a chunk of 1,808 samples it therefore holds 64 copies of the last
    // one.
    std::vector<float> nextContext(padded.end() - VadState::contextLength, padded.end());

    auto [probability, states] = processUnifiedModel(padded, state, *vadModel_);
    VadResult result;
    result.probability = probability;
    // The threshold is inclusive, and a NaN probability compares false, so it counts as no voice.
    // Segmentation and streaming ignore this flag and compare the probability with their own onset
    // threshold.
    result.isVoiceActive = probability >= config_.defaultThreshold;
    result.processingTime = secondsSince(start);
    result.outputState = VadState{std::move(states.first), std::move(states.second), std::move(nextContext)};
    return result;
}

// Fills the three input arrays, predicts, and returns the probability with the new hidden and cell
// states. The arrays come from a pool keyed by name and are reused from call to call, so two calls
// must not run at once on one manager.
std::pair<float, std::pair<std::vector<float>, std::vector<float>>> VadManager::processUnifiedModel(
    std::span<const float> chunk, const VadState& inputState, coreml::MLModel& model) {
    try {
        using coreml::MLMultiArrayDataType;
        auto audio =
            memoryOptimizer_.getPooledBuffer("vad_audio_input", {1, modelInputLength}, MLMultiArrayDataType::float32);
        auto hidden = memoryOptimizer_.getPooledBuffer("vad_hidden_state", {1, VadState::stateWidth},
                                                       MLMultiArrayDataType::float32);
        auto cell = memoryOptimizer_.getPooledBuffer("vad_cell_state", {1, VadState::stateWidth},
                                                     MLMultiArrayDataType::float32);
        // Clearing first means that a state vector shorter than its array is completed with zeros,
        // not with another stream's values.
        for (auto* array : {audio.get(), hidden.get(), cell.get()}) clear(*array);
        // Cuts a vector to the room it has in its array, so an overlong state from a caller cannot
        // be copied past the end.
        const auto first = [](std::span<const float> values, size_t limit) {
            return values.first(std::min(values.size(), limit));
        };
        // The audio array holds the context at 0 to 63 and the chunk at 64 to 4,159, which makes
        // up modelInputLength = 64 + 4,096 = 4,160. The context must be the samples directly
        // before the chunk.
        ANEMemoryOptimizer::optimizedCopy(first(inputState.context, VadState::contextLength), *audio, 0, false);
        ANEMemoryOptimizer::optimizedCopy(first(chunk, chunkSize), *audio, VadState::contextLength, false);
        ANEMemoryOptimizer::optimizedCopy(first(inputState.hiddenState, VadState::stateWidth), *hidden, 0, false);
        ANEMemoryOptimizer::optimizedCopy(first(inputState.cellState, VadState::stateWidth), *cell, 0, false);

        const ZeroCopyFeatureProvider inputs({
            {"audio_input", coreml::MLFeatureValue::featureValueWithMultiArray(audio)},
            {"hidden_state", coreml::MLFeatureValue::featureValueWithMultiArray(hidden)},
            {"cell_state", coreml::MLFeatureValue::featureValueWithMultiArray(cell)},
        });
        const auto result = model.prediction(inputs);

        // The three outputs are looked up by full name, since a shorter text such as "state" would
        // match both the hidden and the cell output in the containment pass.
        const auto vadOutput = featureValue(*result, {"vad_output"});
        if (!vadOutput) {
            logger_.error("No vad output found");
            throw VadError::modelProcessingFailed("No VAD output");
        }
        const auto newHidden = featureValue(*result, {"new_hidden_state"});
        if (!newHidden) {
            logger_.error("No new hidden state output found");
            throw VadError::modelProcessingFailed("No new hidden state output");
        }
        const auto newCell = featureValue(*result, {"new_cell_state"});
        if (!newCell) {
            logger_.error("No new cell state output found");
            throw VadError::modelProcessingFailed("No new cell state output");
        }
        // Guards the read of element 0 below.
        if (vadOutput->count() < 1) throw VadError::modelProcessingFailed("Empty VAD output");
        // A short state output would be read past its end.
        auto hiddenValues = leading(*newHidden, VadState::stateWidth);
        if (!hiddenValues)
            throw VadError::modelProcessingFailed("New hidden state output holds " +
                                                  std::to_string(newHidden->count()) + " values, 128 needed");
        // Copied out into vectors of exactly stateWidth values, so the returned state does not
        // depend on the model's output arrays.
        auto cellValues = leading(*newCell, VadState::stateWidth);
        if (!cellValues)
            throw VadError::modelProcessingFailed("New cell state output holds " + std::to_string(newCell->count()) +
                                                  " values, 128 needed");
        const float probability = static_cast<float>(vadOutput->valueAt(int64_t{0}));
        return {probability, {std::move(*hiddenValues), std::move(*cellValues)}};
    } catch (const std::exception& error) {
        logger_.error(std::string("Model processing failed: ") + error.what());
        throw VadError::modelProcessingFailed(error.what());
    }
}

std::shared_ptr<coreml::MLMultiArray> VadManager::featureValue(const coreml::MLFeatureProvider& result,
                                                               std::initializer_list<std::string> matchingSubstrings) {
    // Exact names are tried for all candidates before any containment match, so a loosely similar
    // output cannot win over an exact one.
    for (const auto& name : matchingSubstrings) {
        const auto value = result.featureValue(name);
        if (value && value->multiArrayValue()) return value->multiArrayValue();
    }
    const auto names = result.featureNames();
    for (const auto& candidate : matchingSubstrings) {
        // Both sides are lower-cased, so "vad_output" also finds an output named "VAD_Output_1".
        const std::string wanted = asciiLowercased(candidate);
        for (const auto& name : names) {
            if (asciiLowercased(name).find(wanted) == std::string::npos) continue;
            const auto value = result.featureValue(name);
            if (value && value->multiArrayValue()) return value->multiArrayValue();
            break;
        }
    }
    // Null tells the caller that nothing matched; the caller decides which error to raise.
    return nullptr;
}

}  // namespace vocalith
