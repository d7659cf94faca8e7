/*
 * Runs simple arithmetic in place of the models of a streaming speech pipeline, so that outputs
 * can be worked out by hand from inputs. A conditioner or prefill call copies text rows into
 * key/value caches, a step call then marks one more row, and the end-of-speech logit comes from
 * comparing the counts of marked and text rows. The step's latent travels in the transformer
 * output to the flow decoder, which adds noise, and the audio decoder repeats the result over a
 * frame. The caches are either arrays that the caller passes back in with their positions, or
 * state buffers changed in place. Constructors check the declared features and read the
 * parameters, and a call that breaks a range rule throws an MLModelError.
 */
#include "tests/support/standin/PocketKit.hpp"

#include "platform/coreml/ArrayCopy.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "tests/support/standin/JsonReader.hpp"
#include "tests/support/standin/KitSupport.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

namespace coreml::standin {
namespace {

using nlohmann::json;

// A cache half holds 512 rows of 1024 values, so a slab is 524,288 elements and row p starts at
// element 1024 p. Bounds checks and pointer offsets below both rest on these numbers.
constexpr int64_t kPocketRow = 1024;
constexpr int64_t kPocketCapacity = 512;
constexpr int64_t kPocketSlab = kPocketCapacity * kPocketRow;
constexpr int64_t kPocketLatent = 32;
constexpr int64_t kPocketFrame = 1920;

[[noreturn]] void pocketFail(const std::string& kind, const std::string& message) {
    throw MLModelError(MLModelError::Kind::generic, kind + ": " + message);
}

// A missing key gives an empty list rather than an error, so the caller has to compare list
// lengths itself. A key that is present but is not a list of names fails.
std::vector<std::string> pocketNames(const JsonReader& reader, const json& params, const std::string& key) {
    std::vector<std::string> names;
    if (!params.is_object() || !params.contains(key)) return names;
    const json& list = params.at(key);
    if (!list.is_array()) reader.fail("\"" + key + "\" must be a list of names");
    for (const auto& name : list) names.push_back(reader.text(name, "a name in \"" + key + "\""));
    return names;
}

std::string pocketName(const JsonReader& reader, const json& params, const std::string& key,
                       const std::string& fallback) {
    if (!params.is_object() || !params.contains(key)) return fallback;
    return reader.text(params.at(key), "\"" + key + "\"");
}

// Reads element 0 as a whole number, rounding to the nearest, so 2.9999 becomes 3. An empty array
// reads as 0. NaN, infinity and magnitudes above 1e9 become -1, which the callers' range checks
// then reject; the limit also keeps sums such as p + n far from overflow.
int64_t pocketInteger(const MLMultiArray& array) {
    const double value = array.count() > 0 ? array.valueAt(0) : 0.0;
    if (!std::isfinite(value) || std::fabs(value) > 1e9) return -1;
    return static_cast<int64_t>(std::llround(value));
}

// Scalar types get a zero or an empty string. Whatever else is declared is treated as an array, so
// its multiArrayConstraint must be set because it is dereferenced unchecked.
MLFeatureValue zerosOf(const MLFeatureDescription& declared) {
    switch (declared.type) {
        case MLFeatureType::int64: return MLFeatureValue::featureValueWithInt64(0);
        case MLFeatureType::doubleType: return MLFeatureValue::featureValueWithDouble(0.0);
        case MLFeatureType::string: return MLFeatureValue::featureValueWithString("");
        default: break;
    }
    return arrayValue(
        MLMultiArray::make(declared.multiArrayConstraint->shape, declared.multiArrayConstraint->dataType));
}

// What the cache-carrying kinds share: the layer layout, the output names, and one call's advance
// of every layer by n rows.
class PocketLayered : public Executor {
public:
    // The input names are fixed by layer index, while the output names come from the parameters. A
    // declared "k_cache0" selects the split layout, in which keys and values are separate arrays;
    // otherwise one "cache<i>" holds both. Empty lists pass the check and give an executor with no
    // layers.
    PocketLayered(const std::string& kind, const json& params, const MLModelDescription& description)
        : kind_(kind), description_(description) {
        const auto reader = JsonReader::forExecutor(kind);
        caches_ = pocketNames(reader, params, "caches");
        vCaches_ = pocketNames(reader, params, "vCaches");
        positions_ = pocketNames(reader, params, "positions");
        split_ = description.inputDescriptionsByName.contains("k_cache0");
        // The lists are indexed in parallel by layer in advance(), so their lengths have to agree.
        // "vCaches" matters only in the split layout.
        if (positions_.size() != caches_.size() || (split_ && vCaches_.size() != caches_.size()))
            reader.fail("needs one cache, position (and, split, value cache) name per layer");
        for (size_t i = 0; i < caches_.size(); ++i) {
            const std::string index = std::to_string(i);
            for (const std::string& name :
                 split_ ? std::vector<std::string>{"k_cache" + index, "v_cache" + index, "position" + index}
                        : std::vector<std::string>{"cache" + index, "position" + index})
                declaredArray(reader, description.inputDescriptionsByName, name, "array input");
        }
    }

protected:
    size_t layers() const { return caches_.size(); }

