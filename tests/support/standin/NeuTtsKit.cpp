#include "tests/support/standin/NeuTtsKit.hpp"

#include "platform/coreml/MLModelError.hpp"
#include "tests/support/standin/JsonReader.hpp"
#include "tests/support/standin/KitSupport.hpp"

#include <cmath>
#include <string>
#include <vector>

namespace coreml::standin {
namespace {

using nlohmann::json;

constexpr int64_t kNeuLayers = 28;
constexpr int64_t kNeuLayerValues = 1'048'576;
constexpr int64_t kNeuWindow = 768;
constexpr int64_t kNeuHop = 480;
constexpr float kNeuPeak = 10.0f;
// Higher than kNeuPeak, so under endFirst a greedy pick takes the end token while a code still due
// stays in second place.
constexpr float kNeuEndPeak = 20.0f;

// Reports failures during a run; bad parameters or declarations found in the constructors go
// through the reader's fail instead.
[[noreturn]] void neuFail(const std::string& kind, const std::string& message) {
    throw MLModelError(MLModelError::Kind::generic, kind + ": " + message);
}

// The token sequence shared by prefill and decode. Both must be given the same parameters, or the
// sequence changes where decode takes over from prefill.
struct NeuScript {
    int64_t speech0 = 0;
    int64_t end = 0;
    // Entries 0 to codeCount - 1 are codes and later ones the end token. With 60, prefill gives
    // the first code, 59 decode calls give the rest and the 60th gives the end. Zero ends at once;
    // a negative count means no end.
    int64_t codeCount = 60;
    bool endFirst = false;
    bool textOnly = false;
    int64_t vocab = 0;

    NeuScript(const json& params, const MLModelDescription& description, const std::string& kind,
              const std::string& logitsName) {
        const auto reader = JsonReader::forExecutor(kind);
        speech0 = reader.integer(reader.member(params, "speech0"), "speech0");
        end = reader.integer(reader.member(params, "end"), "end");
        if (params.contains("codeCount")) codeCount = reader.integer(params["codeCount"], "codeCount");
        if (params.contains("endFirst")) endFirst = reader.flag(params["endFirst"], "endFirst");
        if (params.contains("textOnly")) textOnly = reader.flag(params["textOnly"], "textOnly");
        const auto& logits = declaredArray(reader, description.outputDescriptionsByName, logitsName);
        vocab = 1;
        for (const int64_t d : logits.shape) vocab *= d;
        // Codes run from 0 to 65535, so this bound keeps speech0 + code inside the logits. speech0
        // must be at least 1 because textOnly takes a remainder by it.
        if (speech0 < 1 || end < 0 || end >= vocab || speech0 + 65536 > vocab)
            reader.fail("needs speech0 + 65536 and end within the logits");
    }

    // The logits when the next token is code `index` of the script.
    std::shared_ptr<MLMultiArray> logits(int64_t hash, int64_t index) const {
        auto array = MLMultiArray::make({1, vocab}, MLMultiArrayDataType::float32);
        float* values = array->dataAs<float>();
        if (codeCount < 0 || index < codeCount) {
            const int64_t code = neuTtsScriptCode(hash, index);
            // With speech0 = 1000, code 5754 peaks at token 6754, or under textOnly at 5754 % 1000
            // = 754, which lies below the speech range.
            values[textOnly ? code % speech0 : speech0 + code] = kNeuPeak;
        } else {
            values[end] = kNeuPeak;
        }
        if (endFirst) values[end] = kNeuEndPeak;
        return array;
    }
};

int64_t neuElement(const MLMultiArray& array, int64_t index) { return std::llround(array.valueAt(index)); }

// Keeps nothing between runs: whatever decode needs later travels in the returned caches.
class NeuTtsPrefill : public Executor {
public:
    NeuTtsPrefill(const json& params, const MLModelDescription& description)
        : script_(params, description, "neutts-prefill", "logits_last") {
        const auto reader = JsonReader::forExecutor("neutts-prefill");
        declaredArray(reader, description.inputDescriptionsByName, "input_ids");
        declaredArray(reader, description.inputDescriptionsByName, "input_len");
        for (const char* name : {"kv_k", "kv_v"}) {
            const auto& cache = declaredArray(reader, description.outputDescriptionsByName, name);
            int64_t count = 1;
            for (const int64_t d : cache.shape) count *= d;
            if (count != kNeuLayers * kNeuLayerValues) reader.fail("needs 28 x 1048576 values in each cache");
        }
        // Both caches are built in this shape. Only the total count matters to the filling code,
        // which treats a cache as 28 consecutive blocks, one per layer.
        cacheShape_ = description.outputDescriptionsByName.at("kv_k").multiArrayConstraint->shape;
    }

