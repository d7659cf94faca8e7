#pragma once
// What the Supertonic-3 tests share: a repository folder of stand-in models (platform/coreml/
// standin/SupertonicKit.hpp), voice-style files and a recorder of what the models were given.
#include "Vocalith/TTS/Supertonic3/Supertonic3Config.hpp"
#include "Vocalith/TTS/Supertonic3/Supertonic3VoiceStyle.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace supertonic_tests {

// A voice file's JSON: ttl values 0, 1, 2 … and dp values 1000, 1001 … in file order.
nlohmann::json voiceJson(std::vector<std::int64_t> ttlDims = {1, 50, 256},
                         std::vector<std::int64_t> dpDims = {1, 8, 16});
vocalith::Supertonic3VoiceStyle testVoice();

struct RepoScript {
    // The "tts.json" text; none: no file.
    std::optional<std::string> config = R"({"ae": {"sample_rate": 1000, "base_chunk_size": 4},
                                            "ttl": {"chunk_compress_factor": 2, "latent_dim": 2}})";
    nlohmann::json durationParams = nlohmann::json::object();
    bool flatEstimator = false;
    int vocoderSamplesPerFrame = 8;   // K of the script's configuration
    std::int64_t latentChannels = 4;  // C of the script's configuration: the models' channel count
    // Every model kind is wrapped by the recorder ("supertonic-test-recorder").
    bool record = true;
    // The vector-estimator bundles written: every variant's.
    std::string unicodeIndexer;  // empty: identity for code points below 0x800
};

// Writes the three base bundles, every vector-estimator bundle (fp16, dynamic and bucketed of the
// three quantizations), "tts.json" and "unicode_indexer.json" into `repo`.
void writeRepo(const std::filesystem::path& repo, const RepoScript& script = {});
void writeBaseBundle(const std::filesystem::path& repo, const std::string& file, const RepoScript& script = {},
                     const std::optional<std::string>& loadFailure = std::nullopt);

// What the recorder saw, one entry per prediction in order.
struct SeenRun {
    std::string kind;  // the inner kind
    std::map<std::string, std::vector<float>> values;
    std::map<std::string, std::vector<std::int64_t>> shapes;
};
struct Seen {
    std::mutex mutex;
    std::vector<SeenRun> runs;
    std::vector<std::string> kinds() {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (const auto& run : runs) out.push_back(run.kind);
        return out;
    }
    void clear() {
        std::lock_guard lock(mutex);
        runs.clear();
    }
};
Seen& seen();
// Registers "supertonic-test-recorder" ({"inner": kind, "params": …}) once.
void registerRecorder();

}  // namespace supertonic_tests
