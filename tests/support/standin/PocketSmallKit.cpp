/*
 * Imitates a small speech model with plain arithmetic, so that outputs show which rows, positions
 * and states reached each call. The prefill executor writes tagged rows into the key and value
 * caches. A generate step only reads those caches, to choose its end-of-speech value and to sum
 * them. Each step leaves its position and that sum in a thread-local note, which a separate
 * decoder reads later, so the decoder must run after the step and on the same thread. The fused
 * executor does both halves in one call. Bundle shapes are checked in constructors, call values in
 * the run methods.
 */
#include "tests/support/standin/PocketSmallKit.hpp"

#include "platform/coreml/ArrayCopy.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "tests/support/standin/JsonReader.hpp"
#include "tests/support/standin/KitSupport.hpp"

#include <cmath>
#include <limits>
#include <set>
#include <vector>

namespace coreml::standin {
namespace {

using nlohmann::json;

// What the last generate step on this thread saw, for the separate Mimi decoder that follows it.
struct PocketSmallStepNote {
    double position = 0;
    double checksum = 0;
};
// Written by step() and read by the decode half. Being thread-local, it keeps runs on different
// threads apart, and a decoder run on a thread that has made no step sees position 0 and sum 0.
thread_local PocketSmallStepNote pocketSmallLastStep;

// Any input whose name is not in this set is taken for a convolution tensor: it is counted up by
// one and may supply a counter. A new ordinary input of these models must be added here, or it is
// treated that way too.
const std::set<std::string>& pocketSmallPlainInputs() {
    static const std::set<std::string> names{"sequence", "latent_init",  "position", "phase",
                                             "latent",   "conditioning", "valid_len"};
    return names;
}

// For failures while running; constructors report through the JsonReader instead. It never
// returns, so the code after a failed check may rely on the checked condition.
[[noreturn]] void pocketSmallFail(const std::string& kind, const std::string& message) {
    throw MLModelError(MLModelError::Kind::generic, kind + ": " + message);
}

// A number parameter, "nan" for a NaN (JSON has none), or the fallback when absent.
double pocketSmallNumber(const JsonReader& reader, const json& params, const std::string& key, double fallback) {
    if (!params.is_object() || !params.contains(key)) return fallback;
    const json& value = params.at(key);
    // Tested before the numeric read. A NaN passed as "eosFactor" makes the comparison in
    // eosLogit() false, so that model keeps answering "before".
    if (value.is_string() && value.get<std::string>() == "nan") return std::numeric_limits<double>::quiet_NaN();
    return reader.number(value, "\"" + key + "\"");
}

// Reads element 0 rounded to the nearest whole number, so 6.6 gives 7, and an empty array gives 0.
// NaN, infinity and magnitudes above 1e9 give -1, which the callers' range checks refuse. The
// bound also keeps the conversion and later sums such as p + n within int64_t.
int64_t pocketSmallInteger(const MLMultiArray& array) {
    const double value = array.count() > 0 ? array.valueAt(0) : 0.0;
    if (!std::isfinite(value) || std::fabs(value) > 1e9) return -1;
    return static_cast<int64_t>(std::llround(value));
}

// An empty shape counts as one element, and one zero dimension makes the count zero.
int64_t pocketSmallCount(const std::vector<int64_t>& shape) {
    int64_t count = 1;
    for (int64_t d : shape) count *= d;
    return count;
}

// The cache buffers of a state bundle: keys and values per layer, slots of equal width, and every
// other state (the fused Mimi state) in name order.
class PocketSmallStateful : public Executor {
public:
    PocketSmallStateful(const std::string& kind, const json& params, const MLModelDescription& description)
        : kind_(kind), description_(description) {
        const auto reader = JsonReader::forExecutor(kind);
        const auto& states = description.stateDescriptionsByName;
        // Layers are counted from 0 up to the first missing pair. With pairs 0 and 2 but no pair
        // 1, there is one layer, and the states of pair 2 end up among the other states below.
        while (states.contains("k_cache" + std::to_string(layers_)) &&
               states.contains("v_cache" + std::to_string(layers_)))
            ++layers_;
        if (layers_ == 0) reader.fail("needs the states \"k_cache0\" and \"v_cache0\"");
        const auto& first = states.at("k_cache0").arrayConstraint;
        if (first.shape.size() < 2 || first.shape[1] < 1) reader.fail("needs caches shaped [1, L, …]");
        slots_ = first.shape[1];
        // Elements from one position to the next in logical order. For caches shaped [1, 64, 2, 8]
        // there are 64 slots of 1024 / 64 = 16 elements, so slot 3 begins at element 48.
        width_ = pocketSmallCount(first.shape) / slots_;
        for (int64_t i = 0; i < layers_; ++i)
            for (const std::string& name : {"k_cache" + std::to_string(i), "v_cache" + std::to_string(i)}) {
                const auto& state = states.at(name).arrayConstraint;
                // One slots_ and one width_ serve every cache, so each has to match the shape they
                // were taken from.
                if (state.dataType != MLMultiArrayDataType::float16 || state.shape != first.shape)
                    reader.fail("state \"" + name + "\" must be float16 shaped as \"k_cache0\"");
                caches_.insert(name);
            }
        for (const auto& [name, state] : states)
            if (!caches_.contains(name)) mimiStates_.push_back(name);
        declaredArray(reader, description.inputDescriptionsByName, "position", "array input");
        before_ = pocketSmallNumber(reader, params, "before", -10.0);
        after_ = pocketSmallNumber(reader, params, "after", 10.0);
        eosFactor_ = pocketSmallNumber(reader, params, "eosFactor", 3.0);
        if (params.is_object() && params.contains("echoLatent"))
            echoLatent_ = reader.flag(params.at("echoLatent"), "\"echoLatent\"");
    }

protected:
    // Dereferences the states without a check, so a run method has to refuse a call without states
    // before anything gets here.
    MLMultiArray& cache(const Invocation& invocation, bool values, int64_t layer) const {
        return *invocation.states->at((values ? "v_cache" : "k_cache") + std::to_string(layer));
    }

