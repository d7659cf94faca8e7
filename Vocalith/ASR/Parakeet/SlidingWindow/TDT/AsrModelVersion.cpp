/*
 * Maps a Parakeet version to the fixed facts about it: name, blank id, layer and width figures,
 * repository and model file names. The functions are plain lookups without shared state, so they
 * need no order of calls. AsrModels.cpp builds on them to find, fetch and load the bundles. A new
 * enumerator has to be considered in each function here, because the switches with a default
 * accept it silently.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/TDT/AsrModelVersion.hpp"

#include "Vocalith/ModelNames.hpp"

namespace vocalith {

std::string caseName(AsrModelVersion version) {
    switch (version) {
        case AsrModelVersion::v2: return "v2";
        case AsrModelVersion::v3: return "v3";
        case AsrModelVersion::redux: return "redux";
        case AsrModelVersion::ultra: return "ultra";
        case AsrModelVersion::plimet2: return "plimet2";
        case AsrModelVersion::plimet25: return "plimet25";
        case AsrModelVersion::vorn3: return "vorn3";
        case AsrModelVersion::vorn3Clean: return "vorn3Clean";
        case AsrModelVersion::tdtCtc110m: return "tdtCtc110m";
        case AsrModelVersion::tdtJa: return "tdtJa";
    }
    // The switch has no default, so a compiler can warn when an enumerator is left out; this line
    // serves only a value cast from outside the enum.
    return "v3";
}

// Token ids run from 0 to just below this value: for v2, 0 to 1023 are tokens and 1024 is the
// blank. AsrModels::loadLocal uses it as the exclusive bound when it checks a vocabulary.
int blankId(AsrModelVersion version) {
    switch (version) {
        case AsrModelVersion::v2:
        case AsrModelVersion::tdtCtc110m: return 1024;
        case AsrModelVersion::tdtJa: return 3072;
        // The seven versions that get here are exactly those that isV3Family accepts.
        default: return 8192;
    }
}

int decoderLayers(AsrModelVersion version) { return version == AsrModelVersion::tdtCtc110m ? 1 : 2; }

int encoderHiddenSize(AsrModelVersion version) { return version == AsrModelVersion::tdtCtc110m ? 512 : 1024; }

Repo repo(AsrModelVersion version) {
    switch (version) {
        case AsrModelVersion::v2: return Repo::parakeetV2;
        case AsrModelVersion::v3: return Repo::parakeetV3;
        case AsrModelVersion::redux: return Repo::parakeetRedux;
        case AsrModelVersion::ultra: return Repo::parakeetUltra;
        case AsrModelVersion::plimet2: return Repo::plimet2;
        case AsrModelVersion::plimet25: return Repo::plimet25;
        case AsrModelVersion::vorn3: return Repo::vorn3;
        case AsrModelVersion::vorn3Clean: return Repo::vorn3Clean;
        case AsrModelVersion::tdtCtc110m: return Repo::parakeetTdtCtc110m;
        case AsrModelVersion::tdtJa: return Repo::parakeetJa;
    }
    return Repo::parakeetV3;
}

bool isV3Family(AsrModelVersion version) {
    switch (version) {
        case AsrModelVersion::v3:
        case AsrModelVersion::redux:
        case AsrModelVersion::ultra:
        case AsrModelVersion::plimet2:
        case AsrModelVersion::plimet25:
        case AsrModelVersion::vorn3:
        case AsrModelVersion::vorn3Clean: return true;
        default: return false;
    }
}

// AsrModels.cpp compares with tdtCtc110m directly, so a second fused version would need changes
// there as well as here.
bool hasFusedEncoder(AsrModelVersion version) { return version == AsrModelVersion::tdtCtc110m; }

AsrModelFileNames fileNames(AsrModelVersion version, ParakeetEncoderPrecision precision) {
    namespace A = ModelNames::ASR;
    switch (version) {
        case AsrModelVersion::v2:
        // The fused version gets an encoder name too, though load and download do not open that
        // file.
        case AsrModelVersion::tdtCtc110m:
            return {std::string(A::encoderFile), std::string(A::decoderFile), std::string(A::jointFile),
                    std::string(A::vocabularyFile)};
        case AsrModelVersion::v3:
            return {std::string(encoderFileName(precision)), std::string(A::decoderFile), std::string(A::jointV3File),
                    std::string(A::vocabularyFile)};
        case AsrModelVersion::tdtJa:
            return {"Encoder.mlmodelc", "Decoderv2.mlmodelc", "Jointerv2.mlmodelc", "vocab.json"};
        // Differs from v3 only in the encoder, whose name does not follow the precision.
        default:
            return {std::string(A::encoderFile), std::string(A::decoderFile), std::string(A::jointV3File),
                    std::string(A::vocabularyFile)};
    }
}

std::optional<std::string> variantName(AsrModelVersion version, ParakeetEncoderPrecision precision) {
    if (version != AsrModelVersion::v3) return std::nullopt;
    return std::string(rawValue(precision));
}

std::set<std::string> requiredModelNames(AsrModelVersion version, ParakeetEncoderPrecision precision) {
    switch (version) {
        case AsrModelVersion::v2: return ModelNames::ASR::requiredModels();
        case AsrModelVersion::v3: return ModelNames::ASR::requiredModelsV3(precision);
        case AsrModelVersion::tdtCtc110m: return ModelNames::ASR::requiredModelsFused();
        case AsrModelVersion::tdtJa: return ModelNames::TDTJa::requiredModels();
        default: {
            // Taken from fileNames, so that for these versions the required set and the files that
            // load opens cannot drift apart.
            const AsrModelFileNames names = fileNames(version, precision);
            return {kPreprocessorFile, names.encoder, names.decoder, names.joint};
        }
    }
}

}  // namespace vocalith
