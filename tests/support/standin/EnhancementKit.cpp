/*
 * Answers two kinds of model with plain arithmetic, so that a test can work out the expected
 * output by hand. The constructors check the declared features at load time, and run then computes
 * from the arrays of one call alone. LocalVqeDelay keeps no tail of its own: the caller must hand
 * the out_tail of one run to the next as in_tail, or the joined stream breaks at the seam.
 * CuaOverlap scores the slots one by one and then normalises the live ones together. The function
 * at the end enters both under their kinds.
 */
#include "tests/support/standin/EnhancementKit.hpp"

#include "platform/coreml/MLModelError.hpp"
#include "tests/support/standin/JsonReader.hpp"
#include "tests/support/standin/KitSupport.hpp"

#include <bitset>
#include <cmath>
#include <vector>

namespace coreml::standin {
namespace {

using nlohmann::json;

// Serves both as the length of the carried state and as the delay in samples. The two must stay
// equal, since the delayed samples start right where the copied tail ends.
constexpr int64_t kTail = 256;
constexpr int64_t kSlots = 32;
constexpr int64_t kOptionBytes = 96;

class LocalVqeDelay : public Executor {
public:
    explicit LocalVqeDelay(const MLModelDescription& description) {
        const auto reader = JsonReader::forExecutor("localvqe-delay");
        for (const char* name : {"mic", "ref", "in_tail"})
            declaredArray(reader, description.inputDescriptionsByName, name);
        for (const char* name : {"enhanced", "out_tail"})
            declaredArray(reader, description.outputDescriptionsByName, name);
    }

    std::map<std::string, MLFeatureValue> run(const Invocation& invocation) override {
        const MLMultiArray& mic = requiredArray(invocation, "mic");
        const MLMultiArray& ref = requiredArray(invocation, "ref");
        const MLMultiArray& tail = requiredArray(invocation, "in_tail");
        const int64_t n = mic.count();
        // A run shorter than the tail is refused, because the copy below writes kTail values into
        // an array of n.
        if (ref.count() != n || tail.count() != kTail || n < kTail)
            throw MLModelError(MLModelError::Kind::generic, "localvqe-delay: unexpected input sizes");
        auto enhanced = MLMultiArray::make({1, n}, MLMultiArrayDataType::float32);
        auto outTail = MLMultiArray::make({1, kTail}, MLMultiArrayDataType::float32);
        float* out = enhanced->dataAs<float>();
        for (int64_t i = 0; i < kTail; ++i) out[i] = static_cast<float>(tail.valueAt(i));
        // Each difference lands 256 places later, and what would run past the end goes into the
        // new tail. With n = 1000, i = 743 fills out[999], i = 744 fills outTail[0] and i = 999
        // fills outTail[255].
        for (int64_t i = 0; i < n; ++i) {
            const float difference = static_cast<float>(mic.valueAt(i)) - static_cast<float>(ref.valueAt(i));
            if (i + kTail < n)
                out[i + kTail] = difference;
            else
                outTail->dataAs<float>()[i + kTail - n] = difference;
        }
        return {{"enhanced", arrayValue(std::move(enhanced))}, {"out_tail", arrayValue(std::move(outTail))}};
    }
};

class CuaOverlap : public Executor {
public:
    explicit CuaOverlap(const MLModelDescription& description) {
        const auto reader = JsonReader::forExecutor("cua-overlap");
        for (const char* name : {"context_ids", "option_ids", "option_mask"})
            declaredArray(reader, description.inputDescriptionsByName, name);
        for (const char* name : {"logits", "probabilities"})
            declaredArray(reader, description.outputDescriptionsByName, name);
    }

    std::map<std::string, MLFeatureValue> run(const Invocation& invocation) override {
        const MLMultiArray& context = requiredArray(invocation, "context_ids");
        const MLMultiArray& options = requiredArray(invocation, "option_ids");
        const MLMultiArray& mask = requiredArray(invocation, "option_mask");
        if (options.count() != kSlots * kOptionBytes || mask.count() != kSlots)
            throw MLModelError(MLModelError::Kind::generic, "cua-overlap: unexpected input sizes");
        // Bits 1 to 256 stand for the byte values and bit 0 gathers everything that is no byte. A
        // repeated byte sets the same bit again and so counts once. Bit 0 is cleared after
        // filling, or padding on both sides would count as a match.
        std::bitset<257> contextBytes;
        for (int64_t i = 0; i < context.count(); ++i) contextBytes.set(valueIndex(context.valueAt(i)));
        contextBytes.reset(0);

        auto logits = MLMultiArray::make({1, kSlots}, MLMultiArrayDataType::float32);
        auto probabilities = MLMultiArray::make({1, kSlots}, MLMultiArrayDataType::float32);
        std::vector<double> live(kSlots, 0.0);
        double maximum = -INFINITY;
        for (int64_t slot = 0; slot < kSlots; ++slot) {
            // A masked slot is left out of the maximum here and out of the sum below, so its −30
            // never reaches the softmax.
            if (mask.valueAt(slot) != 1.0) {
                logits->dataAs<float>()[slot] = -30.0f;
                continue;
            }
            std::bitset<257> optionBytes;
            for (int64_t j = 0; j < kOptionBytes; ++j)
                optionBytes.set(valueIndex(options.valueAt(slot * kOptionBytes + j)));
            optionBytes.reset(0);
            live[slot] = static_cast<double>((optionBytes & contextBytes).count());
            logits->dataAs<float>()[slot] = static_cast<float>(live[slot]);
            maximum = std::max(maximum, live[slot]);
        }
        // Subtracting the maximum keeps the largest exponential at 1, so nothing overflows and the
        // sum is at least 1 when a slot is live. Live logits 3 and 1 give 1 and 0.135, hence about
        // 0.881 and 0.119. With no live slot the division is not reached.
        double sum = 0;
        for (int64_t slot = 0; slot < kSlots; ++slot)
            if (mask.valueAt(slot) == 1.0) sum += std::exp(live[slot] - maximum);
        for (int64_t slot = 0; slot < kSlots; ++slot)
            probabilities->dataAs<float>()[slot] =
                mask.valueAt(slot) == 1.0 ? static_cast<float>(std::exp(live[slot] - maximum) / sum) : 0.0f;
        return {{"logits", arrayValue(std::move(logits))}, {"probabilities", arrayValue(std::move(probabilities))}};
    }

private:
    // An id outside 0…256 counts as no byte.
    static size_t valueIndex(double id) { return id >= 1 && id <= 256 ? static_cast<size_t>(id) : 0; }
};

}  // namespace

void registerEnhancementExecutors(std::map<std::string, ExecutorFactory>& registry) {
    registry["localvqe-delay"] = [](const json&, const MLModelDescription& description) {
        return std::make_unique<LocalVqeDelay>(description);
    };
    registry["cua-overlap"] = [](const json&, const MLModelDescription& description) {
        return std::make_unique<CuaOverlap>(description);
    };
}

}  // namespace coreml::standin