    double slotValue(const MLMultiArray& buffer, int64_t slot) const {
        // slot * width_ is a logical index; storageOffset() turns it into the place in memory,
        // which differs from it when the strides are padded.
        return buffer.valueAtStorageOffset(buffer.storageOffset(slot * width_));
    }

    // Generate steps do not write to the caches, so the sum changes only with prefills or when a
    // state is replaced or restored. Two layers holding a single text row give 1 + 1 for layer 0
    // and 2 + 2 for layer 1, in all 6.
    double checksum(const Invocation& invocation) const {
        double sum = 0;
        for (int64_t i = 0; i < layers_; ++i)
            for (const bool values : {false, true})
                for (int64_t slot = 0; slot < slots_; ++slot) sum += slotValue(cache(invocation, values, i), slot);
        return sum;
    }

    double eosLogit(const Invocation& invocation, int64_t position) const {
        // Only layer 0 holds the bare tags. Prefill adds the layer number, so a text row in layer
        // 1 reads 2.0, the same as a voice row in layer 0.
        const MLMultiArray& keys = cache(invocation, false, 0);
        int64_t tagged = 0, text = 0;
        for (int64_t slot = 0; slot < slots_; ++slot) {
            const double tag = slotValue(keys, slot);
            tagged += tag == kPocketSmallTextTag || tag == kPocketSmallVoiceTag;
            text += tag == kPocketSmallTextTag;
        }
        // Positions beyond the tagged rows count as generated steps. With 4 text and 6 voice rows
        // and a factor of 3, position 21 gives 11 against 12 and answers before_, while position
        // 22 gives 12 and answers after_. With no text rows the threshold is 0, so the first step
        // after the voice rows already answers after_.
        return static_cast<double>(position - tagged) >= eosFactor_ * static_cast<double>(text) ? after_ : before_;
    }

    // Every generate run starts here, because the cache reads that follow need both the states and
    // a position inside the slots. An unreadable position arrives as -1 and is refused too.
    int64_t stepPosition(const Invocation& invocation) const {
        if (!invocation.states) pocketSmallFail(kind_, "runs only with a state");
        const int64_t p = pocketSmallInteger(requiredArray(invocation, "position"));
        if (p < 0 || p >= slots_) pocketSmallFail(kind_, "no room at position " + std::to_string(p));
        return p;
    }

