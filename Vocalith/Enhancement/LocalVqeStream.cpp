/*
 * Feeds a microphone and a reference signal to a recurrent model in fixed blocks and returns
 * enhanced audio aligned with the input. enhance queues samples, runs the full blocks and keeps
 * the remainder; flush pads that remainder with zeros, returns what is still owed and ends the
 * clip. Each block's output states become the next block's input states. enhance, flush and reset
 * take turns through one lock, and a failure during enhancing or flushing clears the clip, so the
 * next call starts afresh.
 */
#include "Vocalith/Enhancement/LocalVqeStream.hpp"

#include "Vocalith/Shared/CheckedSize.hpp"
#include "platform/concurrency/Cancellation.hpp"
#include "platform/coreml/ArrayCopy.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace vocalith {
namespace {

const std::string kStateInputPrefix = "in_";
const std::string kStateOutputPrefix = "out_";

// Values of one input or state as the model declares it: 64 MiB of floats, far above a streaming
// enhancer's blocks of a few hundred samples and its recurrent states.
constexpr int64_t kMaxArrayElements = int64_t{1} << 24;

// Null also covers a feature that exists but is no array or declares no constraint. The pointer
// refers into the given map and is valid only as long as that entry.
const coreml::MLMultiArrayConstraint* arrayConstraint(
    const std::map<std::string, coreml::MLFeatureDescription>& features, const std::string& name) {
    auto it = features.find(name);
    if (it == features.end() || it->second.type != coreml::MLFeatureType::multiArray ||
        !it->second.multiArrayConstraint)
        return nullptr;
    return &*it->second.multiArrayConstraint;
}

}  // namespace

LocalVqeStream::LocalVqeStream(std::shared_ptr<coreml::MLModel> model, int samplesPerCall)
    : model_(std::move(model)), samplesPerCall_(samplesPerCall) {
    if (!model_) throw LocalVqeError::modelLoadingFailed("no model");
    const auto& description = model_->modelDescription();
    const auto* mic = arrayConstraint(description.inputDescriptionsByName, "mic");
    const auto* ref = arrayConstraint(description.inputDescriptionsByName, "ref");
    if (!mic || !ref) throw LocalVqeError::modelLoadingFailed("model lacks 'mic'/'ref' inputs");
    // A block of no samples would never consume anything.
    const auto perCall = checkedSize(mic->shape, kMaxArrayElements);
    // An input too large to count leaves perCall empty, which compares unequal and is refused as
    // well. Equal shapes let one block size serve both copies in runCall.
    if (samplesPerCall_ < 1 || perCall != samplesPerCall_ || ref->shape != mic->shape)
        throw LocalVqeError::modelLoadingFailed(
            "model consumes " +
            (perCall ? std::to_string(*perCall) : "more than " + std::to_string(kMaxArrayElements)) +
            " samples per call, expected " + std::to_string(samplesPerCall_));
    // Made once and refilled for each block, which relies on the lock admitting one operation at a
    // time.
    micInput_ = coreml::MLMultiArray::make(mic->shape, coreml::MLMultiArrayDataType::float32);
    refInput_ = coreml::MLMultiArray::make(ref->shape, coreml::MLMultiArrayDataType::float32);

    for (const auto& [name, feature] : description.inputDescriptionsByName) {
        if (!name.starts_with(kStateInputPrefix) || !arrayConstraint(description.inputDescriptionsByName, name))
            continue;
        const std::string state = name.substr(kStateInputPrefix.size());
        // Input 'in_x' needs output 'out_x', since that output is fed back as the next block's
        // input.
        if (!description.outputDescriptionsByName.contains(kStateOutputPrefix + state))
            throw LocalVqeError::modelLoadingFailed("state '" + state + "' has no matching output");
        if (!checkedSize(feature.multiArrayConstraint->shape, kMaxArrayElements))
            throw LocalVqeError::modelLoadingFailed("state '" + state + "' holds more than " +
                                                    std::to_string(kMaxArrayElements) + " values");
        stateNames_.push_back(state);
        stateShapes_[state] = feature.multiArrayConstraint->shape;
    }
    if (stateNames_.empty()) throw LocalVqeError::modelLoadingFailed("model exposes no in_*/out_* state tensors");
    std::sort(stateNames_.begin(), stateNames_.end());
    states_ = zeroStates(stateNames_, stateShapes_);
}

