#include "tests/support/G2PStandIns.hpp"

#include "tests/support/standin/WriteBundle.hpp"

namespace testsupport {

using namespace coreml::testing;
using nlohmann::json;

namespace {

// A [1, n] array of any length n ≥ 1: a word's ids hold at least bos and eos, and a platform model
// declares no flexible extent below 1.
json g2pRow(const std::string& name, const std::string& dataType) {
    // Each shapeRange pair bounds one axis, with -1 for no upper bound; seven ids fit as [1, 7].
    return {{"name", name}, {"dataType", dataType}, {"shape", {1, 1}}, {"shapeRange", {{1, 1}, {1, -1}}}};
}

// Fixed logits replace the flexible declaration altogether. Otherwise only the middle axis may
// vary: equal bounds pin the last one, so a vocabulary of 50 gives {50, 50}.
json g2pLogits(const G2PDecoderScript& script) {
    if (script.fixedLogits) return arrayDeclaration("logits", *script.fixedLogits);
    return {{"name", "logits"},
            {"dataType", "float32"},
            {"shape", {1, 1, script.vocabulary}},
            {"shapeRange", {{1, 1}, {1, -1}, {script.vocabulary, script.vocabulary}}}};
}

json g2pParams(const G2PDecoderScript& script, bool multilingual) {
    json params{{"error", script.error}};
    // Starts as an object so that an empty table is written as {} and not as null. JSON keys are
    // strings, so 5 → 9 becomes "5": 9.
    json table = json::object();
    for (const auto& [from, to] : script.table) table[std::to_string(from)] = to;
    params["table"] = table;
    if (script.stuck) params["stuck"] = *script.stuck;
    if (multilingual) {
        params["whole"] = script.whole;
    } else {
        params["bos"] = script.bos;
        params["eos"] = script.eos;
    }
    return params;
}

// A null description writes nothing, which leaves that half of the pair out.
void writeG2PPair(const std::filesystem::path& kokoro, const std::string& stem, const json& encoder,
                  const json& decoder) {
    if (!encoder.is_null()) coreml::testing::writeBundle(kokoro / (stem + "Encoder.mlmodelc"), encoder);
    if (!decoder.is_null()) coreml::testing::writeBundle(kokoro / (stem + "Decoder.mlmodelc"), decoder);
}

}  // namespace

json g2pEncoderBundle() {
    return mainFunctionDescription({g2pRow("input_ids", "int32")}, {g2pRow("encoder_hidden_states", "float32")},
                                   "g2p-encoder", json::object());
}

json g2pDecoderBundle(const G2PDecoderScript& script) {
    // The last two axes have separate ranges, so the declaration itself does not demand a square
    // mask.
    json mask{{"name", "causal_mask"},
              {"dataType", "float32"},
              {"shape", {1, 1, 1}},
              {"shapeRange", {{1, 1}, {1, -1}, {1, -1}}}};
    return mainFunctionDescription({g2pRow("decoder_input_ids", "int32"), g2pRow("encoder_hidden_states", "float32"),
                                    g2pRow("position_ids", "int32"), mask},
                                   {g2pLogits(script)}, "g2p-decoder", g2pParams(script, false));
}

json multilingualG2PEncoderBundle() {
    // The output is named last_hidden_state while the decoder's input is encoder_hidden_states:
    // whoever runs the pair must carry the array from one name to the other.
    return mainFunctionDescription({g2pRow("input_ids", "int32"), g2pRow("attention_mask", "int32")},
                                   {g2pRow("last_hidden_state", "float32")}, "mg2p-encoder", json::object());
}

json multilingualG2PDecoderBundle(const G2PDecoderScript& script) {
    return mainFunctionDescription({g2pRow("decoder_input_ids", "int32"), g2pRow("encoder_hidden_states", "float32"),
                                    g2pRow("encoder_attention_mask", "int32")},
                                   {g2pLogits(script)}, "mg2p-decoder", g2pParams(script, true));
}

void writeG2PBundles(const std::filesystem::path& models, const json& encoder, const json& decoder) {
    writeG2PPair(models / "kokoro", "G2P", encoder, decoder);
}

void writeMultilingualG2PBundles(const std::filesystem::path& models, const json& encoder, const json& decoder) {
    writeG2PPair(models / "kokoro", "MultilingualG2P", encoder, decoder);
}

}  // namespace testsupport