    // Copies every layer's caches, lets `write` fill rows p ..< p + n of each (keys and values), and
    // answers p + n; the outputs are added to `out` (only those the bundle declares).
    void advance(const Invocation& invocation, int64_t n, const std::function<void(float* keys, float* values)>& write,
                 std::map<std::string, MLFeatureValue>& out, std::optional<int64_t>* firstPosition = nullptr) const {
        // The positions of all layers are checked before a single cache is copied or written, so a
        // call that does not fit fails without partial output. With n = 2, position 510 is the
        // last that fits, since 510 + 2 = 512.
        std::vector<int64_t> positions;
        for (size_t i = 0; i < layers(); ++i) {
            const int64_t p = pocketInteger(requiredArray(invocation, "position" + std::to_string(i)));
            if (p < 0 || n < 0 || p + n > kPocketCapacity)
                pocketFail(kind_, "layer " + std::to_string(i) + " cannot take " + std::to_string(n) +
                                      " rows at position " + std::to_string(p));
            positions.push_back(p);
        }
        for (size_t i = 0; i < layers(); ++i) {
            const std::string index = std::to_string(i);
            const int64_t p = positions[i];
            // Layers may stand at different positions; only that of layer 0 is reported, and with
            // no layers the optional stays empty.
            if (firstPosition && i == 0) *firstPosition = p;
            if (split_) {
                auto keys = cacheCopy(requiredArray(invocation, "k_cache" + index));
                auto values = cacheCopy(requiredArray(invocation, "v_cache" + index));
                // Both pointers address the first new row. For p = 3 that is element 3072 of the
                // keys and of the values, and the callback may write n rows from there.
                write(keys->dataAs<float>() + p * kPocketRow, values->dataAs<float>() + p * kPocketRow);
                put(out, caches_[i], arrayValue(std::move(keys)));
                put(out, vCaches_[i], arrayValue(std::move(values)));
            } else {
                auto cache = cacheCopy(requiredArray(invocation, "cache" + index));
                float* base = cache->dataAs<float>();
                // In the joint layout the key slab comes first and the value slab follows it. For
                // p = 3 the keys start at element 3072 and the values at 524,288 + 3072 = 527,360.
                write(base + p * kPocketRow, base + kPocketSlab + p * kPocketRow);
                put(out, caches_[i], arrayValue(std::move(cache)));
            }
            // The new position goes out as a one-element float array, the form pocketInteger()
            // reads back when the caller feeds it to the next call.
            put(out, positions_[i], filledArray({1}, MLMultiArrayDataType::float32, {static_cast<float>(p + n)}));
        }
    }

