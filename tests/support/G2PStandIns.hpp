#pragma once
// Fixtures for the grapheme-to-phoneme stand-in kit (tests/support/standin/G2PKit.hpp): bundle
// descriptions of both models and the "kokoro" folder of a models folder.
#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct G2PDecoderScript {
    int64_t error = 99;                // the id answered for inputs not as the model expects
    std::map<int64_t, int64_t> table;  // input id → answered id (the id itself otherwise)
    std::optional<int64_t> stuck;      // answered at every step
    int64_t bos = 1;                   // English only
    int64_t eos = 2;                   // English only
    bool whole = false;                // multilingual only: echo the prefix too
    int64_t vocabulary = 128;          // V, the last dimension of "logits"
    // The declared "logits" shape in place of [1, L, V] (L from 1 up).
    std::optional<std::vector<int64_t>> fixedLogits;
};

nlohmann::json g2pEncoderBundle();
nlohmann::json g2pDecoderBundle(const G2PDecoderScript& script = {});
nlohmann::json multilingualG2PEncoderBundle();
nlohmann::json multilingualG2PDecoderBundle(const G2PDecoderScript& script = {});

// Writes "<models>/kokoro/G2PEncoder.mlmodelc" and "G2PDecoder.mlmodelc" (none for a null one).
void writeG2PBundles(const std::filesystem::path& models, const nlohmann::json& encoder, const nlohmann::json& decoder);
// The same for "MultilingualG2PEncoder.mlmodelc" and "MultilingualG2PDecoder.mlmodelc".
void writeMultilingualG2PBundles(const std::filesystem::path& models, const nlohmann::json& encoder,
                                 const nlohmann::json& decoder);

}  // namespace testsupport
