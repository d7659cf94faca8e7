// File names of the recognition, diarization, voice-activity, enhancement and option-scoring
// repositories.
#include "Vocalith/ModelNames.hpp"

#include "Vocalith/ModelNamesSupport.hpp"

#include <array>

namespace vocalith {
namespace ModelNames {

using detail::join;
using detail::names;
using detail::unite;

// ---- Parakeet TDT --------------------------------------------------------------------------

const NameSet& ASR::requiredModels() {
    // Built on the first call and kept until the program ends, so callers may hold the reference.
    // The other sets returned by reference work the same way.
    static const NameSet set = names({preprocessorFile, encoderFile, decoderFile, jointFile});
    return set;
}

// The same set as requiredModels without encoderFile, for repositories that have no separate
// encoder to ask for.
const NameSet& ASR::requiredModelsFused() {
    static const NameSet set = names({preprocessorFile, decoderFile, jointFile});
    return set;
}

// Returned by value because the encoder name depends on the precision. The joint file is
// jointV3File here, not the jointFile of the sets above.
NameSet ASR::requiredModelsV3(ParakeetEncoderPrecision precision) {
    return names({preprocessorFile, encoderFileName(precision), decoderFile, jointV3File});
}

// The repository is ignored: each one gets the same vocabulary name.
std::string_view ASR::vocabulary(Repo) { return vocabularyFile; }

const NameSet& TDTJa::requiredModels() {
    static const NameSet set = names({preprocessorFile, encoderFile, decoderFile, jointFile});
    return set;
}

const NameSet& CTC::requiredModels() {
    static const NameSet set = names({melSpectrogramPath, audioEncoderPath});
    return set;
}

// ---- Streaming and unified recognisers -------------------------------------------------------

const NameSet& ParakeetEOU::requiredModels() {
    static const NameSet set = names({encoderFile, decoderFile, jointFile, vocab});
    return set;
}

// Holds decoderFile and jointFile as well as decoderJointFile, so a caller need not know in
// advance which of them will be loaded.
const NameSet& NemotronStreaming::requiredModels() {
    static const NameSet set =
        names({preprocessorFile, encoderInt8File, decoderFile, jointFile, decoderJointFile, tokenizer, metadata});
    return set;
}

namespace {

// A prefix test, so "offline" and "offline-fp16" both select the offline encoder. No variant at
// all gives false.
bool selectsOfflineEncoder(std::optional<std::string_view> variant) {
    return variant && variant->starts_with("offline");
}

// Looks at the suffix alone: "offline-fp16" gives fp16, while plain "offline" or an unknown ending
// falls back to int8.
UnifiedEncoderPrecision offlinePrecision(std::string_view variant) {
    return variant.ends_with("fp16") ? UnifiedEncoderPrecision::fp16 : UnifiedEncoderPrecision::int8;
}

NameSet unifiedRequiredModels(const UnifiedModelFamily& family, std::optional<std::string_view> variant) {
    // These four names go in whatever the variant. The streaming encoder is not among them, since
    // its name also depends on a precision and a context suffix that the variant is not parsed for
    // here.
    NameSet set{family.decoderFile(), family.jointDecisionFile(), std::string(family.vocab()),
                std::string(family.metadata())};
    // Dereferencing variant is allowed here because selectsOfflineEncoder returns true just for an
    // optional that holds a value.
    if (selectsOfflineEncoder(variant)) set.insert(family.offlineEncoderFile(offlinePrecision(*variant)));
    return set;
}

}  // namespace

std::string ParakeetUnified::streamingEncoderFile(UnifiedEncoderPrecision precision, std::string_view contextSuffix) {
    return UnifiedModelFamily::parakeetEnglish().streamingEncoderFile(precision, contextSuffix);
}

// Returns views of the class constants, whereas requiredModels takes the offline name from the
// model family. The two must agree, or a file listed there would not be found under this name.
std::string_view ParakeetUnified::offlineEncoderFile(UnifiedEncoderPrecision precision) {
    return precision == UnifiedEncoderPrecision::int8 ? offlineEncoderInt8File : offlineEncoderFp16File;
}

NameSet ParakeetUnified::requiredModels(std::optional<std::string_view> variant) {
    return unifiedRequiredModels(UnifiedModelFamily::parakeetEnglish(), variant);
}

NameSet NemotronUnified::requiredModels(std::optional<std::string_view> variant) {
    // The language does not change the file set.
    return unifiedRequiredModels(UnifiedModelFamily::nemotronMultilingual(NemotronUnifiedLanguage::auto_), variant);
}

// ---- Batch recognisers -----------------------------------------------------------------------

const NameSet& NemotronTranscribeLite::requiredModels() {
    static const NameSet set = names({encoderFile, ctcHeadFile, vocabularyFile, melWindowFile, melFilterbankFile});
    return set;
}

NameSet Canary::requiredModels(CanaryPrecision precision) {
    // int4 is the starting value, so its case below has nothing to do, and a value outside the
    // enum also ends up with int4.
    std::string_view encoderStem = encoderInt4;
    std::string_view decoderStem = decoderInt4;
    switch (precision) {
        case CanaryPrecision::int4: break;
        case CanaryPrecision::fp16:
            encoderStem = encoder;
            decoderStem = decoder;
            break;
        case CanaryPrecision::int8:
            encoderStem = encoderInt8;
            decoderStem = decoderInt8;
            break;
    }
    // Precision changes the encoder and decoder names alone; preprocessor, projection and
    // vocabulary are shared by the three precisions.
    return NameSet{std::string(preprocessorFile), std::string(projectionFile), join({encoderStem, ".mlmodelc"}),
                   join({decoderStem, ".mlmodelc"}), std::string(vocabularyFile)};
}

// This set and the two below differ in the decoder file alone. Encoder and vocabulary are common,
// so a change to either belongs in all three.
const NameSet& CohereTranscribe::requiredModels() {
    static const NameSet set = names({encoderCompiledFile, decoderCacheExternalV3CompiledFile, vocab});
    return set;
}

const NameSet& CohereTranscribe::requiredModelsV2() {
    static const NameSet set = names({encoderCompiledFile, decoderCacheExternalV2CompiledFile, vocab});
    return set;
}

const NameSet& CohereTranscribe::requiredModelsLegacy() {
    static const NameSet set = names({encoderCompiledFile, decoderCacheExternalCompiledFile, vocab});
    return set;
}

// Lists both encoder files and both decoder files, so one set serves either precision.
const NameSet& ParaformerZh::requiredModels() {
    static const NameSet set =
        names({preprocessorFile, encoderFile, encoderInt8File, cifAlphasFile, decoderFile, decoderInt8File});
    return set;
}

const NameSet& SenseVoice::requiredModels() {
    static const NameSet set = names({preprocessorFile, encoderFile});
    return set;
}

// An empty optional compares unequal to any text, so no precision and an unknown one both reach
// the default set. The match is exact: "INT8" gets the default too.
NameSet SenseVoice::requiredModels(std::optional<std::string_view> precision) {
    if (precision == "int8") return names({preprocessorFile, encoderInt8File});
    if (precision == "fp32") return names({preprocessorFile, encoderFp32File});
    return requiredModels();
}

// ---- Audio language model --------------------------------------------------------------------

std::string LFM3Audio::compiledModelFile(std::string_view name) { return join({"coreml/", name, ".mlmodelc"}); }

std::string LFM3Audio::coreAIBundleFile(std::string_view name) { return join({"coreai/", name, ".aimodel"}); }

// A bundle is a directory, so its files are named one by one. For a name x the set holds
// "coreai/x.aimodel/main.mlirb", "coreai/x.aimodel/main.hash" and
// "coreai/x.aimodel/metadata.json".
NameSet LFM3Audio::coreAIBundleFiles(std::string_view name) {
    const std::string bundle = coreAIBundleFile(name);
    return NameSet{bundle + "/main.mlirb", bundle + "/main.hash", bundle + "/metadata.json"};
}

const NameSet& LFM3Audio::languageModels() {
    // Stages are picked by index, so a further backbone stage would have to be added here by hand.
    static const NameSet set{compiledModelFile(backboneStages[0]), compiledModelFile(backboneStages[1]),
                             compiledModelFile(head)};
    return set;
}

// What recognition needs besides the language model. It is kept apart because the "coreai"
// variants of requiredModels take these files without the compiled language models.
const NameSet& LFM3Audio::sharedRecognitionModels() {
    static const NameSet set{compiledModelFile(encoder), std::string(packConfigFile), std::string(tokenizerFile),
                             std::string(embeddingFile)};
    return set;
}

const NameSet& LFM3Audio::recognitionModels() {
    static const NameSet set = unite(languageModels(), sharedRecognitionModels());
    return set;
}

// The codec part of speech output, split from the depth decoder and its tables so that the
// "coreai" variant can ask for it alone.
const NameSet& LFM3Audio::speechCodecModels() {
    static const NameSet set{compiledModelFile(codec), std::string(codebookFile), std::string(codecHeadFile)};
    return set;
}

const NameSet& LFM3Audio::speechModels() {
    static const NameSet set =
        unite(speechCodecModels(), NameSet{compiledModelFile(depthDecoder), std::string(depthTablesFile)});
    return set;
}

const NameSet& LFM3Audio::requiredModels() {
    // The union of both directions, built from the smaller sets, so a file added to one of those
    // shows up here as well.
    static const NameSet set = unite(recognitionModels(), speechModels());
    return set;
}

const NameSet& LFM3Audio::coreAIRequiredModels() {
    static const NameSet set = unite(coreAIBundleFiles(coreAILanguageModel), coreAIBundleFiles(coreAIDepthDecoder));
    return set;
}

// The two "coreai" variants leave out the compiled language models and depth decoder, whose
// bundles coreAIRequiredModels lists instead. No variant, or an unknown one, asks for the full
// compiled set.
NameSet LFM3Audio::requiredModels(std::optional<std::string_view> variant) {
    if (variant == "recognition") return recognitionModels();
    if (variant == "coreai") return unite(sharedRecognitionModels(), speechCodecModels());
    if (variant == "coreai-recognition") return sharedRecognitionModels();
    return requiredModels();
}

// The counterpart of the function above for bundle files, with a key of its own: plain
// "recognition" drops the depth decoder, and other values, or none, give both bundles.
NameSet LFM3Audio::coreAIRequiredModels(std::optional<std::string_view> variant) {
    if (variant == "recognition") return coreAIBundleFiles(coreAILanguageModel);
    return coreAIRequiredModels();
}

// ---- Diarizers -------------------------------------------------------------------------------

const NameSet& Diarizer::requiredModels() {
    static const NameSet set = names({segmentationFile, embeddingFile});
    return set;
}

const NameSet& OfflineDiarizer::requiredModels() {
    static const NameSet set = names({segmentationFile, fbankFile, embeddingFile, pldaRhoFile, pldaParameters});
    return set;
}

const NameSet& CampPlus::requiredModels() {
    static const NameSet set = names({preprocessorFile, modelFile});
    return set;
}

const NameSet& Nemotron3::requiredAssets() {
    static const NameSet set = names({silenceEmbeddingFile, preEncodeProjectionFile});
    return set;
}

namespace Sortformer {
namespace {

constexpr std::array kPrecisions{ModelPrecision::fp16, ModelPrecision::palettized};
// allCases and requiredModels both read this array, so a variant left out here is missing from
// both, even if name() knows it.
constexpr std::array kVariants{Variant::fastV2,       Variant::fastV2_1,      Variant::balancedV2,
                               Variant::balancedV2_1, Variant::highContextV2, Variant::highContextV2_1,
                               Variant::efficientV2_1};

}  // namespace

std::string_view rawValue(ModelPrecision precision) {
    return precision == ModelPrecision::palettized ? "palettized" : "fp16";
}

// These directories become the front part of each bundle path, so they have to match the
// repository's layout.
std::string_view subdirectory(ModelPrecision precision) {
    return precision == ModelPrecision::palettized ? "v3/palettized" : "v3/fp16";
}

std::string_view name(Variant variant) {
    switch (variant) {
        case Variant::fastV2: return "Sortformer_v2";
        case Variant::fastV2_1: return "Sortformer_v2.1";
        case Variant::balancedV2: return "SortformerNvidiaLow_v2";
        case Variant::balancedV2_1: return "SortformerNvidiaLow_v2.1";
        case Variant::highContextV2: return "SortformerNvidiaHigh_v2";
        case Variant::highContextV2_1: return "SortformerNvidiaHigh_v2.1";
        case Variant::efficientV2_1: return "SortformerEfficient_v2.1";
    }
    // Reached just for a value outside the enum; it keeps the function from ending without a
    // return and falls back to the fastV2_1 name.
    return "Sortformer_v2.1";
}

// For fastV2_1 and palettized this gives "v3/palettized/Sortformer_v2.1.mlmodelc".
std::string fileName(Variant variant, ModelPrecision precision) {
    return join({subdirectory(precision), "/", name(variant), ".mlmodelc"});
}

std::string bundle(Variant variant, ModelPrecision precision) { return fileName(variant, precision); }

// The offline model has one name for both precisions; the directory alone tells the two bundles
// apart.
std::string offlineBundle(ModelPrecision precision) {
    return join({subdirectory(precision), "/", offlineModelName, ".mlmodelc"});
}

const NameSet& requiredModels() {
    static const NameSet set = [] {
        NameSet bundles;
        // The call leaves the precision to its default argument, so the set holds one bundle for
        // each of the seven variants, all in that single precision.
        for (Variant variant : kVariants) bundles.insert(fileName(variant));
        return bundles;
    }();
    return set;
}

}  // namespace Sortformer

namespace LSEEND {
namespace {

constexpr std::array kVariants{Variant::ami, Variant::callhome, Variant::dihard2, Variant::dihard3};
constexpr std::array kSteps{StepSize::step100ms, StepSize::step200ms, StepSize::step300ms, StepSize::step400ms,
                            StepSize::step500ms};

}  // namespace

// These stems are the base of both the directory entry and the file name built further down, so a
// changed spelling changes the paths asked for.
std::string_view name(Variant variant) {
    switch (variant) {
        case Variant::ami: return "ls_eend_ami";
        case Variant::callhome: return "ls_eend_ch";
        case Variant::dihard2: return "ls_eend_dih2";
        case Variant::dihard3: return "ls_eend_dih3";
    }
    return "ls_eend_dih3";
}

std::string_view description(Variant variant) { return name(variant); }

// Each variant has its own repository, while the step size picks a file inside it.
Repo repo(Variant variant) {
    switch (variant) {
        case Variant::ami: return Repo::lseendAmi;
        case Variant::callhome: return Repo::lseendCallHome;
        case Variant::dihard2: return Repo::lseendDihard2;
        case Variant::dihard3: return Repo::lseendDihard3;
    }
    return Repo::lseendDihard3;
}

std::string_view description(StepSize step) {
    switch (step) {
        case StepSize::step100ms: return "100ms";
        case StepSize::step200ms: return "200ms";
        case StepSize::step300ms: return "300ms";
        case StepSize::step400ms: return "400ms";
        case StepSize::step500ms: return "500ms";
    }
    // Fallback for a value outside the enum, as in the switches above; here it is the shortest
    // step.
    return "100ms";
}

std::string name(Variant variant, StepSize forStep) { return join({name(variant), "_", description(forStep)}); }

// The step appears twice, as the directory and as the name's ending: callhome at 200 ms gives
// "200ms/ls_eend_ch_200ms.mlmodelc".
std::string fileName(Variant variant, StepSize forStep) {
    return join({description(forStep), "/", name(variant, forStep), ".mlmodelc"});
}

// A list with a single entry, since one variant and step make up one file.
std::vector<std::string> bundle(Variant variant, StepSize withStep) { return {fileName(variant, withStep)}; }

std::vector<std::string> defaultBundle() { return bundle(defaultVariant, defaultStep); }

const NameSet& requiredModels() {
    static const NameSet set = [] {
        NameSet bundles;
        for (Variant variant : kVariants) {
            // Four variants by five steps make 20 names, covering all the variants' repositories
            // together.
            for (StepSize step : kSteps) bundles.insert(fileName(variant, step));
        }
        return bundles;
    }();
    return set;
}

}  // namespace LSEEND

// ---- Voice activity, enhancement, option scoring ---------------------------------------------

const NameSet& VAD::requiredModels() {
    static const NameSet set = names({sileroVadFile});
    return set;
}

const NameSet& FsmnVad::requiredModels() {
    static const NameSet set = names({preprocessorFile, scorerFile});
    return set;
}

namespace LocalVQE {
namespace {

// Each version has its own size tag in the file name, so the stem cannot be built from rawValue
// alone.
std::string_view stem(LocalVqeVariant variant) {
    return variant == LocalVqeVariant::v13 ? "localvqe-v1.3-4.8M" : "localvqe-v1.2-1.3M";
}

}  // namespace

// v13 with realtime16ms gives "localvqe-v1.3-4.8M-16ms.mlmodelc".
std::string modelFile(LocalVqeVariant variant, LocalVqeChunk chunk) {
    return join({stem(variant), "-", rawValue(chunk), ".mlmodelc"});
}

// The short form without the size tag, such as "v1.2-256ms". requiredModels compares its argument
// with these keys.
std::string variantKey(LocalVqeVariant variant, LocalVqeChunk chunk) {
    return join({rawValue(variant), "-", rawValue(chunk)});
}

const NameSet& allModels() {
    static const NameSet set = [] {
        NameSet models;
        for (LocalVqeVariant variant : kLocalVqeVariants) {
            // Two versions by two chunk lengths make four models.
            for (LocalVqeChunk chunk : kLocalVqeChunks) models.insert(modelFile(variant, chunk));
        }
        return models;
    }();
    return set;
}

// "v1.3-16ms" matches the first pair tried and yields that one file. No variant, or a text that
// matches no key, yields all four models, so a mistyped key widens the set and raises no error.
NameSet requiredModels(std::optional<std::string_view> variant) {
    if (variant) {
        for (LocalVqeVariant v : kLocalVqeVariants) {
            for (LocalVqeChunk chunk : kLocalVqeChunks) {
                if (*variant == variantKey(v, chunk)) return NameSet{modelFile(v, chunk)};
            }
        }
    }
    return allModels();
}

}  // namespace LocalVQE

const NameSet& CuaS1Forms::requiredModels() {
    static const NameSet set = names({modelFile});
    return set;
}

}  // namespace ModelNames

// Specialisations have to stand in the namespace of their primary template, so these come after
// ModelNames is closed. The case arrays in the unnamed namespaces are still reachable by qualified
// name within this source file.
template <>
std::optional<ModelNames::Sortformer::ModelPrecision> fromRawValue<ModelNames::Sortformer::ModelPrecision>(
    std::string_view text) {
    for (auto precision : ModelNames::Sortformer::kPrecisions) {
        if (ModelNames::Sortformer::rawValue(precision) == text) return precision;
    }
    return std::nullopt;
}

// The span points at a constexpr array with static storage, so it stays valid for the whole run.
// The same holds for the allCases functions below.
template <>
std::span<const ModelNames::Sortformer::ModelPrecision> allCases<ModelNames::Sortformer::ModelPrecision>() {
    return ModelNames::Sortformer::kPrecisions;
}

template <>
std::span<const ModelNames::Sortformer::Variant> allCases<ModelNames::Sortformer::Variant>() {
    return ModelNames::Sortformer::kVariants;
}

template <>
std::span<const ModelNames::LSEEND::Variant> allCases<ModelNames::LSEEND::Variant>() {
    return ModelNames::LSEEND::kVariants;
}

// Steps are parsed from a number, not from text, and the match is exact: a value between two steps
// gives nullopt and is not rounded.
template <>
std::optional<ModelNames::LSEEND::StepSize> fromRawValue<ModelNames::LSEEND::StepSize>(int rawValue) {
    for (auto step : ModelNames::LSEEND::kSteps) {
        if (ModelNames::LSEEND::rawValue(step) == rawValue) return step;
    }
    return std::nullopt;
}

// The steps come in rising order, from 100 ms to 500 ms, as the array lists them.
template <>
std::span<const ModelNames::LSEEND::StepSize> allCases<ModelNames::LSEEND::StepSize>() {
    return ModelNames::LSEEND::kSteps;
}

}  // namespace vocalith
