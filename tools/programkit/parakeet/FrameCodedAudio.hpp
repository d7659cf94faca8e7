#pragma once
// Audio that the Parakeet stand-in front end hears as a script: every 1280-sample encoder frame
// is silence or code k, rendered as samples alternating ±(0.1 + 0.02k), so that the preprocessor's
// per-hop RMS gives back the code and the encoder turns each run of one code into one token.
#include <cstdint>
#include <utility>
#include <vector>

namespace programkit::parakeet {

inline constexpr int kSilence = -1;
inline constexpr int64_t kFrameSamples = 1280;

// One code per frame (kSilence for silence), each `blockSamples` long (other kits hear other
// block lengths).
std::vector<float> renderFrames(const std::vector<int>& codes, int64_t blockSamples = kFrameSamples);

// A script of runs: each pair is (code, frames).
std::vector<int> frameCodes(const std::vector<std::pair<int, int>>& runs);

}  // namespace programkit::parakeet