    // A dense float copy of a cache, into one this kit handed out before and nobody holds any
    // more where there is one: each step copies megabytes per layer, and memory made anew for
    // every step is mapped and faulted in again each time.
    std::shared_ptr<MLMultiArray> cacheCopy(const MLMultiArray& from) const {
        // A use count of 1 means that only this list still holds the array, so overwriting it
        // cannot change a cache that somebody is reading. Returning it raises the count, which
        // keeps the value cache of a split layer from taking the array just given to its keys.
        // Shapes must match because the copy fills the spare as it stands.
        for (const auto& spare : spares_) {
            if (spare.use_count() != 1 || spare->shape() != from.shape()) continue;
            copyElements(from, *spare);
            return spare;
        }
        auto made = denseCopy(from, MLMultiArrayDataType::float32);
        // Three of each cache in flight (the caller's, the last run's output, this run's), and a
        // layer has two caches when they are split.
        if (spares_.size() < 6 * layers()) spares_.push_back(made);
        // Once the list is full, a new array is still handed out but not remembered, so a caller
        // that keeps many old caches costs allocations and never gets wrong data.
        return made;
    }

    // Drops a value whose name the model does not declare. Code that later looks in `out` must
    // therefore cope with a missing entry, as the step's logit() does.
    void put(std::map<std::string, MLFeatureValue>& out, const std::string& name, MLFeatureValue value) const {
        if (description_.outputDescriptionsByName.contains(name)) out[name] = std::move(value);
    }

    // Zeros for every declared output not yet given.
    void fillRest(std::map<std::string, MLFeatureValue>& out) const {
        // Has to run after the real outputs are stored, as it fills whatever is still absent.
        for (const auto& [name, declared] : description_.outputDescriptionsByName)
            if (!out.contains(name)) out[name] = zerosOf(declared);
    }

    const std::string kind_;
    const MLModelDescription description_;
    // Output names, with entry i belonging to layer i. The value list is used only in the split
    // layout.
    std::vector<std::string> caches_, vCaches_, positions_;
    bool split_ = false;
    // Runs of an executor never overlap.
    mutable std::vector<std::shared_ptr<MLMultiArray>> spares_;
};

// Writes the conditioning rows unchanged into the keys and values of each layer. The first element
// of a row lands where the step model looks for its tag, which is how text rows come to be counted
// later.
class PocketConditioner : public PocketLayered {
public:
    PocketConditioner(const json& params, const MLModelDescription& description)
        : PocketLayered("pocket-conditioner", params, description) {
        const auto reader = JsonReader::forExecutor("pocket-conditioner");
        const auto& conditioning =
            declaredArray(reader, description.inputDescriptionsByName, "conditioning", "array input");
        if (conditioning.shape.size() != 3 || conditioning.shape[2] != kPocketRow || conditioning.shape[1] < 1)
            reader.fail("needs \"conditioning\" shaped [1, n, 1024]");
        rows_ = conditioning.shape[1];
        // With "valid_len" declared, a call may fill fewer rows than the input has room for;
        // without it a call takes exactly one row.
        batched_ = description.inputDescriptionsByName.contains("valid_len");
    }

    std::map<std::string, MLFeatureValue> run(const Invocation& invocation) override {
        const MLMultiArray& conditioning = requiredArray(invocation, "conditioning");
        // The rows are read straight from memory as consecutive floats, so the input has to be
        // dense float32.
        const float* rows = conditioning.dataAs<const float>();
        const int64_t n = batched_ ? pocketInteger(requiredArray(invocation, "valid_len")) : 1;
        if (n < 1 || n > rows_)
            pocketFail(kind_, "\"valid_len\" " + std::to_string(n) + " outside 1 ... " + std::to_string(rows_));
        // Rows past the valid ones must be zero, so a caller that leaves old data in its padding
        // is caught. With 4 rows of room and n = 2, elements 2048 to 4095 are checked.
        for (int64_t i = n * kPocketRow; i < rows_ * kPocketRow; ++i)
            if (rows[i] != 0.0f) pocketFail(kind_, "a padding row past \"valid_len\" is not zero");
        std::map<std::string, MLFeatureValue> out;
        advance(
            invocation, n,
            [&](float* keys, float* values) {
                // The same n rows serve as keys and as values. advance() has already checked that
                // they fit and moved both pointers to the layer's position.
                std::memcpy(keys, rows, static_cast<size_t>(n * kPocketRow) * sizeof(float));
                std::memcpy(values, rows, static_cast<size_t>(n * kPocketRow) * sizeof(float));
            },
            out);
        fillRest(out);
        return out;
    }

private:
    int64_t rows_ = 1;
    bool batched_ = false;
};

// Takes one latent, adds one tagged row to each layer's cache and answers a transformer vector and
// an end logit. The vector carries the latent and the position, so a reader of the output can tell
// which step made it.
class PocketFlowLMStep : public PocketLayered {
public:
    PocketFlowLMStep(const json& params, const MLModelDescription& description)
        : PocketLayered("pocket-flowlm-step", params, description) {
        const auto reader = JsonReader::forExecutor("pocket-flowlm-step");
        declaredArray(reader, description.inputDescriptionsByName, "sequence", "array input");
        // The start embedding is needed only in the joint layout, where a NaN latent stands for
        // the start of the sequence.
        if (!split_) declaredArray(reader, description.inputDescriptionsByName, "bos_emb", "array input");
        transformer_ = pocketName(reader, params, "transformer", "transformer_out");
        eos_ = pocketName(reader, params, "eos", "eos_logit");
        if (params.is_object() && params.contains("k")) k_ = reader.integer(params.at("k"), "\"k\"");
        if (params.is_object() && params.contains("before")) before_ = reader.number(params.at("before"), "\"before\"");
        if (params.is_object() && params.contains("after")) after_ = reader.number(params.at("after"), "\"after\"");
        // Zero is allowed and means that the end logit never switches; see logit().
        if (k_ < 0) reader.fail("\"k\" must not be negative");
    }