    std::map<std::string, MLFeatureValue> run(const Invocation& invocation) override {
        const MLMultiArray& ids = requiredArray(invocation, "input_ids");
        const int64_t length = int64_t(scalarValue(invocation.inputs.at("input_len")));
        if (ids.count() != kNeuWindow || length < 1 || length > kNeuWindow)
            neuFail("neutts-prefill", "input_len " + std::to_string(length) + " outside the window");
        std::vector<int32_t> prompt;
        for (int64_t i = 0; i < kNeuWindow; ++i) {
            const auto id = int32_t(neuElement(ids, i));
            if (i < length) {
                prompt.push_back(id);
            } else if (id != 0) {
                // Padding must be zero, so stale ids left after the prompt fail here instead of
                // passing unnoticed; they are not part of the hash.
                neuFail("neutts-prefill", "input_ids not zero at " + std::to_string(i));
            }
        }
        const int64_t hash = neuTtsPromptHash(prompt);
        auto kvK = MLMultiArray::make(cacheShape_, MLMultiArrayDataType::float32);
        auto kvV = MLMultiArray::make(cacheShape_, MLMultiArrayDataType::float32);
        float* k = kvK->dataAs<float>();
        float* v = kvV->dataAs<float>();
        for (int64_t layer = 0; layer < kNeuLayers; ++layer) {
            float* kBlock = k + layer * kNeuLayerValues;
            float* vBlock = v + layer * kNeuLayerValues;
            // Markers at both ends of a block reveal a partial copy, a shifted one or swapped
            // layers. The k blocks carry 1 to 28 and the v blocks 100 to 127, so exchanging the
            // two caches shows up too, and no marker equals the zero of an unseeded state.
            kBlock[0] = kBlock[kNeuLayerValues - 1] = float(layer + 1);
            kBlock[1] = float(length);
            // Split into two parts below 256, which stay exact even in float16, where whole
            // numbers are exact only up to 2048. Hash 5754 is stored as 22 and 122, and decode
            // rebuilds 22 * 256 + 122.
            kBlock[2] = float(hash / 256);
            kBlock[3] = float(hash % 256);
            vBlock[0] = vBlock[kNeuLayerValues - 1] = float(100 + layer);
        }
        return {{"logits_last", arrayValue(script_.logits(hash, 0))},
                {"kv_k", arrayValue(std::move(kvK))},
                {"kv_v", arrayValue(std::move(kvV))}};
    }

private:
    NeuScript script_;
    std::vector<int64_t> cacheShape_;
};

// Continues the script from the state alone, so separate states can be at different positions with
// one executor. The token fed in input_ids has no influence on the answer.
class NeuTtsDecode : public Executor {
public:
    NeuTtsDecode(const json& params, const MLModelDescription& description)
        : script_(params, description, "neutts-decode", "logits") {
        const auto reader = JsonReader::forExecutor("neutts-decode");
        declaredArray(reader, description.inputDescriptionsByName, "input_ids");
        declaredArray(reader, description.inputDescriptionsByName, "cur_len");
        for (int64_t layer = 0; layer < kNeuLayers; ++layer)
            for (const char* prefix : {"kv_k_", "kv_v_"})
                if (!description.stateDescriptionsByName.contains(prefix + std::to_string(layer)))
                    reader.fail(std::string("needs the state ") + prefix + std::to_string(layer));
    }

