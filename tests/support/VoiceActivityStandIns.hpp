#pragma once
// Fixtures for the voice-activity stand-in kit (tests/support/standin/VoiceActivityKit.hpp):
// bundle descriptions and scripted recordings of constant-amplitude stretches.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace testsupport {

struct SileroOutputs {
    std::string probability = "vad_output";
    std::string hiddenState = "new_hidden_state";
    std::string cellState = "new_cell_state";
    int64_t stateWidth = 128;  // of the two state outputs
};

// The unified Silero contract over "silero-energy"; an empty output name is left undeclared.
nlohmann::json sileroEnergyBundle(double scale = 1.0, const SileroOutputs& outputs = {});
// The FSMN preprocessor over "fsmn-features" (any waveform length).
nlohmann::json fsmnFeaturesBundle(int64_t hop = 160);
// The FSMN scorer over "fsmn-scores"; "feats" accepts the given frame counts only.
nlohmann::json fsmnScoresBundle(double level, const std::vector<int64_t>& buckets = {512, 1024, 2048, 3072});

// A LocalVQE build of the given block size over "localvqe-delay" (states "in_tail"/"out_tail"); with
// another kind, the same contract over that kind.
nlohmann::json localVqeDelayBundle(int64_t samplesPerCall, const std::string& kind = "localvqe-delay");
// The CUA-S1-FORMS contract over "cua-overlap" (or another kind).
nlohmann::json cuaOverlapBundle(const std::string& kind = "cua-overlap");

struct Stretch {
    float amplitude;
    int64_t samples;
};

// Constant-amplitude stretches one after another (the sign alternates, the magnitude does not).
std::vector<float> stretches(const std::vector<Stretch>& script);

}  // namespace testsupport
