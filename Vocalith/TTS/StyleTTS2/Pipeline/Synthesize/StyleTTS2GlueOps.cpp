/*
 * Stateless arithmetic on flat row-major vectors, whose dimensions travel beside them as arguments
 * and are checked against the vector's length before any element is touched. A mismatch in the
 * arguments is an invalid_argument, whereas bad logits in roundDurations are a StyleTTS2Error.
 * Durations from roundDurations drive expandAligned, whose frames hifiganShift then delays by one;
 * buildAlignmentMatrix with matmulAligned reaches the same expansion through an explicit matrix.
 */
#include "Vocalith/TTS/StyleTTS2/Pipeline/Synthesize/StyleTTS2GlueOps.hpp"

#include "Vocalith/TTS/StyleTTS2/StyleTTS2Constants.hpp"
#include "Vocalith/TTS/StyleTTS2/StyleTTS2Error.hpp"
#include "platform/accel/BLAS.hpp"
#include "platform/accel/VDSP.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace vocalith::StyleTTS2GlueOps {
namespace {

// Also the limit of the int dimensions that matmulAligned passes to BLAS.
constexpr int64_t kGlueMax32 = std::numeric_limits<int32_t>::max();

void requireGlue(bool holds, const char* what) {
    if (!holds) throw std::invalid_argument(std::string("StyleTTS2GlueOps: ") + what);
}

// a × b, both at least 0 and within 32 bits; the product checked against the array's length.
std::size_t glueProduct(int64_t a, int64_t b, const char* what) {
    // With both factors below 2^31 the product stays below 2^62, so it cannot wrap a 64-bit size.
    requireGlue(a >= 0 && b >= 0, what);
    requireGlue(a <= kGlueMax32 && b <= kGlueMax32, what);
    return static_cast<std::size_t>(a) * static_cast<std::size_t>(b);
}

}  // namespace

std::string shapeText(const std::vector<int64_t>& shape) {
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i > 0) text += ", ";
        text += std::to_string(shape[i]);
    }
    return text + "]";
}

// A token's duration is the sum of the sigmoids of its class logits, rounded. Logits 3, 1 and −2
// give about 0.95 + 0.73 + 0.12 = 1.80, so 2 frames.
std::vector<int> roundDurations(const coreml::MLMultiArray& logits) {
    const auto& shape = logits.shape();
    if (shape.size() != 3 || shape[0] != 1)
        throw StyleTTS2Error::invalidTensorShape("duration_logits", "[1, T, C]", shapeText(shape));
    const int64_t tokens = shape[1];
    const int64_t classes = shape[2];
    std::vector<int> durations(static_cast<std::size_t>(tokens));
    std::array<int64_t, 3> index{0, 0, 0};
    for (int64_t t = 0; t < tokens; ++t) {
        index[1] = t;
        float sum = 0.0f;
        for (int64_t c = 0; c < classes; ++c) {
            index[2] = c;
            const auto x = static_cast<float>(logits.valueAt(index));
            sum += 1.0f / (1.0f + std::exp(-x));
        }
        // A NaN logit makes a NaN sum, whose conversion to an integer would be undefined.
        if (!std::isfinite(sum)) throw StyleTTS2Error::inferenceFailed("duration_logits", "non-finite duration logits");
        const float rounded = std::round(sum);
        // Tested before the cast, since converting a float of 2^31 or more to int is undefined.
        if (rounded >= 0x1p31f) throw StyleTTS2Error::inferenceFailed("duration_logits", "duration beyond 32 bits");
        // A sum that rounds to 0 still yields 1, so no token vanishes from the alignment.
        durations[static_cast<std::size_t>(t)] = std::max(1, static_cast<int>(rounded));
    }
    return durations;
}

// One row per token, one column per frame, with ones where the token sounds: durations 2 and 1
// give rows 1 1 0 and 0 0 1. A duration of 0 leaves its row all zeros.
Alignment buildAlignmentMatrix(const std::vector<int>& durations) {
    int64_t frames = 0;
    for (const int d : durations) {
        requireGlue(d >= 0, "negative duration");
        frames += d;
        // Checked after each addition, so the running total cannot overflow however many durations
        // follow.
        requireGlue(frames <= kGlueMax32, "alignment beyond 32 bits");
    }
    Alignment alignment;
    alignment.totalFrames = frames;
    alignment.matrix.assign(glueProduct(static_cast<int64_t>(durations.size()), frames, "alignment size"), 0.0f);
    int64_t start = 0;
    for (std::size_t t = 0; t < durations.size(); ++t) {
        float* row = alignment.matrix.data() + t * static_cast<std::size_t>(frames);
        std::fill_n(row + start, durations[t], 1.0f);
        start += durations[t];
    }
    return alignment;
}