    // "latent_final" and "is_eos" of one step; notes position and sum for a Mimi decoder.
    std::vector<float> step(const Invocation& invocation, int64_t p, std::map<std::string, MLFeatureValue>& out) const {
        const MLMultiArray& sequence = requiredArray(invocation, "sequence");
        const MLMultiArray& noise = requiredArray(invocation, "latent_init");
        const auto& declared = description_.outputDescriptionsByName;
        // The returned latent is as long as "sequence", whatever size "latent_final" is declared
        // with, and is there even when that output is not declared. A shorter "latent_init" counts
        // as zeros past its end.
        std::vector<float> sum;
        for (int64_t k = 0; k < sequence.count(); ++k)
            sum.push_back(float(sequence.valueAt(k) + (k < noise.count() ? noise.valueAt(k) : 0.0)));
        if (const auto it = declared.find("latent_final"); it != declared.end()) {
            const auto& constraint = *it->second.multiArrayConstraint;
            std::vector<float> latent(static_cast<size_t>(pocketSmallCount(constraint.shape)));
            // The declared shape sets the length: elements past the end of both inputs become
            // zero, and surplus input elements are dropped.
            for (size_t i = 0; i < latent.size(); ++i) {
                const auto k = static_cast<int64_t>(i);
                latent[i] = float((k < sequence.count() ? sequence.valueAt(k) : 0.0) +
                                  (k < noise.count() ? noise.valueAt(k) : 0.0));
            }
            out["latent_final"] = filledArray(constraint.shape, constraint.dataType, latent);
        }
        if (declared.contains("is_eos"))
            out["is_eos"] = filledArray({1}, MLMultiArrayDataType::float32, {float(eosLogit(invocation, p))});
        // Replaces the note of the previous step, so a separate decoder has to run before the next
        // step if it is to report this one.
        pocketSmallLastStep = {static_cast<double>(p), checksum(invocation)};
        return sum;
    }

    const std::string kind_;
    const MLModelDescription description_;
    int64_t layers_ = 0, slots_ = 0, width_ = 0;
    std::set<std::string> caches_;
    std::vector<std::string> mimiStates_;
    double before_ = -10.0, after_ = 10.0, eosFactor_ = 3.0;
    bool echoLatent_ = false;
};

// Fills the caches that the generate kinds read. All its checks come before the first write, so a
// refused call leaves the caches as they were.
class PocketSmallPrefill : public PocketSmallStateful {
public:
    PocketSmallPrefill(const json& params, const MLModelDescription& description)
        : PocketSmallStateful("pocket-small-prefill", params, description) {
        const auto reader = JsonReader::forExecutor(kind_);
        const auto& conditioning =
            declaredArray(reader, description.inputDescriptionsByName, "conditioning", "array input");
        if (conditioning.shape.size() != 3 || conditioning.shape[1] < 1 || conditioning.shape[2] < 1)
            reader.fail("needs \"conditioning\" shaped [1, T, D]");
        rows_ = conditioning.shape[1];
        rowWidth_ = conditioning.shape[2];
        declaredArray(reader, description.inputDescriptionsByName, "valid_len", "array input");
        if (params.is_object() && params.contains("newPosition"))
            newPosition_ = pocketSmallNumber(reader, params, "newPosition", 0.0);
    }