    std::map<std::string, MLFeatureValue> run(const Invocation& invocation) override {
        const MLMultiArray& sequenceArray = requiredArray(invocation, "sequence");
        std::vector<float> sequence(kPocketLatent);
        for (int64_t i = 0; i < kPocketLatent; ++i) sequence[size_t(i)] = float(sequenceArray.valueAt(i));
        // One NaN among the 32 values is enough, and then the whole latent is replaced by
        // "bos_emb", not just the NaN elements. A split model declares no such requirement, so it
        // rejects NaN instead.
        if (std::any_of(sequence.begin(), sequence.end(), [](float v) { return std::isnan(v); })) {
            if (split_) pocketFail(kind_, "a split-cache step model starts from a latent, not NaN");
            const MLMultiArray& bos = requiredArray(invocation, "bos_emb");
            for (int64_t i = 0; i < kPocketLatent; ++i) sequence[size_t(i)] = float(bos.valueAt(i));
        }
        std::map<std::string, MLFeatureValue> out;
        std::optional<int64_t> position;
        advance(
            invocation, 1,
            [](float* keys, float* values) {
                // Only element 0 of the new row is set; the other 1023 values keep what the
                // incoming cache held there.
                keys[0] = kPocketStepTag;
                values[0] = kPocketStepTag;
            },
            out, &position);
        // Elements 0 to 31 are the latent, element 32 is the position before this step, and the
        // rest are 0. The flow decoder reads just the first 32.
        std::vector<float> transformer(kPocketRow, 0.0f);
        std::copy(sequence.begin(), sequence.end(), transformer.begin());
        transformer[kPocketLatent] = static_cast<float>(position.value_or(0));
        put(out, transformer_, filledArray({1, 1, kPocketRow}, MLMultiArrayDataType::float32, transformer));
        // Must come after advance(), because logit() reads the updated cache out of `out` and has
        // to see the row this step has just tagged.
        put(out, eos_, filledArray({1, 1, 1}, MLMultiArrayDataType::float32, {static_cast<float>(logit(out))}));
        fillRest(out);
        return out;
    }

private:
    // Counts the tags of the first layer's keys as this step leaves them.
    double logit(const std::map<std::string, MLFeatureValue>& out) const {
        // With k = 0, no layers, or a first cache that the model does not declare as output, there
        // is nothing to count and the answer stays at the "before" value.
        if (k_ == 0 || layers() == 0) return before_;
        const auto cache = out.find(caches_[0]);
        if (cache == out.end()) return before_;
        // In both layouts the keys occupy the first slab of this array, so 512 rows from its start
        // cover the keys and no values.
        const float* keys = cache->second.multiArrayValue()->dataAs<const float>();
        int64_t own = 0, text = 0;
        for (int64_t row = 0; row < kPocketCapacity; ++row) {
            own += keys[row * kPocketRow] == kPocketStepTag;
            text += keys[row * kPocketRow] == kPocketTextTag;
        }
        // Speech ends once there are k step rows for each text row. With k = 3 and 4 text rows,
        // the 11th step gives 11 >= 12, false, and answers -10; the 12th gives 12 >= 12 and
        // answers 10. With no text rows the first step already answers "after".
        return own >= k_ * text ? after_ : before_;
    }

