/*
 * Plays an audio encoder whose embedding rows can be worked out by hand from the mel input and the
 * caches. The constructor checks the declared arrays and takes the rows per call from the shape of
 * "emb"; run sizes its input check, its loops and its output by that number. The executor keeps no
 * count between calls: it lives in the caches, so a caller must pass each "_out" array back as the
 * next input, and zeroed caches start the count again.
 */
#include "platform/coreml/standin/LFM3AudioKit.hpp"

#include "platform/coreml/Half.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "platform/coreml/standin/JsonReader.hpp"
#include "platform/coreml/standin/KitSupport.hpp"

#include <cmath>
#include <vector>

namespace coreml::standin {
namespace {

using nlohmann::json;

constexpr int64_t kLfmBands = 128;
constexpr int64_t kLfmRow = 2048;

class LFM3Encoder : public Executor {
public:
    LFM3Encoder(const json&, const MLModelDescription& description) {
        const auto reader = JsonReader::forExecutor("lfm3-encoder");
        for (const char* name : {"mel", "m1", "m2", "mask", "conv", "k", "v"})
            declaredArray(reader, description.inputDescriptionsByName, name);
        for (const char* name : {"conv_out", "k_out", "v_out"})
            declaredArray(reader, description.outputDescriptionsByName, name);
        const auto& emb = declaredArray(reader, description.outputDescriptionsByName, "emb");
        if (emb.shape.size() != 3 || emb.shape[2] != kLfmRow || emb.shape[1] <= 0)
            reader.fail("needs \"emb\" shaped [1, n, 2048]");
        rows_ = emb.shape[1];
    }

    std::map<std::string, MLFeatureValue> run(const Invocation& invocation) override {
        const MLMultiArray& mel = requiredArray(invocation, "mel");
        // The rows skip the first 8 columns and then read 8 each, so 2 rows need 24 columns. The
        // count check keeps the highest index read, 128 * columns - 1, inside the array.
        const int64_t columns = 8 + 8 * rows_;
        if (mel.count() != kLfmBands * columns)
            throw MLModelError(MLModelError::Kind::generic,
                               "lfm3-encoder: mel is not 128 x " + std::to_string(columns));
        std::map<std::string, MLFeatureValue> out;
        for (const char* name : {"conv", "k", "v"}) {
            const MLMultiArray& cache = requiredArray(invocation, name);
            std::vector<float> next(static_cast<size_t>(cache.count()));
            for (int64_t i = 0; i < cache.count(); ++i) next[size_t(i)] = float(cache.valueAt(i) + 1.0);
            out[std::string(name) + "_out"] = filledArray(cache.shape(), cache.dataType(), next);
        }
        // The count comes from the input cache, not from the incremented copy, so the first call
        // on zeroed caches numbers its rows from 0.
        const MLMultiArray& conv = requiredArray(invocation, "conv");
        const int64_t calls = conv.count() > 0 ? int64_t(std::llround(conv.valueAt(0))) : 0;
        std::vector<float> emb(static_cast<size_t>(rows_ * kLfmRow), 0.0f);
        for (int64_t r = 0; r < rows_; ++r) {
            int64_t best = 0;
            double bestMean = -INFINITY;
            for (int64_t m = 0; m < kLfmBands; ++m) {
                double sum = 0;
                for (int64_t c = 0; c < 8; ++c) sum += mel.valueAt(m * columns + 8 + 8 * r + c);
                // The strict comparison keeps the lowest band when means are equal.
                if (sum / 8 > bestMean) {
                    bestMean = sum / 8;
                    best = m;
                }
            }
            const int64_t code = bestMean <= -1.5 ? 0 : best + 1;
            float* row = emb.data() + r * kLfmRow;
            row[0] = 1.0f;
            // float16 holds every whole number exactly only up to 2048, so each number is split in
            // base 1024. With 13 rows per call, row 5 of call 100 has index 1305, stored as 1 and
            // 281.
            const int64_t numbers[] = {calls * rows_ + r, code, calls};
            for (int i = 0; i < 3; ++i) {
                row[1 + 2 * i] = float(numbers[i] / 1024);
                row[2 + 2 * i] = float(numbers[i] % 1024);
            }
        }
        out["emb"] = filledArray({1, rows_, kLfmRow}, MLMultiArrayDataType::float16, emb);
        return out;
    }

private:
    int64_t rows_ = 0;
};

}  // namespace

void registerLFM3AudioExecutors(std::map<std::string, ExecutorFactory>& registry) {
    registry["lfm3-encoder"] = factoryOf<LFM3Encoder>();
}

}  // namespace coreml::standin
