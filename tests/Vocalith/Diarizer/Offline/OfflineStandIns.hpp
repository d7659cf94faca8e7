/*
 * Builds model bundles as JSON descriptions, writes them into one folder beside a parameter file,
 * and loads the folder back as an OfflineDiarizerModels. Each bundle builder states the input and
 * output features and names the executor kind that answers for the model. The builders go through
 * arrayFeature and bundle, so the JSON layout is set in those two places. writeOfflineRepository
 * must run before loadOfflineModels, and both spell out the same four bundle names, so a renamed
 * bundle has to change in both.
 */
#pragma once
// The offline diarizer's stand-in model set (the offline kinds of
// tests/support/standin/OfflineDiarizerKit.hpp) and its PLDA parameter file, written by the tests.
#include "Vocalith/Diarizer/Offline/Core/OfflineDiarizerModels.hpp"
#include "tests/support/standin/WriteBundle.hpp"

#include <bit>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace vocalith::offlinetest {

// Pass `ranges` as one [min, max] pair per dimension of `shape`. When it is null the shapeRange
// key is left out altogether, and the feature states just its one shape.
inline nlohmann::json arrayFeature(const std::string& name, std::vector<int64_t> shape,
                                   nlohmann::json ranges = nullptr) {
    nlohmann::json feature = {{"name", name}, {"dataType", "float32"}, {"shape", shape}};
    if (!ranges.is_null()) feature["shapeRange"] = std::move(ranges);
    return feature;
}

// The description has a single function, "main". A null `failures` leaves that key out, while
// `params` is written even when it is the empty object.
inline nlohmann::json bundle(nlohmann::json inputs, nlohmann::json outputs, const std::string& kind,
                             nlohmann::json failures = nullptr, nlohmann::json params = nlohmann::json::object()) {
    nlohmann::json function = {{"name", "main"},
                               {"inputs", std::move(inputs)},
                               {"outputs", std::move(outputs)},
                               {"executor", {{"kind", kind}, {"params", std::move(params)}}}};
    nlohmann::json description = {{"functions", {function}}};
    if (!failures.is_null()) description["failures"] = std::move(failures);
    return description;
}

// The batch dimension may run from 1 to 32; the 160,000 samples going in and the 589 frames of 7
// classes coming out are pinned by equal bounds.
inline nlohmann::json segmentationBundle(const std::string& kind = "offline-segmentation") {
    return bundle({arrayFeature("audio", {1, 1, 160000}, {{1, 32}, {1, 1}, {160000, 160000}})},
                  {arrayFeature("segments", {1, 589, 7}, {{1, 32}, {589, 589}, {7, 7}})}, kind);
}
inline nlohmann::json fbankBundle(const std::string& kind = "offline-fbank") {
    return bundle({arrayFeature("audio", {1, 1, 160000})}, {arrayFeature("fbank_features", {1, 1, 3, 998})}, kind);
}
// The first input has the shape that fbankBundle gives out, and the 589 weights match the frame
// count of segmentationBundle, so these sizes must change together.
inline nlohmann::json embeddingBundle(const std::string& kind = "offline-embedding") {
    return bundle({arrayFeature("fbank_features", {1, 1, 3, 998}), arrayFeature("weights", {1, 589})},
                  {arrayFeature("embedding", {1, 256})}, kind);
}
// Takes 1 to 32 embeddings of 256 values and gives 128 values for each, the length that
// pldaParameters and loadOfflineModels use for psi.
inline nlohmann::json pldaRhoBundle() {
    return bundle({arrayFeature("embeddings", {1, 256}, {{1, 32}, {256, 256}})},
                  {arrayFeature("rho", {1, 128}, {{1, 32}, {128, 128}})}, "plda-rho", nullptr, {{"scale", 50}});
}

// Packs three bytes into 24 bits and emits them as four 6-bit letters, with '=' for each byte the
// last group lacks. The single byte 0x01 makes the group 0x010000, whose top two sextets are 0 and
// 16, giving "AQ==". Empty input gives an empty string.
inline std::string base64(const std::vector<std::uint8_t>& bytes) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::uint32_t a = bytes[i];
        const std::uint32_t b = i + 1 < bytes.size() ? bytes[i + 1] : 0;
        const std::uint32_t c = i + 2 < bytes.size() ? bytes[i + 2] : 0;
        const std::uint32_t group = a << 16 | b << 8 | c;
        out += alphabet[group >> 18 & 63];
        out += alphabet[group >> 12 & 63];
        out += i + 1 < bytes.size() ? alphabet[group >> 6 & 63] : '=';
        out += i + 2 < bytes.size() ? alphabet[group & 63] : '=';
    }
    return out;
}

inline std::vector<std::uint8_t> littleEndianFloats(const std::vector<float>& values) {
    std::vector<std::uint8_t> bytes;
    for (const float value : values) {
        const auto bits = std::bit_cast<std::uint32_t>(value);
        for (int k = 0; k < 4; ++k) bytes.push_back(static_cast<std::uint8_t>(bits >> (8 * k)));
    }
    return bytes;
}

// The text goes in unchecked and the shape stays 128 whatever it decodes to, so a test can also
// write a tensor whose data does not fit its shape.
inline std::string pldaParameters(const std::string& dataBase64) {
    return nlohmann::json{{"tensors", {{"psi", {{"shape", {128}}, {"data_base64", dataBase64}}}}}}.dump();
}
inline std::string pldaParameters(const std::vector<float>& psi = std::vector<float>(128, 1.0f)) {
    return pldaParameters(base64(littleEndianFloats(psi)));
}

// The PLDA stand-in's scale puts the rho features at the magnitude that VBx's default
// acoustic scaling separates (real rho rows have unit-scale entries).
// The repository's offline file set in `folder` (the "speaker-diarization" folder or a staging one).
inline void writeOfflineRepository(const std::filesystem::path& folder) {
    coreml::testing::writeBundle(folder / "Segmentation.mlmodelc", segmentationBundle());
    coreml::testing::writeBundle(folder / "FBank.mlmodelc", fbankBundle());
    coreml::testing::writeBundle(folder / "Embedding.mlmodelc", embeddingBundle());
    coreml::testing::writeBundle(folder / "PldaRho.mlmodelc", pldaRhoBundle());
    // An ofstream does not create missing directories, so the folder must exist before the next
    // line; the call does nothing if it already does.
    std::filesystem::create_directories(folder);
    // The temporary stream closes at the end of the statement, so the file is complete when the
    // function returns.
    std::ofstream(folder / "plda-parameters.json") << pldaParameters();
}

// The model set loaded straight from a folder written by writeOfflineRepository.
inline OfflineDiarizerModels loadOfflineModels(const std::filesystem::path& folder) {
    OfflineDiarizerModels models;
    models.segmentationModel = coreml::MLModel::load(folder / "Segmentation.mlmodelc");
    models.fbankModel = coreml::MLModel::load(folder / "FBank.mlmodelc");
    models.embeddingModel = coreml::MLModel::load(folder / "Embedding.mlmodelc");
    models.pldaRhoModel = coreml::MLModel::load(folder / "PldaRho.mlmodelc");
    // These ones equal the default of pldaParameters but are not read from the file, so a folder
    // with another psi still loads with ones here.
    models.pldaPsi = std::vector<double>(128, 1.0);
    models.compilationDuration = 0.25;
    return models;
}

}  // namespace vocalith::offlinetest