    std::string transformer_, eos_;
    int64_t k_ = 3;
    double before_ = -10.0, after_ = 10.0;
};

// Adds the noise to the first 32 values of the transformer output. As the step model puts its
// latent there, zero noise returns that latent unchanged.
class PocketFlowDecoder : public Executor {
public:
    PocketFlowDecoder(const json& params, const MLModelDescription& description) : description_(description) {
        const auto reader = JsonReader::forExecutor("pocket-flow-decoder");
        declaredArray(reader, description.inputDescriptionsByName, "transformer_out", "array input");
        declaredArray(reader, description.inputDescriptionsByName, "latent_init", "array input");
        output_ = pocketName(reader, params, "output", "latent_final");
    }

    std::map<std::string, MLFeatureValue> run(const Invocation& invocation) override {
        const MLMultiArray& transformer = requiredArray(invocation, "transformer_out");
        const MLMultiArray& noise = requiredArray(invocation, "latent_init");
        std::vector<float> latent(kPocketLatent);
        for (int64_t i = 0; i < kPocketLatent; ++i)
            latent[size_t(i)] = float(noise.valueAt(i)) + float(transformer.valueAt(i));
        std::map<std::string, MLFeatureValue> out;
        // Walks the declared outputs, so a configured name that the model does not declare is left
        // out of the result.
        for (const auto& [name, declared] : description_.outputDescriptionsByName)
            out[name] = name == output_ ? filledArray({1, kPocketLatent}, MLMultiArrayDataType::float32, latent)
                                        : zerosOf(declared);
        return out;
    }

private:
    const MLModelDescription description_;
    std::string output_;
};

// Turns a latent into one 1920-sample frame by repeating its 32 values 60 times, and counts calls
// by adding 1 to its streaming states. The caller must feed the state outputs back in for the
// count to go on.
class PocketMimiDecoder : public Executor {
public:
    PocketMimiDecoder(const json& params, const MLModelDescription& description) : description_(description) {
        const auto reader = JsonReader::forExecutor("pocket-mimi-decoder");
        declaredArray(reader, description.inputDescriptionsByName, "latent", "array input");
        audio_ = pocketName(reader, params, "audio", "audio");
        if (params.is_object() && params.contains("states")) {
            for (const auto& pair : params.at("states")) {
                // Each pair ties the input that a state is read from to the output that carries
                // its successor.
                if (!pair.is_array() || pair.size() != 2) reader.fail("\"states\" holds [input, output] pairs");
                states_.emplace_back(reader.text(pair[0], "a state input"), reader.text(pair[1], "a state output"));
                declaredArray(reader, description.inputDescriptionsByName, states_.back().first, "array input");
            }
        }
    }

