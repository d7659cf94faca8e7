#pragma once
// Every fixed number of the StyleTTS2 engine: output rate and frame hop, the token-axis buckets of
// the BERT and diffusion-sampler models, the reference mel's layout, the sampler's noise schedule
// and the style vector's size and split.
#include <array>
#include <cstdint>

namespace vocalith::StyleTTS2Constants {

inline constexpr int sampleRate = 24000;
inline constexpr int hopSamples = 300;
inline constexpr int tailTrimSamples = 50;
// The largest token count the default BERT and sampler models take; longer inputs use a bucket.
inline constexpr int defaultBertTokens = 57;
inline constexpr std::array<int, 3> bucketTokenSizes{64, 128, 256};
// The largest bucket, 0 without buckets.
inline constexpr int largestBucket = [] {
    int largest = 0;
    for (const int size : bucketTokenSizes) largest = size > largest ? size : largest;
    return largest;
}();
// A chunk of this many phoneme characters plus the pad symbol fills the largest bucket.
inline constexpr int maxPhonemeChunkChars = (bucketTokenSizes.empty() ? 256 : largestBucket) - 1;

// The reference recording's first minute at most sets the style. A reference is one utterance, some
// seconds long, which a minute keeps whole; a file whose header claims hours costs no more than a
// minute: 1.44 million samples (5.8 MB) and a mel of 4,801 frames.
inline constexpr int maxReferenceSeconds = 60;
inline constexpr std::int64_t maxReferenceSamples = std::int64_t{maxReferenceSeconds} * sampleRate;

// The filter bank is laid out for 16 kHz although the audio is at 24 kHz: the 80 bands stretch
// over the whole 0 to 12 kHz of the recording, as the reference encoder was trained.
inline constexpr int melFilterSampleRate = 16000;
inline constexpr int melNFFT = 2048;
inline constexpr int melWinLength = 1200;
inline constexpr int melHopLength = 300;
inline constexpr int melNMels = 80;
inline constexpr float melLogEpsilon = 1e-5f;
inline constexpr float melLogMean = -4.0f;
inline constexpr float melLogStd = 4.0f;

inline constexpr int diffusionSteps = 5;
inline constexpr double sigmaMin = 0.0001;
inline constexpr double sigmaMax = 3.0;
inline constexpr double rhoSchedule = 9.0;

// Weights of the predicted style in the first and the last refSplit values of the blended style.
inline constexpr float defaultAlpha = 0.3f;
inline constexpr float defaultBeta = 0.7f;
inline constexpr int styleDim = 256;
inline constexpr int refSplit = 128;
inline constexpr bool applyHifiganAsrShift = true;
// Values of one tensor handed to a stage, whose shape may hold sizes a model gave. A chunk of 255
// phonemes speaks for about 20 s, some 1,700 frames: the largest real tensor, the decoder's x_pre
// of 512 × twice the frames, holds about 1.7 million values.
inline constexpr std::int64_t maxTensorElements = std::int64_t{1} << 28;

}  // namespace vocalith::StyleTTS2Constants
