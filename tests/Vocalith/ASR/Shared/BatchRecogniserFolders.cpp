#include "tests/Vocalith/ASR/Shared/BatchRecogniserFolders.hpp"

#include "tests/support/standin/WriteBundle.hpp"

#include <fstream>

namespace batch_kit {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A braced list of one feature becomes that feature, not a list of it.
json listOf(const json& features) { return features.is_array() ? features : json::array({features}); }

// Both feature lists go through listOf, so a caller with one feature may pass it in braces. The
// params reach the executor as given and default to an empty object.
json function(const json& inputs, const json& outputs, const std::string& kind, const json& params = json::object()) {
    json main = json::object();
    main["name"] = "main";
    main["inputs"] = listOf(inputs);
    main["outputs"] = listOf(outputs);
    main["executor"] = {{"kind", kind}, {"params", params}};
    json description = json::object();
    // Built with json::array because a bare braced list of one object may collapse to the object
    // itself.
    description["functions"] = json::array({main});
    return description;
}

// Range pairs are lower and upper bounds, with −1 for no upper bound. At least one sample is
// required, so an empty recording does not fit this input.
json waveform() {
    return {{"name", "waveform"}, {"shape", {1, programkit::batch_kit::kBlock}}, {"shapeRange", {{1, 1}, {1, -1}}}};
}

// The frame count may be 0, so a recording that yields no frames still has a valid output.
json features(const std::string& type) {
    return {{"name", "features"},
            {"dataType", type},
            {"shape", {1, 1, 560}},
            {"shapeRange", {{1, 1}, {0, -1}, {560, 560}}}};
}

json scalar(const std::string& name) { return {{"name", name}, {"dataType", "int32"}, {"shape", {1}}}; }

// With asRange the lengths are ignored and 1 to 1800 frames are accepted. Otherwise just the
// listed lengths are, and the first one becomes the default shape, so the list must not be empty.
json speech(const std::vector<int64_t>& lengths, bool asRange) {
    if (asRange) return {{"name", "speech"}, {"shape", {1, 128, 560}}, {"shapeRange", {{1, 1}, {1, 1800}, {560, 560}}}};
    json shapes = json::array();
    for (int64_t length : lengths) shapes.push_back({1, length, 560});
    return {{"name", "speech"}, {"shape", shapes.front()}, {"enumeratedShapes", shapes}};
}

// The last bucket equals the upper bound of 1800 written in the ranges of speech, enc_out and
// alphas; change them together.
const std::vector<int64_t> kBuckets{128, 256, 512, 1024, 1800};

void writeBundle(const fs::path& folder, const std::string& name, const json& description, bool asPackage = false) {
    coreml::testing::writeBundle(folder / (name + (asPackage ? ".mlpackage" : ".mlmodelc")), description);
}

}  // namespace

json zerosFunction(const json& inputs, const json& outputs) { return function(inputs, outputs, "zeros"); }

// Removes the old bundle first so that none of its files remain in the new one. It looks for the
// .mlmodelc form, so a model written as a package is not removed.
void replaceModel(const fs::path& folder, const std::string& model, const json& inputs, const json& outputs) {
    fs::remove_all(folder / (model + ".mlmodelc"));
    writeBundle(folder, model, zerosFunction(inputs, outputs));
}

void writeParaformerFolder(const fs::path& folder, const programkit::batch_kit::ParaformerOptions& options) {
    // The suffix goes on the encoder and decoder; the preprocessor and the alphas model keep one
    // name for every precision.
    const std::string suffix = options.precision == "int8" ? "_int8" : "";
    const auto vocabulary = static_cast<int64_t>(programkit::batch_kit::kParaformerVocabulary.size());
    writeBundle(folder, "ParaformerPreprocessor",
                function({waveform()}, {features(options.featuresType)}, "paraformer-preprocessor"));
    // enc_out declares the same 1 to 1800 frames that ParaformerCifAlphas takes, because that
    // model is fed this output. The encoder is the one bundle here that can be written as a
    // package.
    writeBundle(folder, "ParaformerEncoder" + suffix,
                function({speech(kBuckets, false), scalar("speech_lengths")},
                         {{{"name", "enc_out"},
                           {"dataType", options.encOutType},
                           {"shape", {1, 128, 512}},
                           {"shapeRange", {{1, 1}, {1, 1800}, {512, 512}}}}},
                         "paraformer-encoder", {{"padding", options.encOutPadding}}),
                options.encoderAsPackage);
    writeBundle(
        folder, "ParaformerCifAlphas",
        function({{{"name", "enc_out"}, {"shape", {1, 128, 512}}, {"shapeRange", {{1, 1}, {1, 1800}, {512, 512}}}}},
                 {{{"name", "alphas"}, {"shape", {1, 128}}, {"shapeRange", {{1, 1}, {1, 1800}}}}},
                 "paraformer-cif-alphas"));
    // These shapes have no ranges: enc must be brought to 512 rows and ac to 128 before the call,
    // with elen and tn passed beside them.
    writeBundle(folder, "ParaformerDecoder" + suffix,
                function({{{"name", "enc"}, {"shape", {1, 512, 512}}},
                          scalar("elen"),
                          {{"name", "ac"}, {"shape", {1, 128, 512}}},
                          scalar("tn")},
                         {{{"name", "logits"}, {"dataType", options.logitsType}, {"shape", {1, 128, vocabulary}}}},
                         "paraformer-decoder", {{"tokens", programkit::batch_kit::kParaformerTokens}}));
    programkit::batch_kit::writeVocabulary(folder, programkit::batch_kit::kParaformerVocabulary);
}

void writeSenseVoiceFolder(const fs::path& folder, const programkit::batch_kit::SenseVoiceOptions& options) {
    // A precision other than int8 and fp32 gets the plain name.
    const std::string name = options.precision == "int8"   ? "SenseVoiceSmall_int8"
                             : options.precision == "fp32" ? "SenseVoiceSmall_fp32"
                                                           : "SenseVoiceSmall";
    const auto vocabulary = static_cast<int64_t>(programkit::batch_kit::kSenseVoiceVocabulary.size());
    writeBundle(folder, "SenseVoicePreprocessor",
                function({waveform()}, {features("float32")}, "sensevoice-preprocessor"));
    // The logits have at least 4 rows because the tags come first, one per row. The tags param is
    // keyed by the language input and holds four ids for each: language 0 selects the first set
    // and 3 the second. An empty speechLengths falls back to the buckets, which keeps speech()
    // from seeing an empty list.
    writeBundle(
        folder, name,
        function({speech(options.speechLengths.empty() ? kBuckets : options.speechLengths, options.speechAsRange),
                  scalar("speech_lengths"), scalar("language"), scalar("textnorm")},
                 {{{"name", "ctc_logits"},
                   {"dataType", options.logitsType},
                   {"shape", {1, 4, vocabulary}},
                   {"shapeRange", {{1, 1}, {4, -1}, {vocabulary, vocabulary}}}}},
                 "sensevoice-encoder",
                 {{"tokens", programkit::batch_kit::kSenseVoiceTokens},
                  {"tags", {{"0", {2, 9, 11, 13}}, {"3", {1, 7, 12, 14}}}},
                  {"textnorm", 15}}));
    programkit::batch_kit::writeVocabulary(folder, programkit::batch_kit::kSenseVoiceVocabulary);
}

}  // namespace batch_kit
