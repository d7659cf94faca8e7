#pragma once
// The Parakeet checkpoints the engine runs, with the facts each one fixes: repository, blank id,
// decoder depth, encoder width, bundle and vocabulary files, the platform it needs and the compute
// units its encoder may use.
#include "Vocalith/ModelSelection.hpp"
#include "Vocalith/Repo.hpp"
#include "platform/coreml/MLModel.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace vocalith {

enum class AsrModelVersion { v2, v3, redux, ultra, plimet2, plimet25, vorn3, vorn3Clean, tdtCtc110m, tdtJa };

// The case name ("v3", "tdtCtc110m").
std::string caseName(AsrModelVersion version);

int blankId(AsrModelVersion version);
int decoderLayers(AsrModelVersion version);
int encoderHiddenSize(AsrModelVersion version);
Repo repo(AsrModelVersion version);
bool isV3Family(AsrModelVersion version);
// Its preprocessor bundle computes the encoder output; there is no encoder bundle.
bool hasFusedEncoder(AsrModelVersion version);

struct AsrModelFileNames {
    std::string encoder;
    std::string decoder;
    std::string joint;
    std::string vocabulary;
};

// The precision matters for v3 only.
AsrModelFileNames fileNames(AsrModelVersion version, ParakeetEncoderPrecision precision);
// The hub variant: "int8", "int8-v2" or "int4" for v3; none for the others.
std::optional<std::string> variantName(AsrModelVersion version, ParakeetEncoderPrecision precision);
// The bundles a folder must hold (the vocabulary file is not among them).
std::set<std::string> requiredModelNames(AsrModelVersion version, ParakeetEncoderPrecision precision);

inline constexpr const char* kPreprocessorFile = "Preprocessor.mlmodelc";
inline constexpr const char* kCtcHeadFile = "CtcHead.mlmodelc";

// One function of a multi-function encoder bundle: an encoder exported for one input length.
struct EncoderLadderFunction {
    double seconds = 0;  // the function "enc_<ms>ms" serves <ms> / 1000 s
    int melFrames = 0;   // mel frames its "mel" input takes
    std::shared_ptr<coreml::MLModel> model;
};

}  // namespace vocalith