    std::map<std::string, MLFeatureValue> run(const Invocation& invocation) override {
        if (!invocation.states) pocketSmallFail(kind_, "runs only with a state");
        // The rows are read through a plain float pointer at r * rowWidth_, so the array must be
        // dense float32 in row order.
        const float* rows = requiredArray(invocation, "conditioning").dataAs<const float>();
        const int64_t n = pocketSmallInteger(requiredArray(invocation, "valid_len"));
        const int64_t p = pocketSmallInteger(requiredArray(invocation, "position"));
        if (n < 1 || n > rows_)
            pocketSmallFail(kind_, "\"valid_len\" " + std::to_string(n) + " outside 1 ... " + std::to_string(rows_));
        // The last row may fill the last slot: with 64 slots, 4 rows fit at position 60 but not at
        // 61.
        if (p < 0 || p + n > slots_)
            pocketSmallFail(kind_, "cannot take " + std::to_string(n) + " rows at position " + std::to_string(p));
        for (int64_t i = n * rowWidth_; i < rows_ * rowWidth_; ++i)
            if (rows[i] != 0.0f) pocketSmallFail(kind_, "a padding row past \"valid_len\" is not zero");
        for (int64_t layer = 0; layer < layers_; ++layer)
            for (const bool values : {false, true}) {
                // Only element 0 of each slot is written; the rest keeps its old content, which is
                // enough because slotValue() reads nothing else. Adding the layer number makes
                // swapped layers show up: a voice row is stored as 2.0 in layer 0 and 3.0 in layer
                // 1.
                MLMultiArray& buffer = cache(invocation, values, layer);
                for (int64_t r = 0; r < n; ++r)
                    buffer.setValueAtStorageOffset(buffer.storageOffset((p + r) * width_),
                                                   double(rows[r * rowWidth_]) + double(layer));
            }
        std::map<std::string, MLFeatureValue> out;
        if (description_.outputDescriptionsByName.contains("new_position"))
            out["new_position"] = filledArray({1}, MLMultiArrayDataType::float32,
                                              {float(newPosition_.value_or(static_cast<double>(p + n)))});
        return out;
    }

private:
    int64_t rows_ = 0, rowWidth_ = 0;
    // Optional, so that a configured 0 differs from no setting. It changes only the answer; the
    // rows still go to the position that was passed in.
    std::optional<double> newPosition_;
};

// The Mimi half of a step: "audio" and the convolution outputs.
void pocketSmallDecode(const Invocation& invocation, const MLModelDescription& description, double position,
                       double mimiCounter, double checksum, const std::vector<float>* latent,
                       std::map<std::string, MLFeatureValue>& out) {
    std::vector<std::string> convs;
    for (const auto& [name, value] : invocation.inputs)
        if (!pocketSmallPlainInputs().contains(name)) convs.push_back(name);
    // Stays -1 when there is no "phase" input or no element is exactly 1.0. The first such element
    // wins, so {0, 0, 1, 0} gives 2.
    double phase = -1;
    if (const auto it = invocation.inputs.find("phase"); it != invocation.inputs.end()) {
        const MLMultiArray& oneHot = *it->second.multiArrayValue();
        for (int64_t i = 0; i < oneHot.count(); ++i)
            if (oneHot.valueAt(i) == 1.0) {
                phase = double(i);
                break;
            }
    }
    for (const auto& name : convs) {
        // The increment is made on a copy, so the caller's input stays as it was and the audio
        // field below still reads the value before the increment.
        auto next = denseCopy(requiredArray(invocation, name), MLMultiArrayDataType::float32);
        float* values = next->dataAs<float>();
        for (int64_t i = 0; i < next->count(); ++i) values[i] += 1.0f;
        if (description.outputDescriptionsByName.contains(name + "_out"))
            out[name + "_out"] = arrayValue(std::move(next));
    }
    const auto it = description.outputDescriptionsByName.find("audio");
    // The convolution outputs are already filled in by now, so a bundle without "audio" still gets
    // them.
    if (it == description.outputDescriptionsByName.end()) return;
    const auto& constraint = *it->second.multiArrayConstraint;
    std::vector<float> audio(static_cast<size_t>(pocketSmallCount(constraint.shape)), 0.5f);
    if (latent) std::copy_n(latent->begin(), std::min(latent->size(), audio.size()), audio.begin());
    // The counters are written after the echoed latent and overwrite it where a short frame makes
    // them overlap. A frame of 1920 samples carries them in 1915 to 1919; one with fewer samples
    // than fields carries none.
    if (audio.size() >= static_cast<size_t>(kPocketSmallAudioFields)) {
        const double conv = convs.empty() ? 0.0 : requiredArray(invocation, convs.front()).valueAt(0);
        // The loop below reads kPocketSmallAudioFields entries from this array, so a change to
        // either must be made to both.
        const double fields[] = {position, phase, conv, mimiCounter, checksum};
        const size_t first = audio.size() - static_cast<size_t>(kPocketSmallAudioFields);
        for (size_t i = 0; i < static_cast<size_t>(kPocketSmallAudioFields); ++i) audio[first + i] = float(fields[i]);
    }
    out["audio"] = filledArray(constraint.shape, constraint.dataType, audio);
}

// Serves both generate kinds. The fused one needs "phase" and adds the decode half to the same
// step.
class PocketSmallGenerate : public PocketSmallStateful {
public:
    PocketSmallGenerate(const json& params, const MLModelDescription& description, bool fused)
        : PocketSmallStateful(fused ? "pocket-small-generate-decode" : "pocket-small-generate", params, description),
          fused_(fused) {
        const auto reader = JsonReader::forExecutor(kind_);
        declaredArray(reader, description.inputDescriptionsByName, "sequence", "array input");
        declaredArray(reader, description.inputDescriptionsByName, "latent_init", "array input");
        if (fused) declaredArray(reader, description.inputDescriptionsByName, "phase", "array input");
    }

