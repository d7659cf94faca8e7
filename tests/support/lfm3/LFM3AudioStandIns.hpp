#pragma once
// Stand-in model bundles of the audio language model ("lfm3-*" kinds) and tone scripts whose
// encoder codes are known in advance.
#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace testsupport::lfm3 {

// Shapes of the encoder's caches in every stand-in encoder.
inline const std::vector<int64_t> encoderConvShape{1, 4, 16};
inline const std::vector<int64_t> encoderCacheShape{1, 2, 31, 8};

// An "lfm3-encoder" function of `rows` rows per call. `changes` replaces declared features by
// name (a null value drops the feature), for models that break the encoder's expectations.
nlohmann::json encoderBundle(int64_t rows, const std::map<std::string, nlohmann::json>& changes = {});
// One float16 feature declaration.
nlohmann::json halfFeature(const std::string& name, std::vector<int64_t> shape);

// Writes "<folder>/AudioEncoder-n<rows>.mlmodelc" for each count and returns the paths by count.
std::map<int64_t, std::filesystem::path> writeEncoders(const std::filesystem::path& folder,
                                                       const std::vector<int64_t>& rowCounts);

// 16 kHz samples: one tone per 80 ms step whose energy peaks in the given mel band, or silence for
// a negative band. The encoder code of step i is band + 1, or 0 for silence. Bands from 80 up are
// wider than two transform bins and are told apart reliably.
std::vector<float> toneScript(const std::vector<int>& bands);
// The frequency in hertz at the centre of a mel band.
double bandCentre(int band);

}  // namespace testsupport::lfm3