// Runs work with the stream to itself. clearOnFailure is for work that may stop halfway, leaving
// states and queued samples out of step.
template <class Work>
auto LocalVqeStream::exclusive(const std::stop_token& stop, bool clearOnFailure, Work work) {
    operationLock_.acquire(stop);
    // Built after acquire, so a wait that throws releases nothing; from here on every exit gives
    // the lock back.
    struct Release {
        platform::FirstComeLock& lock;
        ~Release() { lock.release(); }
    } release{operationLock_};
    // Outside the try block, so a stop noticed here leaves the clip as it was.
    platform::checkCancellation(stop);
    try {
        return work();
    } catch (...) {
        if (clearOnFailure) clearClip();
        throw;
    }
}

std::vector<float> LocalVqeStream::enhance(std::span<const float> mic, std::span<const float> reference,
                                           std::stop_token stop) {
    // Checked before the lock and the clip are touched, so a mismatch costs no audio already
    // queued.
    if (mic.size() != reference.size())
        throw LocalVqeError::lengthMismatch(static_cast<int64_t>(mic.size()), static_cast<int64_t>(reference.size()));
    return exclusive(stop, true, [&] { return enhanceExclusive(mic, reference, stop); });
}

std::vector<float> LocalVqeStream::flush(std::stop_token stop) {
    return exclusive(stop, true, [&] { return flushExclusive(stop); });
}

void LocalVqeStream::reset(std::stop_token stop) {
    exclusive(stop, false, [&] { clearClip(); });
}

std::vector<float> LocalVqeStream::enhanceExclusive(std::span<const float> mic, std::span<const float> reference,
                                                    const std::stop_token& stop) {
    pendingMic_.insert(pendingMic_.end(), mic.begin(), mic.end());
    pendingRef_.insert(pendingRef_.end(), reference.begin(), reference.end());
    samplesIn_ += static_cast<int64_t>(mic.size());
    std::vector<float> output;
    runBlocks(output, stop);
    return emit(std::move(output));
}

std::vector<float> LocalVqeStream::flushExclusive(const std::stop_token& stop) {
    const int64_t remaining = samplesIn_ - samplesOut_;
    if (remaining < 1) {
        clearClip();
        return {};
    }
    // The extra hop of zeros pushes the model's delayed output for the last real samples out.
    const size_t n = static_cast<size_t>(samplesPerCall_);
    // Room for the delay, rounded up to whole blocks. With a block of 1024, a delay of 256 and 900
    // samples waiting, 1156 are needed and the target is 2048.
    const size_t needed = pendingMic_.size() + outputDelaySamples;
    const size_t target = (needed + n - 1) / n * n;
    pendingMic_.resize(target, 0.0f);
    pendingRef_.resize(target, 0.0f);
    std::vector<float> output;
    runBlocks(output, stop);
    output = emit(std::move(output));
    // Padding can yield more than was fed in; the cut makes the clip's total output equal its
    // total input.
    if (static_cast<int64_t>(output.size()) > remaining) output.resize(static_cast<size_t>(remaining));
    clearClip();
    return output;
}

// Discards the model's initial delay, over several calls if need be. With a delay of 256 and 160
// samples per call, the first 160 go whole and the second lose 96.
std::vector<float> LocalVqeStream::emit(std::vector<float> samples) {
    const int64_t drop = std::min(static_cast<int64_t>(samples.size()), leadingSamplesToDrop_);
    if (drop > 0) {
        samples.erase(samples.begin(), samples.begin() + drop);
        leadingSamplesToDrop_ -= drop;
    }
    samplesOut_ += static_cast<int64_t>(samples.size());
    return samples;
}

void LocalVqeStream::runBlocks(std::vector<float>& output, const std::stop_token& stop) {
    const size_t n = static_cast<size_t>(samplesPerCall_);
    size_t offset = 0;
    // Both queues have the same length, so the microphone's decides for both. With 2500 waiting
    // and blocks of 1024, two blocks run and 452 samples stay.
    while (pendingMic_.size() - offset >= n) {
        const auto block = runCall(pendingMic_.data() + offset, pendingRef_.data() + offset, stop);
        output.insert(output.end(), block.begin(), block.end());
        offset += n;
    }
    // Erased once after the loop rather than per block. If a block throws, this is skipped and
    // exclusive empties the queues.
    pendingMic_.erase(pendingMic_.begin(), pendingMic_.begin() + static_cast<std::ptrdiff_t>(offset));
    pendingRef_.erase(pendingRef_.begin(), pendingRef_.begin() + static_cast<std::ptrdiff_t>(offset));
}

