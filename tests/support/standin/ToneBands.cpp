/*
 * Reads tones out of mel input and plays a recogniser's prediction network and joint, for
 * executors that share these pieces. Band parameters are parsed first and checked once the mel
 * count is known; scoring then indexes the mel without further checks. On the recogniser side the
 * fed token is written into the state and the one-hot output, and the joint rule compares it with
 * the token of the current frame.
 */
#include "tests/support/standin/ToneBands.hpp"

#include "platform/coreml/ArrayCopy.hpp"
#include "tests/support/standin/KitSupport.hpp"

namespace coreml::standin {

std::vector<int64_t> bandsParam(const nlohmann::json& params, const JsonReader& reader) {
    const nlohmann::json& bands = reader.member(params, "bands");
    if (!bands.is_array() || bands.empty()) reader.fail("\"bands\" must be a non-empty list");
    std::vector<int64_t> result;
    for (const auto& band : bands) result.push_back(reader.integer(band, "a band"));
    return result;
}

void checkBandsWithin(const JsonReader& reader, const std::vector<int64_t>& bands, int64_t mels) {
    for (int64_t band : bands)
        if (band < 0 || band >= mels) reader.fail("a band lies outside the mel input");
}

int64_t clampedCount(const MLFeatureValue& value, int64_t limit) {
    const double raw = scalarValue(value);
    // A negative or NaN length becomes 0. The minimum is taken before the cast, so a huge value
    // cannot overflow the integer; with limit 100, 250 gives 100 and 7.9 gives 7.
    return raw >= 0 ? static_cast<int64_t>(std::min(raw, static_cast<double>(limit))) : int64_t{0};
}

ReferencedBands::ReferencedBands(const nlohmann::json& params, const JsonReader& reader)
    : bands(bandsParam(params, reader)),
      reference(reader.integer(reader.member(params, "reference"), "reference")),
      threshold(reader.number(reader.member(params, "threshold"), "threshold")) {}

void ReferencedBands::check(const JsonReader& reader, int64_t mels) const {
    checkBandsWithin(reader, bands, mels);
    if (reference < 0 || reference >= mels) reader.fail("the reference band lies outside the mel input");
}

// Row f averages mel frames from f · subsampling up to the valid length. With length 20 and
// subsampling 8, row 2 averages only frames 16 to 19 and row 3 is empty, hence 0. dims must be at
// least the number of bands, since speaker k is written at offset k of its row. The threshold is
// not applied here.
std::vector<float> ReferencedBands::chunkScores(const MLMultiArray& chunk, int64_t length, int64_t subsampling,
                                                int64_t rows, int64_t dims) const {
    const int64_t mels = chunk.shape()[2];
    const auto at = [&](int64_t band, int64_t frame) { return chunk.valueAt(frame * mels + band); };
    std::vector<float> scores(static_cast<std::size_t>(rows * dims), 0.0f);
    for (int64_t f = 0; f < rows; ++f) {
        const int64_t first = f * subsampling;
        const int64_t last = std::min(first + subsampling, length);
        for (std::size_t k = 0; k < bands.size(); ++k)
            scores[static_cast<std::size_t>(f * dims) + k] = static_cast<float>(score(at, k, first, last));
    }
    return scores;
}

FedToken feedToken(const Invocation& invocation, const std::string& tokenInput) {
    FedToken fed;
    fed.token = static_cast<int64_t>(requiredArray(invocation, tokenInput).valueAt(int64_t{0}));
    fed.h = denseCopy(requiredArray(invocation, "h_in"), MLMultiArrayDataType::float32);
    // The state is marked on the copy that is returned, and an empty state has no element to mark.
    if (fed.h->count() > 0) fed.h->setValue(int64_t{0}, static_cast<double>(fed.token));
    const MLMultiArray& cIn = requiredArray(invocation, "c_in");
    fed.c = denseCopy(cIn, MLMultiArrayDataType::float32);
    if (fed.c->count() > 0) fed.c->setValue(int64_t{0}, cIn.valueAt(int64_t{0}) + 1);
    return fed;
}

std::shared_ptr<MLMultiArray> fedTokenOutput(const MLMultiArrayConstraint& declared, int64_t token, int64_t real) {
    auto out = MLMultiArray::make(declared.shape, declared.dataType);
    const int64_t width = declared.shape[1];
    const int64_t positions = declared.shape[2];
    for (int64_t u = 0; u < positions; ++u) {
        // The neighbour wraps around: with width 5 and token 4 the other positions show class 0.
        // The maximum avoids a modulo by 0, and a token outside the width leaves its column
        // without a one.
        const int64_t index = u == real ? token : (token + 1) % std::max<int64_t>(width, 1);
        if (index >= 0 && index < width) out->setValue(std::vector<int64_t>{0, index, u}, 1.0);
    }
    return out;
}

EchoDecoder::EchoDecoder(const std::string& kind, const MLModelDescription& description) {
    const auto reader = JsonReader::forExecutor(kind);
    for (const char* name : {"token", "token_length", "h_in", "c_in"})
        declaredArray(reader, description.inputDescriptionsByName, name);
    decoderOut_ = declaredArray(reader, description.outputDescriptionsByName, "decoder_out");
    if (decoderOut_.shape.size() != 3) reader.fail("\"decoder_out\" must be [1, H, U]");
}

std::map<std::string, MLFeatureValue> EchoDecoder::run(const Invocation& invocation) {
    FedToken fed = feedToken(invocation);
    return {{"decoder_out", arrayValue(fedTokenOutput(decoderOut_, fed.token, 0))},
            {"h_out", arrayValue(std::move(fed.h))},
            {"c_out", arrayValue(std::move(fed.c))}};
}

// With blank 0 and token 7 already fed, a frame of 7 answers 0, or 7 under burst. A burst
// therefore gives no blank on a non-blank frame, and a loop that waits for one needs its own
// limit.
int64_t jointAnswer(int64_t frameToken, int64_t fed, int64_t blank, bool burst) {
    if (frameToken == blank) return blank;
    if (!burst && frameToken == fed) return blank;
    return frameToken;
}

}  // namespace coreml::standin