    std::map<std::string, MLFeatureValue> run(const Invocation& invocation) override {
        const MLMultiArray& latent = requiredArray(invocation, "latent");
        std::vector<float> audio(kPocketFrame);
        for (int64_t j = 0; j < kPocketFrame; ++j) audio[size_t(j)] = float(latent.valueAt(j % kPocketLatent));
        if (!states_.empty()) {
            const MLMultiArray& first = requiredArray(invocation, states_.front().first);
            // The last sample is overwritten with element 0 of the first state as it came in,
            // before the increment below. Starting from zero states, the third frame of a stream
            // ends in 2, so a lost or reset state shows in the audio.
            audio.back() = first.count() > 0 ? float(first.valueAt(0)) : 0.0f;
        }
        std::map<std::string, MLFeatureValue> out;
        for (const auto& [input, output] : states_) {
            // The increment is made on a copy, so the caller's input state keeps its values and
            // the same call can be repeated.
            auto next = denseCopy(requiredArray(invocation, input), MLMultiArrayDataType::float32);
            float* values = next->dataAs<float>();
            for (int64_t i = 0; i < next->count(); ++i) values[i] += 1.0f;
            if (description_.outputDescriptionsByName.contains(output)) out[output] = arrayValue(std::move(next));
        }
        for (const auto& [name, declared] : description_.outputDescriptionsByName) {
            // State outputs set above take precedence and must not be replaced by zeros.
            if (out.contains(name)) continue;
            out[name] = name == audio_ ? filledArray({1, 1, kPocketFrame}, MLMultiArrayDataType::float32, audio)
                                       : zerosOf(declared);
        }
        return out;
    }

private:
    const MLModelDescription description_;
    std::string audio_;
    std::vector<std::pair<std::string, std::string>> states_;
};

// The state model: "prefill" and "generate" over the half-precision buffers "k_cache<i>" and
// "v_cache<i>" of the bundle's state, whatever their strides. Rows are addressed by position p and
// value j as logical element p × 1024 + j.
class PocketStateModel : public Executor {
public:
    PocketStateModel(const json& params, const MLModelDescription& description) : description_(description) {
        const auto reader = JsonReader::forExecutor("pocket-state");
        // Layers are counted from index 0 and the count stops at the first index without both
        // buffers, so states for 0, 1 and 3 give two layers.
        while (description.stateDescriptionsByName.contains("k_cache" + std::to_string(layers_)) &&
               description.stateDescriptionsByName.contains("v_cache" + std::to_string(layers_)))
            ++layers_;
        if (layers_ == 0) reader.fail("needs the states \"k_cache0\" and \"v_cache0\"");
        for (int64_t i = 0; i < layers_; ++i)
            for (const std::string& name : {"k_cache" + std::to_string(i), "v_cache" + std::to_string(i)}) {
                const auto& state = description.stateDescriptionsByName.at(name).arrayConstraint;
                int64_t count = 1;
                for (int64_t d : state.shape) count *= d;
                if (state.dataType != MLMultiArrayDataType::float16 || count != kPocketSlab)
                    reader.fail("state \"" + name + "\" must hold 524,288 float16 values");
            }
        // One class serves both functions: a "sequence" input makes this instance the generating
        // one, otherwise it is the prefill.
        generate_ = description.inputDescriptionsByName.contains("sequence");
        if (generate_) {
            declaredArray(reader, description.inputDescriptionsByName, "latent_init", "array input");
        } else {
            const auto& conditioning =
                declaredArray(reader, description.inputDescriptionsByName, "conditioning", "array input");
            if (conditioning.shape.size() != 3 || conditioning.shape[2] != kPocketRow || conditioning.shape[1] < 1)
                reader.fail("needs \"conditioning\" shaped [1, n, 1024]");
            // The declared row count is the upper bound for "valid_len" in run() and also sets how
            // far the padding is checked.
            rows_ = conditioning.shape[1];
            declaredArray(reader, description.inputDescriptionsByName, "valid_len", "array input");
        }
        declaredArray(reader, description.inputDescriptionsByName, "position", "array input");
        if (params.is_object() && params.contains("k")) k_ = reader.integer(params.at("k"), "\"k\"");
        if (params.is_object() && params.contains("before")) before_ = reader.number(params.at("before"), "\"before\"");
        if (params.is_object() && params.contains("after")) after_ = reader.number(params.at("after"), "\"after\"");
        if (k_ < 0) reader.fail("\"k\" must not be negative");
    }

