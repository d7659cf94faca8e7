#pragma once
// What the NeuTTS tests share: a small tokenizer whose "<|speech_0|>" id is 300, a repository of
// the NeuTTS kit's stand-in bundles with four speaker references, and a capture of log records.
#include "Vocalith/Shared/AppLogger.hpp"
#include "platform/log/MemoryLogSink.hpp"
#include "tests/support/LogCapture.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace neutts_tests {

// Byte b has id b; "Ġw" (a space before w) 280; the markers 256-258; the emotion tags 260-265;
// "<|speech_0|>" 300, so speech ids run 300 ... 65835; the end token 65836; logits 65840 wide.
inline constexpr std::int64_t kSpeech0 = 300;
inline constexpr std::int64_t kTextStart = 256;
inline constexpr std::int64_t kTextEnd = 257;
inline constexpr std::int64_t kSpeechStart = 258;
inline constexpr std::int64_t kSadTag = 264;
inline constexpr std::int64_t kEndToken = kSpeech0 + 65536;
inline constexpr std::int64_t kVocabWidth = kEndToken + 4;

nlohmann::json tokenizerDocument();

struct KitOptions {
    std::int64_t codeCount = 60;
    bool endFirst = false;
    bool textOnly = false;
    std::string logitsType = "float32";
    std::string audioType = "float32";
    std::string cacheType = "float32";
    // Replaces the declaration of "kv_k_0" ([1, 4, 2048, 128] float16).
    std::optional<nlohmann::json> firstState;
    // The prefill's simulated failure: its Nth prediction fails.
    int failingPrefill = 0;
    // The three models as ML programs of the default script (tools/programkit/token_tts/NeuTtsProgramWriter.hpp)
    // instead of stand-ins; the options above but the tokenizer then do not apply.
    bool programs = false;
    nlohmann::json tokenizer = tokenizerDocument();
};

// The reference of each speaker: transcript "ref <speaker>", codes {1, 2, 3} and the index of the
// speaker as a fourth code.
std::string referenceText(int speakerIndex);

// Writes the three bundles, "tokenizer.json" and "samples/<speaker>.json" into repoDir.
void writeRepository(const std::filesystem::path& repoDir, const KitOptions& options = {});
void writeCodec(const std::filesystem::path& bundle, const std::string& audioType);
void writeDecode(const std::filesystem::path& bundle, const KitOptions& options);

// Every regular file below `folder`, as folder-relative paths with "/".
std::vector<std::string> filesBelow(const std::filesystem::path& folder);

}  // namespace neutts_tests
