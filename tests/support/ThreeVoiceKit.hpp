#pragma once
// The stand-in bundles that tell the three voices (tools/programkit/ThreeVoices.hpp) apart, as the
// kinds of tests/support/standin/ThreeVoiceKit.hpp: the descriptions of the chunked diarizer's
// segmentation and embedding models and of the CAM++ models.
#include "tools/programkit/ThreeVoices.hpp"

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <vector>

namespace testsupport {

// "segments" [1, frames, 7] over "diar-segmentation".
nlohmann::json diarSegmentationBundle(double floor = programkit::kVoiceFloor, int64_t frames = 589);
// "waveform" [3, 160000], "mask" [3, frames] → "embedding" [rows, width] over "diar-embedding".
nlohmann::json diarEmbeddingBundle(int64_t frames = 589, int64_t rows = 3, int64_t width = 256);
// Writes "pyannote_segmentation.mlmodelc" and "wespeaker_v2.mlmodelc" into `folder`.
void writeDiarizerBundles(const std::filesystem::path& folder, double floor = programkit::kVoiceFloor);

// "waveform" [1, S] (S ≥ 1) → "features" [1, ⌊S / 160⌋, 80] of `featureType` over "campp-features".
nlohmann::json camppFeaturesBundle(const std::string& featureType = "float32");
// "feats" [1, T, 80] (T ≥ 1) → "embedding" [1, 192] over "campp-embedding".
nlohmann::json camppEmbeddingBundle();

}  // namespace testsupport