    // Writes go straight into the caller's state buffers, so they last into the next call, while
    // the position is an input that the caller must advance. The prefill makes all its checks
    // before its first write, so a rejected call leaves the buffers as they were.
    std::map<std::string, MLFeatureValue> run(const Invocation& invocation) override {
        if (!invocation.states) pocketFail("pocket-state", "runs only with a state");
        const int64_t p = pocketInteger(requiredArray(invocation, "position"));
        std::map<std::string, MLFeatureValue> out;
        if (generate_) {
            // A step needs one free row, so position 511 is the last accepted.
            if (p < 0 || p >= kPocketCapacity) pocketFail("pocket-state", "no room at position " + std::to_string(p));
            for (int64_t i = 0; i < 2 * layers_; ++i) {
                MLMultiArray& buffer = this->buffer(invocation, i);
                // storageOffset() turns the logical element into a place in memory, as the
                // buffer's strides may leave gaps between rows. Keys and values both get the tag,
                // though logit() counts only the keys.
                buffer.setValueAtStorageOffset(buffer.storageOffset(p * kPocketRow), kPocketStepTag);
            }
            const MLMultiArray& sequence = requiredArray(invocation, "sequence");
            const MLMultiArray& noise = requiredArray(invocation, "latent_init");
            std::vector<float> latent(kPocketLatent);
            // Joins what the step model and the flow decoder do separately: the answer is noise
            // plus the incoming latent, for example 0.5 + 2 = 2.5.
            for (int64_t i = 0; i < kPocketLatent; ++i)
                latent[size_t(i)] = float(noise.valueAt(i)) + float(sequence.valueAt(i));
            const auto latentType = description_.outputDescriptionsByName.at("latent_final").multiArrayConstraint;
            out["latent_final"] = filledArray({1, kPocketLatent}, latentType->dataType, latent);
            // Computed after the tags are written, so the count includes this step's own row.
            out["is_eos"] = filledArray({1}, MLMultiArrayDataType::float32, {static_cast<float>(logit(invocation))});
        } else {
            const MLMultiArray& conditioning = requiredArray(invocation, "conditioning");
            const float* rows = conditioning.dataAs<const float>();
            const int64_t n = pocketInteger(requiredArray(invocation, "valid_len"));
            if (n < 1 || n > rows_)
                pocketFail("pocket-state",
                           "\"valid_len\" " + std::to_string(n) + " outside 1 ... " + std::to_string(rows_));
            // The rows may end exactly at the capacity: 12 rows at position 500 fit, 13 do not.
            if (p < 0 || p + n > kPocketCapacity)
                pocketFail("pocket-state",
                           "cannot take " + std::to_string(n) + " rows at position " + std::to_string(p));
            for (int64_t i = n * kPocketRow; i < rows_ * kPocketRow; ++i)
                if (rows[i] != 0.0f) pocketFail("pocket-state", "a padding row past \"valid_len\" is not zero");
            for (int64_t i = 0; i < 2 * layers_; ++i) {
                MLMultiArray& buffer = this->buffer(invocation, i);
                // Values go in one at a time because the buffer is half precision and may be
                // strided; a block copy of the float rows would fit neither.
                for (int64_t e = 0; e < n * kPocketRow; ++e)
                    buffer.setValueAtStorageOffset(buffer.storageOffset(p * kPocketRow + e), rows[e]);
            }
            if (description_.outputDescriptionsByName.contains("new_position"))
                out["new_position"] = filledArray({1}, MLMultiArrayDataType::float32, {static_cast<float>(p + n)});
        }
        for (const auto& [name, declared] : description_.outputDescriptionsByName)
            if (!out.contains(name)) out[name] = zerosOf(declared);
        return out;
    }

private:
    // Buffer i: keys of layer i / 2 for even i, values for odd.
    MLMultiArray& buffer(const Invocation& invocation, int64_t i) const {
        // For example, i = 5 is "v_cache2". Running i from 0 to 2 × layers - 1 therefore reaches
        // both buffers of each layer once.
        const std::string name = (i % 2 ? "v_cache" : "k_cache") + std::to_string(i / 2);
        return *invocation.states->at(name);
    }

    // The tags of the first layer's keys as this step leaves them, as the step kind counts them.
    double logit(const Invocation& invocation) const {
        if (k_ == 0) return before_;
        const MLMultiArray& keys = buffer(invocation, 0);
        int64_t own = 0, text = 0;
        for (int64_t row = 0; row < kPocketCapacity; ++row) {
            const double tag = keys.valueAt(row * kPocketRow);
            // The comparison is exact on values that have been through float16, so both tags must
            // be numbers that half precision represents exactly, or they would never be counted.
            own += tag == kPocketStepTag;
            text += tag == kPocketTextTag;
        }
        return own >= k_ * text ? after_ : before_;
    }