std::vector<float> LocalVqeStream::runCall(const float* mic, const float* reference, const std::stop_token& stop) {
    platform::checkCancellation(stop);
    // Empty after clearClip, so the first block of a new clip starts from zeros.
    if (states_.empty()) states_ = zeroStates(stateNames_, stateShapes_);
    const size_t n = static_cast<size_t>(samplesPerCall_);
    std::memcpy(micInput_->dataAs<float>(), mic, n * sizeof(float));
    std::memcpy(refInput_->dataAs<float>(), reference, n * sizeof(float));

    std::shared_ptr<coreml::MLFeatureProvider> result;
    try {
        std::map<std::string, coreml::MLFeatureValue> features{
            {"mic", coreml::MLFeatureValue::featureValueWithMultiArray(micInput_)},
            {"ref", coreml::MLFeatureValue::featureValueWithMultiArray(refInput_)},
        };
        for (const auto& name : stateNames_) {
            auto it = states_.find(name);
            if (it != states_.end())
                features.emplace(kStateInputPrefix + name,
                                 coreml::MLFeatureValue::featureValueWithMultiArray(it->second));
        }
        coreml::MLPredictionOptions options;
        options.stop = stop;
        result = model_->prediction(coreml::MLDictionaryFeatureProvider(std::move(features)), options);
    } catch (const platform::CancellationError&) {
        // Passed on as it is, before the handler below can turn it into a processing failure.
        throw;
    } catch (const std::exception& error) {
        // A model failure after a stop request counts as cancellation, since the stop may be its
        // cause.
        if (stop.stop_requested()) throw platform::CancellationError();
        throw LocalVqeError::modelProcessingFailed(error.what());
    }
    platform::checkCancellation(stop);

    for (const auto& name : stateNames_) {
        auto value = result->featureValue(kStateOutputPrefix + name);
        if (!value || !value->multiArrayValue())
            throw LocalVqeError::modelProcessingFailed("missing state output '" + name + "'");
        // Kept for the next block. If a later state is missing, those already replaced do not
        // linger, as exclusive clears them.
        states_[name] = value->multiArrayValue();
    }
    auto enhanced = result->featureValue("enhanced");
    if (!enhanced || !enhanced->multiArrayValue())
        throw LocalVqeError::modelProcessingFailed("missing 'enhanced' output");
    return floats(*enhanced->multiArrayValue(), samplesPerCall_);
}

// Needs the lock held. Restoring leadingSamplesToDrop_ matters as much as emptying the states,
// because a new clip's output is delayed again.
void LocalVqeStream::clearClip() {
    states_.clear();
    pendingMic_.clear();
    pendingRef_.clear();
    samplesIn_ = 0;
    samplesOut_ = 0;
    leadingSamplesToDrop_ = outputDelaySamples;
}

LocalVqeStream::StateMap LocalVqeStream::zeroStates(const std::vector<std::string>& names,
                                                    const std::map<std::string, std::vector<int64_t>>& shapes) {
    StateMap states;
    for (const auto& name : names) {
        auto it = shapes.find(name);
        if (it == shapes.end()) continue;
        auto array = coreml::MLMultiArray::make(it->second, coreml::MLMultiArrayDataType::float32);
        std::memset(array->dataPointer(), 0, array->storageByteCount());
        states.emplace(name, std::move(array));
    }
    return states;
}

std::vector<float> LocalVqeStream::floats(const coreml::MLMultiArray& array, int64_t count) {
    std::vector<float> values(static_cast<size_t>(std::max<int64_t>(count, 0)), 0.0f);
    // A shorter array leaves zeros at the end and a longer one is cut, so the result keeps the
    // requested length.
    const int64_t available = std::min(count, array.count());
    if (available <= 0) return values;
    // A raw copy is right only for contiguous float32; anything else is read and converted value
    // by value.
    if (array.dataType() == coreml::MLMultiArrayDataType::float32 && coreml::isContiguous(array)) {
        std::memcpy(values.data(), array.dataAs<float>(), static_cast<size_t>(available) * sizeof(float));
    } else {
        for (int64_t i = 0; i < available; ++i) values[static_cast<size_t>(i)] = static_cast<float>(array.valueAt(i));
    }
    return values;
}

}  // namespace vocalith
