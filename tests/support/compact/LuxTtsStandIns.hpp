#pragma once
// Fixtures for the LuxTTS stand-in kit (tests/support/standin/LuxTtsKit.hpp): a repository folder
// of a variant (encoder, decoder, both vocoders, "tokens.txt", "config.json"), on disk or on a
// loopback hub, and what the kit speaks for a pass.
#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace testsupport {

class LoopbackHub;

struct LuxTtsKitScript {
    std::map<std::int64_t, double> codes;        // token id → code (others id / 1000)
    double k = 0.0;                              // the decoder's end point: condition + k · noise
    bool transposedVelocity = false;             // "v" handed back column-major
    std::string decoderKind = "luxtts-decoder";  // a test's own decoder kind
    std::string vocoderKind = "luxtts-vocoder";  // a test's own vocoder kind
    std::string tokens = "_\t0\n";               // "tokens.txt"
};

// The bundle of a repository file: "<variant>/TextEncoder.mlmodelc", "<variant>/FmDecoder.mlmodelc",
// "vocoder/Vocoder282.mlmodelc" or "vocoder/Vocoder555.mlmodelc".
nlohmann::json luxTtsBundle(const std::string& file, const LuxTtsKitScript& script = {});
// The four model bundles of a variant, relative to the repository folder.
std::vector<std::string> luxTtsBundleFiles(const std::string& variant);
// The six files of `variant` in `repo` (the "luxtts" folder of a models root).
void writeLuxTtsRepository(const std::filesystem::path& repo, const std::string& variant,
                           const LuxTtsKitScript& script = {});
// The same for "Quorvane/luxtts-coreml" at "main" (LuxTtsHub.cpp).
void serveLuxTtsRepository(LoopbackHub& hub, const std::string& variant, const LuxTtsKitScript& script = {});

// What a pass of the kit at k = 0 speaks before clipping and rescaling: each generated frame j
// (of featuresLength − promptFrames) is 512 samples of the code of its token under the uniform
// duration over prompt and text ids (0 in the pad slot), (generated − 1) × 512 samples in all.
std::vector<float> luxTtsKitSpeech(const std::vector<std::int64_t>& promptIds, const std::vector<std::int64_t>& textIds,
                                   std::int64_t promptFrames, std::int64_t featuresLength,
                                   const std::map<std::int64_t, double>& codes = {});

}  // namespace testsupport
