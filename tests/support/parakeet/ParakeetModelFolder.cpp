#include "tests/support/parakeet/ParakeetModelFolder.hpp"

#include "tests/support/ParakeetStandIns.hpp"
#include "tests/support/standin/WriteBundle.hpp"

#include <fstream>
#include <stdexcept>

namespace testsupport::parakeet {

using namespace coreml::testing;
using nlohmann::json;
using vocalith::AsrModelVersion;

namespace {

// 15 seconds at 16 kHz; a mel frame every 160 samples is one every 10 ms.
constexpr int64_t kWindowSamples = 240000;
constexpr int64_t kMelFrames = kWindowSamples / 160 + 1;  // 1501

// `stamp` is passed separately because the length functions stamp their frames whatever
// options.stampFrames says. The optional keys further down are added only when they are in use,
// which leaves the executor's defaults in force otherwise.
json encoderParams(const ParakeetFolderOptions& options, bool stamp) {
    json codes = json::array();
    if (options.codes.empty()) {
        // Without a script the encoder says tokens 0 to 9 in order, each with confidence 0.9.
        for (int k = 0; k < 10; ++k) codes.push_back({{"token", k}, {"confidence", 0.9}});
    } else {
        for (const auto& [token, confidence] : options.codes)
            codes.push_back({{"token", token}, {"confidence", confidence}});
    }
    json params = {{"codes", codes},
                   {"timeMajor", options.timeMajor},
                   {"padding", options.padding},
                   {"requireFullMelLength", options.requireFullMelLength},
                   {"stampFrames", stamp}};
    if (options.edgeFrames > 0) params["edgeFrames"] = options.edgeFrames;
    if (!options.headTokens.empty()) {
        json head = json::object();
        // JSON keys are strings, hence the conversion. If a token is listed twice, the later pair
        // wins.
        for (const auto& [from, to] : options.headTokens) head[std::to_string(from)] = to;
        params["headTokens"] = head;
    }
    if (options.edgeConfidence) params["edgeConfidence"] = *options.edgeConfidence;
    if (options.delayMilliseconds > 0) params["delayMilliseconds"] = options.delayMilliseconds;
    return params;
}

// The layout must agree with "timeMajor" in encoderParams, which tells the executor which axis
// holds the frames.
std::vector<int64_t> encoderShape(const ParakeetFolderOptions& options, int64_t frames) {
    const int64_t hidden = vocalith::encoderHiddenSize(options.version);
    return options.timeMajor ? std::vector<int64_t>{1, frames, hidden} : std::vector<int64_t>{1, hidden, frames};
}

json encoderFunction(const ParakeetFolderOptions& options, const std::string& name, int64_t melFrames, bool stamp) {
    const char* melType = options.float16Mel ? "float16" : "float32";
    return functionDescription(name,
                               {arrayDeclaration("mel", {1, options.melBins, melFrames}, melType),
                                arrayDeclaration("mel_length", {1}, "int32")},
                               {arrayDeclaration("encoder", encoderShape(options, (melFrames + 7) / 8)),
                                arrayDeclaration("encoder_length", {1}, "int32")},
                               "parakeetEncoder", encoderParams(options, stamp));
}

}  // namespace

json preprocessorBundle(const ParakeetFolderOptions& options) {
    const char* melType = options.float16Mel ? "float16" : "float32";
    json outputs = {arrayDeclaration("mel", {1, options.melBins, kMelFrames}, melType),
                    arrayDeclaration("mel_length", {1}, "int32")};
    json params = json::object();
    // A fused version has no encoder bundle of its own. Its preprocessor therefore declares the
    // encoder's outputs too and carries the encoder's parameters nested under "encoder".
    if (vocalith::hasFusedEncoder(options.version)) {
        outputs.push_back(arrayDeclaration("encoder", encoderShape(options, (kMelFrames + 7) / 8)));
        outputs.push_back(arrayDeclaration("encoder_length", {1}, "int32"));
        params["encoder"] = encoderParams(options, options.stampFrames);
    }
    return mainFunctionDescription(
        {arrayDeclaration("audio_signal", {1, kWindowSamples}), arrayDeclaration("audio_length", {1}, "int32")},
        outputs, "parakeetPreprocessor", params);
}

json encoderBundle(const ParakeetFolderOptions& options) {
    json functions = json::array({encoderFunction(options, "main", kMelFrames, options.stampFrames)});
    // A length function takes one mel frame per 10 ms plus one, as the full window does: 5000 ms
    // become "enc_5000ms" with 501 mel frames and 63 encoder frames.
    for (int ms : options.ladderMilliseconds)
        functions.push_back(encoderFunction(options, "enc_" + std::to_string(ms) + "ms", int64_t(ms) / 10 + 1, true));
    return {{"defaultFunction", "main"}, {"functions", functions}};
}

// Existing bundles of other names are not removed, so a folder reused for another version may hold
// files of both. The directory is created first, before the options are checked.
void writeParakeetModelFolder(const std::filesystem::path& folder, const ParakeetFolderOptions& options) {
    const auto names = vocalith::fileNames(options.version, options.precision);
    const int blank = vocalith::blankId(options.version);
    const int hidden = vocalith::encoderHiddenSize(options.version);
    std::filesystem::create_directories(folder);
    if (options.programs) {
        // Programs cannot express these options. Refusing them here, before a bundle is written,
        // keeps a test from passing on an effect that never took place.
        if (options.padding != 0 || options.edgeFrames != 0 || !options.headTokens.empty() || options.edgeConfidence ||
            options.delayMilliseconds != 0)
            throw std::invalid_argument("padded strides, window edges and delays belong to the stand-in kit");
        programkit::parakeet::writeParakeetProgramBundles(folder, options);
    } else {
        coreml::testing::writeBundle(folder / vocalith::kPreprocessorFile, preprocessorBundle(options));
        // Skipped for fused versions, whose preprocessor written above already answers with the
        // encoder's output.
        if (!vocalith::hasFusedEncoder(options.version))
            coreml::testing::writeBundle(folder / names.encoder, encoderBundle(options));
        // The decoder and the joint must agree with the encoder on the blank id and the hidden
        // size, which is why they are taken from the same version.
        coreml::testing::writeBundle(folder / names.decoder,
                                     parakeetDecoderBundle(vocalith::decoderLayers(options.version), blank));
        coreml::testing::writeBundle(folder / names.joint, parakeetJointBundle(hidden, blank));
    }
    // Applies to both kinds of bundle. Turning it off gives a folder that lacks only its
    // vocabulary.
    if (options.writeVocabulary) {
        std::ofstream out(folder / names.vocabulary);
        out << json(programkit::parakeet::parakeetVocabulary(blank)).dump();
    }
}

}  // namespace testsupport::parakeet