    const MLModelDescription description_;
    double before_ = -10.0, after_ = 10.0;
    // Number of layers found among the states; there are twice as many buffers.
    int64_t layers_ = 0;
    int64_t rows_ = 0;
    bool generate_ = false;
    int64_t k_ = 3;
};

// The Mimi encoder: "audio" [1, 1, 240000] → {"output": "conditioning"} [1, 125, D] whose frame f
// holds sample 1920 f in every value, in the declared element type; {"transposed": true} keeps it in
// storage ordered by strides [125 D, 1, 125].
class PocketMimiEncoder : public Executor {
public:
    PocketMimiEncoder(const json& params, const MLModelDescription& description) : description_(description) {
        const auto reader = JsonReader::forExecutor("pocket-mimi-encoder");
        declaredArray(reader, description.inputDescriptionsByName, "audio", "array input");
        output_ = pocketName(reader, params, "output", "conditioning");
        const auto& out = declaredArray(reader, description.outputDescriptionsByName, output_, "array output");
        // The frame count and width come from this declared shape, not from the length of the
        // audio passed in.
        if (out.shape.size() != 3 || out.shape[0] != 1) reader.fail("needs the output shaped [1, T, D]");
        shape_ = out.shape;
        type_ = out.dataType;
        if (params.is_object() && params.contains("transposed"))
            transposed_ = reader.flag(params.at("transposed"), "\"transposed\"");
    }

    std::map<std::string, MLFeatureValue> run(const Invocation& invocation) override {
        const MLMultiArray& audio = requiredArray(invocation, "audio");
        const int64_t frames = shape_[1], width = shape_[2];
        auto storage = MLMultiArray::make({frames * width}, type_);
        // Strides for the batch, frame and value axes. With 125 frames of width 1024, value 3 of
        // frame 2 lies at 2 × 1024 + 3 = 2051 when dense, and at 2 + 3 × 125 = 377 when
        // transposed. The logical shape is the same, so only a reader that respects strides gets
        // the transposed form right.
        std::vector<int64_t> strides{frames * width, width, 1};
        if (transposed_) strides = {frames * width, 1, frames};
        // The array is a view over memory it does not own. The deleter frees nothing; its captured
        // pointer keeps the storage alive for as long as the view needs it.
        auto array = MLMultiArray::make(
            storage->dataAs<std::byte>(), shape_, type_, strides, [storage](void*) {}, storage->storageByteCount());
        for (int64_t f = 0; f < frames; ++f) {
            // Audio that ends early gives 0 for the frames past its end. With 240,000 samples the
            // last frame, 124, reads sample 238,080.
            const double sample = f * kPocketFrame < audio.count() ? audio.valueAt(f * kPocketFrame) : 0.0;
            for (int64_t d = 0; d < width; ++d) array->setValueAtStorageOffset(f * strides[1] + d * strides[2], sample);
        }
        std::map<std::string, MLFeatureValue> out;
        out[output_] = arrayValue(std::move(array));
        for (const auto& [name, declared] : description_.outputDescriptionsByName)
            if (!out.contains(name)) out[name] = zerosOf(declared);
        return out;
    }

private:
    const MLModelDescription description_;
    std::string output_;
    std::vector<int64_t> shape_;
    MLMultiArrayDataType type_ = MLMultiArrayDataType::float32;
    bool transposed_ = false;
};

}  // namespace

// Assigning by key replaces an executor already registered under the same name. These names must
// match the kind strings that models ask for.
void registerPocketExecutors(std::map<std::string, ExecutorFactory>& registry) {
    registry["pocket-conditioner"] = factoryOf<PocketConditioner>();
    registry["pocket-flowlm-step"] = factoryOf<PocketFlowLMStep>();
    registry["pocket-flow-decoder"] = factoryOf<PocketFlowDecoder>();
    registry["pocket-mimi-decoder"] = factoryOf<PocketMimiDecoder>();
    registry["pocket-state"] = factoryOf<PocketStateModel>();
    registry["pocket-mimi-encoder"] = factoryOf<PocketMimiEncoder>();
}

}  // namespace coreml::standin