    std::map<std::string, MLFeatureValue> run(const Invocation& invocation) override {
        const int64_t p = stepPosition(invocation);
        std::map<std::string, MLFeatureValue> out;
        const auto latent = step(invocation, p, out);
        if (!fused_) return out;
        double counter = 0;
        if (!mimiStates_.empty()) {
            // Reports the count before this step and stores the next one, so a zeroed state gives
            // 0, 1, 2 over three runs. In a float16 state, whole numbers are exact only up to
            // 2048. This state is not part of the cache sum.
            MLMultiArray& mimi = *invocation.states->at(mimiStates_.front());
            if (mimi.count() > 0) {
                counter = mimi.valueAt(0);
                mimi.setValueAtStorageOffset(mimi.storageOffset(0), counter + 1.0);
            }
        }
        // step() has just written the note on this thread, so its sum belongs to this very call.
        pocketSmallDecode(invocation, description_, double(p), counter, pocketSmallLastStep.checksum,
                          echoLatent_ ? &latent : nullptr, out);
        return out;
    }

private:
    bool fused_ = false;
};

// Holds no counters of its own: they come from the thread's note and from the convolution inputs,
// which the caller is expected to feed back from the previous "_out" outputs.
class PocketSmallMimiDecoder : public Executor {
public:
    PocketSmallMimiDecoder(const json& params, const MLModelDescription& description) : description_(description) {
        const auto reader = JsonReader::forExecutor("pocket-small-mimi-decoder");
        declaredArray(reader, description.inputDescriptionsByName, "latent", "array input");
        if (params.is_object() && params.contains("anyUnits"))
            anyUnits_ = reader.flag(params.at("anyUnits"), "\"anyUnits\"");
        if (params.is_object() && params.contains("echoLatent"))
            echoLatent_ = reader.flag(params.at("echoLatent"), "\"echoLatent\"");
    }

    std::map<std::string, MLFeatureValue> run(const Invocation& invocation) override {
        if (!anyUnits_ && invocation.computeUnits != MLComputeUnits::cpuOnly)
            pocketSmallFail("pocket-small-mimi-decoder", "runs on the CPU only");
        // Each match overwrites the one before, so the last convolution input remains, while the
        // audio's convolution field uses the first. With a single such input both fields show the
        // same value.
        std::string last;
        for (const auto& [name, value] : invocation.inputs)
            if (!pocketSmallPlainInputs().contains(name)) last = name;
        const double counter = last.empty() ? 0.0 : requiredArray(invocation, last).valueAt(0);
        std::map<std::string, MLFeatureValue> out;
        std::vector<float> latent;
        const MLMultiArray& given = requiredArray(invocation, "latent");
        // Read element by element through valueAt() instead of a raw pointer, so the input need
        // not be dense float32.
        for (int64_t k = 0; k < given.count(); ++k) latent.push_back(float(given.valueAt(k)));
        pocketSmallDecode(invocation, description_, pocketSmallLastStep.position, counter, pocketSmallLastStep.checksum,
                          echoLatent_ ? &latent : nullptr, out);
        return out;
    }

private:
    // A copy, so run() does not depend on how long the constructor's argument lives.
    const MLModelDescription description_;
    bool anyUnits_ = false;
    bool echoLatent_ = false;
};

}  // namespace

void registerPocketSmallExecutors(std::map<std::string, ExecutorFactory>& registry) {
    registry["pocket-small-prefill"] = factoryOf<PocketSmallPrefill>();
    // The constructor takes a third argument that the registry's factories do not pass, so each of
    // the two kinds binds its own value of it here.
    registry["pocket-small-generate"] = [](const json& params, const MLModelDescription& description) {
        return std::unique_ptr<Executor>(std::make_unique<PocketSmallGenerate>(params, description, false));
    };
    registry["pocket-small-generate-decode"] = [](const json& params, const MLModelDescription& description) {
        return std::unique_ptr<Executor>(std::make_unique<PocketSmallGenerate>(params, description, true));
    };
    registry["pocket-small-mimi-decoder"] = factoryOf<PocketSmallMimiDecoder>();
}

}  // namespace coreml::standin
