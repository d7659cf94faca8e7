#pragma once
// Fixtures for the grapheme-to-phoneme stand-in kit (tests/support/standin/G2PKit.hpp): bundle
// descriptions of both models and the "kokoro" folder of a models folder.
#include "tools/programkit/g2p/G2PDecoderScript.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

using programkit::G2PDecoderScript;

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
