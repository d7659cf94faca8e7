#pragma once
// What the tone kits' executors share: a speaker or a piece of test audio is a sine at the centre
// of one mel band, so the executors hear it by reading that band of their mel input.
#include "platform/coreml/MLMultiArray.hpp"
#include "tests/support/standin/Executor.hpp"
#include "tests/support/standin/JsonReader.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace coreml::standin {

// The "bands" parameter: a non-empty list of mel bands.
std::vector<int64_t> bandsParam(const nlohmann::json& params, const JsonReader& reader);

// Fails through `reader` unless every band lies in the mel input's `mels` bands.
void checkBandsWithin(const JsonReader& reader, const std::vector<int64_t>& bands, int64_t mels);

// The first element of a length input (an array or an integer), held to [0, limit].
int64_t clampedCount(const MLFeatureValue& value, int64_t limit);

// Speakers heard against a silent reference band: {"bands", "reference", "threshold"}. A speaker's
// score over some mel frames is the mean of (its band − the reference band).
struct ReferencedBands {
    std::vector<int64_t> bands;
    int64_t reference = 0;
    double threshold = 0;

    ReferencedBands(const nlohmann::json& params, const JsonReader& reader);

    // Fails through `reader` unless the bands and the reference lie in the `mels` bands.
    void check(const JsonReader& reader, int64_t mels) const;

    // Speaker k's score over mel frames [first, last), `at(band, frame)` reading the mel; 0 when empty.
    template <class At>
    double score(const At& at, std::size_t k, int64_t first, int64_t last) const {
        if (last <= first) return 0;
        double sum = 0;
        for (int64_t t = first; t < last; ++t) sum += at(bands[k], t) - at(reference, t);
        return sum / static_cast<double>(last - first);
    }

    // The scores of a frame-major chunk [1, frames, mels] with `length` valid frames, `subsampling`
    // mel frames to a row: `rows` rows of `dims` (speaker k in dimension k, 0 past the valid frames).
    std::vector<float> chunkScores(const MLMultiArray& chunk, int64_t length, int64_t subsampling, int64_t rows,
                                   int64_t dims) const;
};

// Calls mark(score) for each row a streaming diarizer predicts, in the model's order: the valid
// speaker-cache rows, the valid FIFO rows, then the chunk's `chunkRows` rows of `chunkScores`;
// score(k) is dimension k of the row.
template <class Mark>
void forEachStreamingRow(const MLMultiArray& cache, int64_t cacheRows, const MLMultiArray& fifo, int64_t fifoRows,
                         const std::vector<float>& chunkScores, int64_t chunkRows, int64_t dims, const Mark& mark) {
    for (int64_t i = 0; i < cacheRows; ++i) mark([&](int64_t k) { return cache.valueAt(i * dims + k); });
    for (int64_t i = 0; i < fifoRows; ++i) mark([&](int64_t k) { return fifo.valueAt(i * dims + k); });
    for (int64_t f = 0; f < chunkRows; ++f)
        mark([&](int64_t k) { return static_cast<double>(chunkScores[static_cast<std::size_t>(f * dims + k)]); });
}

// The class (piece index) of mel frames [first, first + group) below `usable`, -1 for none: each
// frame votes for its loudest band when that band passes the threshold, and a piece needs at least
// half the group's votes. `at(band, frame)` reads the mel.
template <class At>
int64_t toneClass(const std::vector<int64_t>& bands, double threshold, const At& at, int64_t first, int64_t group,
                  int64_t usable) {
    std::vector<int64_t> votes(bands.size(), 0);
    bool counted = false;
    for (int64_t frame = first; frame < first + group && frame < usable; ++frame) {
        counted = true;
        std::size_t loudest = 0;
        for (std::size_t k = 1; k < bands.size(); ++k)
            if (at(bands[k], frame) > at(bands[loudest], frame)) loudest = k;
        if (at(bands[loudest], frame) > threshold) ++votes[loudest];
    }
    int64_t cls = -1;
    for (std::size_t k = 0; k < votes.size(); ++k)
        if (counted && 2 * votes[k] >= group && (cls < 0 || votes[k] > votes[static_cast<std::size_t>(cls)]))
            cls = static_cast<int64_t>(k);
    return cls;
}

// A recogniser's prediction network over tone pieces: the token fed, and the state after it ("h_in"
// with element 0 the token, "c_in" with element 0 counting calls).
struct FedToken {
    int64_t token = 0;
    std::shared_ptr<MLMultiArray> h, c;
};
FedToken feedToken(const Invocation& invocation, const std::string& tokenInput = "token");

// The prediction network's output [1, H, U]: a one-hot of `token` at position `real` of the last
// axis, of token + 1 at the others, so that a reader of the wrong position hears another token.
std::shared_ptr<MLMultiArray> fedTokenOutput(const MLMultiArrayConstraint& declared, int64_t token, int64_t real);

// The tone kits' prediction network, as the executor `kind`: inputs "token" [1, 1], "token_length",
// "h_in", "c_in"; outputs "decoder_out" [1, H, U] (fedTokenOutput with the real position 0),
// "h_out" and "c_out" (feedToken).
class EchoDecoder : public Executor {
public:
    EchoDecoder(const std::string& kind, const MLModelDescription& description);
    std::map<std::string, MLFeatureValue> run(const Invocation& invocation) override;

private:
    MLMultiArrayConstraint decoderOut_;
};

// A joint's answer: the encoder frame's token, but the blank when the frame is blank or, unless
// `burst`, when the frame's token is the one fed (so that an onset yields its token once).
int64_t jointAnswer(int64_t frameToken, int64_t fed, int64_t blank, bool burst);

}  // namespace coreml::standin