    std::map<std::string, MLFeatureValue> run(const Invocation& invocation) override {
        if (!invocation.states) neuFail("neutts-decode", "needs its state");
        const auto& states = *invocation.states;
        // Runs on every call, so a marker overwritten between calls is caught as well as a missing
        // seed.
        for (int64_t layer = 0; layer < kNeuLayers; ++layer) {
            const MLMultiArray& k = *states.at("kv_k_" + std::to_string(layer));
            const MLMultiArray& v = *states.at("kv_v_" + std::to_string(layer));
            const int64_t last = k.count() - 1;
            if (k.count() != kNeuLayerValues || neuElement(k, 0) != layer + 1 || neuElement(k, last) != layer + 1 ||
                neuElement(v, 0) != 100 + layer || neuElement(v, last) != 100 + layer)
                neuFail("neutts-decode", "layer " + std::to_string(layer) + " was not seeded from the prefill");
        }
        const MLMultiArray& first = *states.at("kv_k_0");
        MLMultiArray& counter = *states.at("kv_v_0");
        const int64_t length = neuElement(first, 1);
        const int64_t hash = neuElement(first, 2) * 256 + neuElement(first, 3);
        // Element 1 of layer 0's v state counts finished calls. Prefill writes no value there, and
        // the first call passes with cur_len equal to the prompt length only if the element is
        // zero.
        const int64_t calls = neuElement(counter, 1);
        const int64_t position = int64_t(scalarValue(invocation.inputs.at("cur_len")));
        if (position != length + calls)
            neuFail("neutts-decode",
                    "cur_len " + std::to_string(position) + ", expected " + std::to_string(length + calls));
        (void)requiredArray(invocation, "input_ids");
        // The + 1 skips entry 0, which prefill already answered. For a 10-token prompt, the first
        // call has cur_len 10 and gives entry 1, the second has 11 and gives entry 2.
        auto logits = script_.logits(hash, position - length + 1);
        // Written after the checks, so a call rejected by them does not advance the count.
        counter.setValue(1, double(calls + 1));
        return {{"logits", arrayValue(std::move(logits))}};
    }

private:
    NeuScript script_;
};

class NeuTtsCodec : public Executor {
public:
    NeuTtsCodec(const json&, const MLModelDescription& description) {
        const auto reader = JsonReader::forExecutor("neutts-codec");
        declaredArray(reader, description.inputDescriptionsByName, "codes");
        declaredArray(reader, description.outputDescriptionsByName, "audio");
    }

    std::map<std::string, MLFeatureValue> run(const Invocation& invocation) override {
        const MLMultiArray& codes = requiredArray(invocation, "codes");
        auto audio = MLMultiArray::make({1, codes.count() * kNeuHop}, MLMultiArrayDataType::float32);
        float* samples = audio->dataAs<float>();
        for (int64_t i = 0; i < codes.count(); ++i) {
            // Code 16384 becomes 480 samples of 0.25. Codes up to 65535 stay below 1 and are exact
            // in float32, so multiplying a sample by 65536 recovers its code.
            const float value = float(codes.valueAt(i) / 65536.0);
            for (int64_t s = 0; s < kNeuHop; ++s) samples[i * kNeuHop + s] = value;
        }
        return {{"audio", arrayValue(std::move(audio))}};
    }
};

}  // namespace

// Weights each id by its 1-based position, so order counts: {5, 7} gives 5 + 14 = 19, {7, 5} gives
// 17. The result lies in 0 to 65535, and an empty prompt gives 0.
std::int64_t neuTtsPromptHash(std::span<const std::int32_t> prompt) {
    uint64_t sum = 0;
    // Unsigned arithmetic wraps modulo 2^64, a multiple of 65536, so even an overflowing sum
    // leaves the right remainder.
    for (size_t i = 0; i < prompt.size(); ++i) sum += uint64_t(i + 1) * uint64_t(uint32_t(prompt[i]));
    return int64_t(sum % 65536);
}

// Steps by 7919 modulo 65536. From hash 19, entry 0 is 19, entry 1 is 7938 and entry 9 is 71290 -
// 65536 = 5754. The step is odd, so no code repeats within 65536 entries.
std::int64_t neuTtsScriptCode(std::int64_t promptHash, std::int64_t index) {
    return int64_t((uint64_t(promptHash) + 7919u * uint64_t(index)) % 65536u);
}

// Replaces any factory already registered under these names.
void registerNeuTtsExecutors(std::map<std::string, ExecutorFactory>& registry) {
    registry["neutts-prefill"] = factoryOf<NeuTtsPrefill>();
    registry["neutts-decode"] = factoryOf<NeuTtsDecode>();
    registry["neutts-codec"] = factoryOf<NeuTtsCodec>();
}

}  // namespace coreml::standin