std::vector<float> matmulAligned(const std::vector<float>& features, int64_t channels, int64_t realN,
                                 const std::vector<float>& alignment, int64_t totalFrames) {
    requireGlue(features.size() == glueProduct(channels, realN, "feature size"), "features unlike channels × realN");
    requireGlue(alignment.size() == glueProduct(realN, totalFrames, "alignment size"),
                "alignment unlike realN × totalFrames");
    std::vector<float> output(glueProduct(channels, totalFrames, "output size"), 0.0f);
    // BLAS refuses leading dimensions of 0; an empty product is all zeros.
    if (channels == 0 || realN == 0 || totalFrames == 0) return output;
    // The casts cannot truncate: glueProduct has already held each dimension to 32 bits. The
    // leading dimensions are the row lengths, realN for the features and totalFrames for the
    // alignment and the output.
    const int m = static_cast<int>(channels), n = static_cast<int>(totalFrames), k = static_cast<int>(realN);
    platform::blas::cblas_sgemm(platform::blas::Layout::rowMajor, platform::blas::Transpose::noTrans,
                                platform::blas::Transpose::noTrans, m, n, k, 1.0f, features.data(), k, alignment.data(),
                                n, 0.0f, output.data(), n);
    return output;
}

// Repeats each token's value for its duration, channel by channel: a row a b c with durations 2,
// 1, 3 becomes a a b c c c. It needs no tokens × frames matrix.
std::vector<float> expandAligned(const std::vector<float>& features, int64_t channels, int64_t realN,
                                 const std::vector<int>& durations) {
    requireGlue(features.size() == glueProduct(channels, realN, "feature size"), "features unlike channels × realN");
    requireGlue(durations.size() == static_cast<std::size_t>(realN), "durations unlike realN");
    int64_t frames = 0;
    for (const int d : durations) {
        requireGlue(d >= 0, "negative duration");
        frames += d;
        requireGlue(frames <= kGlueMax32, "alignment beyond 32 bits");
    }
    std::vector<float> output(glueProduct(channels, frames, "output size"));
    float* out = output.data();
    for (int64_t c = 0; c < channels; ++c) {
        const float* row = features.data() + c * realN;
        // The write position runs on across tokens and channels, so rows land back to back and
        // fill the output exactly. Adding 0.0f turns −0 into +0.
        for (int64_t t = 0; t < realN; ++t)
            out = std::fill_n(out, durations[static_cast<std::size_t>(t)], row[t] + 0.0f);
    }
    return output;
}

std::vector<float> transposeLast2D(const std::vector<float>& values, int64_t rows, int64_t cols) {
    requireGlue(values.size() == glueProduct(rows, cols, "matrix size"), "values unlike rows × cols");
    std::vector<float> output(values.size());
    // The counts are those of the result, its rows first, hence cols before rows.
    platform::vdsp::mtrans(values.data(), output.data(), static_cast<std::size_t>(cols),
                           static_cast<std::size_t>(rows));
    return output;
}

std::vector<float> hifiganShift(const std::vector<float>& values, int64_t channels, int64_t frames) {
    requireGlue(values.size() == glueProduct(channels, frames, "feature size"), "values unlike channels × frames");
    // With no frames the loop would read a first value that does not exist, and width − 1 would
    // wrap.
    requireGlue(channels == 0 || frames >= 1, "no frame to shift");
    std::vector<float> output(values.size());
    const auto width = static_cast<std::size_t>(frames);
    for (std::size_t c = 0; c < static_cast<std::size_t>(channels); ++c) {
        const float* in = values.data() + c * width;
        float* out = output.data() + c * width;
        // The first frame is repeated and the last one dropped, so a b c becomes a a b and the
        // length stays the same. A single frame is returned as it is.
        out[0] = in[0];
        std::copy(in, in + width - 1, out + 1);
    }
    return output;
}

// A weight of 1 takes the predicted style and 0 the reference; alpha governs the first refSplit
// values, beta the rest. Weights are not clamped, so one outside 0 to 1 extrapolates.
BlendedStyle blendStyle(const std::vector<float>& sPred256, const std::vector<float>& refS256, float alpha,
                        float beta) {
    constexpr auto dim = static_cast<std::size_t>(StyleTTS2Constants::styleDim);
    constexpr auto split = static_cast<std::size_t>(StyleTTS2Constants::refSplit);
    requireGlue(sPred256.size() == dim && refS256.size() == dim, "styles unlike styleDim values");
    BlendedStyle blended{std::vector<float>(split), std::vector<float>(dim - split)};
    const float keepAlpha = 1.0f - alpha, keepBeta = 1.0f - beta;
    for (std::size_t i = 0; i < split; ++i) blended.ref128[i] = alpha * sPred256[i] + keepAlpha * refS256[i];
    for (std::size_t i = 0; i < dim - split; ++i)
        blended.s128[i] = beta * sPred256[split + i] + keepBeta * refS256[split + i];
    return blended;
}

}  // namespace vocalith::StyleTTS2GlueOps
