/*
 * Catalogue of model file names: compile-time constants spell out the paths, and functions gather
 * them into the sets that decide what a repository must hold. getRequiredModelNames answers for a
 * Repo plus an optional variant, while the nested namespaces let code that already knows its
 * engine family ask directly. Functions without parameters that yield a NameSet return a const
 * reference to a shared set, so copy it before changing it; those with parameters build a set and
 * return it by value. The constants view string literals, so they stay valid for the whole run.
 * Enums with specialisations at the end supply the choices from which some names are built.
 */
#pragma once
#include "Vocalith/ModelNamesError.hpp"
#include "Vocalith/ModelSelection.hpp"
#include "Vocalith/Repo.hpp"
#include "Vocalith/Shared/RawValue.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vocalith {

// The file names that make up each model repository, one namespace per engine family.
// Paths are relative to the repository's files (below its sub-path); ".mlmodelc" bundles and
// "constants_bin" are folders. Sets are built once on first use and then read-only.
namespace ModelNames {

using NameSet = std::set<std::string>;

// The set of files a repository must hold before it is loaded, for a repository and an
// optional variant chosen by its engine. Throws ModelNamesError only for a variant that would
// name a path outside the repository folder.
NameSet getRequiredModelNames(Repo repo, std::optional<std::string_view> variant = std::nullopt);

// ---- Recognition -------------------------------------------------------------------------

namespace ASR {
// The bare stem and the full file name are separate literals, not derived from each other, so a
// rename has to change both members of the pair. The same holds for the other stem and file pairs
// in this header.
inline constexpr std::string_view preprocessor = "Preprocessor";
inline constexpr std::string_view preprocessorFile = "Preprocessor.mlmodelc";
inline constexpr std::string_view encoder = "Encoder";
inline constexpr std::string_view encoderFile = "Encoder.mlmodelc";
// These two alternative encoders have no stem constant. Their names differ from Encoder.mlmodelc,
// so the three can lie side by side in one folder.
inline constexpr std::string_view encoderV2File = "Encoder_v2.mlmodelc";
inline constexpr std::string_view encoderInt4File = "EncoderInt4.mlmodelc";
inline constexpr std::string_view decoder = "Decoder";
inline constexpr std::string_view decoderFile = "Decoder.mlmodelc";
// The stem is "JointDecision" although the constant is called joint. Refer to the constant rather
// than rebuilding the name from the identifier.
inline constexpr std::string_view joint = "JointDecision";
inline constexpr std::string_view jointFile = "JointDecision.mlmodelc";
// The version is attached as "v3" without an underscore, unlike "Encoder_v2". NameSet compares
// exact characters, so the irregular spelling has to be kept.
inline constexpr std::string_view jointV3File = "JointDecisionv3.mlmodelc";
inline constexpr std::string_view ctcHead = "CtcHead";
inline constexpr std::string_view ctcHeadFile = "CtcHead.mlmodelc";
// Here the vocabulary has a prefixed name, whereas several other families use plain "vocab.json".
// Use vocabulary(repo) when the repository is known at run time.
inline constexpr std::string_view vocabularyFile = "parakeet_vocab.json";
// NameSet holds std::string with the default comparator, so looking up one of the string_view
// constants needs an explicit std::string conversion, as in count(std::string(encoderFile)).
const NameSet& requiredModels();
const NameSet& requiredModelsFused();
// The contents depend on the encoder precision, so this returns a fresh set instead of a
// reference. Keep the result if it is needed more than once.
NameSet requiredModelsV3(ParakeetEncoderPrecision precision);
// Returns a view, so whatever it refers to must outlive the call. A branch added for another
// repository should return a constant or literal, not a locally built string.
std::string_view vocabulary(Repo repo);
}  // namespace ASR

namespace TDTJa {
// Preprocessor.mlmodelc and Encoder.mlmodelc are spelled exactly as in ASR. A file name alone
// therefore does not identify a model, and must be resolved against the folder of its own
// repository.
inline constexpr std::string_view preprocessor = "Preprocessor";
inline constexpr std::string_view preprocessorFile = "Preprocessor.mlmodelc";
inline constexpr std::string_view encoder = "Encoder";
inline constexpr std::string_view encoderFile = "Encoder.mlmodelc";
// The constants keep the plain names decoder and joint while the values carry "v2", so callers
// need no change if a later file name replaces the value.
inline constexpr std::string_view decoder = "Decoderv2";
inline constexpr std::string_view decoderFile = "Decoderv2.mlmodelc";
inline constexpr std::string_view joint = "Jointerv2";
inline constexpr std::string_view jointFile = "Jointerv2.mlmodelc";
inline constexpr std::string_view vocabularyFile = "vocab.json";
const NameSet& requiredModels();
}  // namespace TDTJa

namespace CTC {
// This family uses the ending Path where others use File. The values have the same form: a path
// relative to the repository's files.
inline constexpr std::string_view melSpectrogram = "MelSpectrogram";
inline constexpr std::string_view melSpectrogramPath = "MelSpectrogram.mlmodelc";
inline constexpr std::string_view audioEncoder = "AudioEncoder";
inline constexpr std::string_view audioEncoderPath = "AudioEncoder.mlmodelc";
inline constexpr std::string_view vocabularyPath = "vocab.json";
const NameSet& requiredModels();
}  // namespace CTC

namespace ParakeetEOU {
// These names are lower case and only the encoder has the "streaming_" prefix. "decoder.mlmodelc"
// and "Decoder.mlmodelc" are distinct entries in a NameSet, even though a case-insensitive file
// system would treat them as the same file.
inline constexpr std::string_view encoder = "streaming_encoder";
inline constexpr std::string_view encoderFile = "streaming_encoder.mlmodelc";
inline constexpr std::string_view decoder = "decoder";
inline constexpr std::string_view decoderFile = "decoder.mlmodelc";
inline constexpr std::string_view joint = "joint_decision";
inline constexpr std::string_view jointFile = "joint_decision.mlmodelc";
inline constexpr std::string_view vocab = "vocab.json";
const NameSet& requiredModels();
}  // namespace ParakeetEOU

namespace NemotronStreaming {
inline constexpr std::string_view preprocessor = "preprocessor";
inline constexpr std::string_view preprocessorFile = "preprocessor.mlmodelc";
inline constexpr std::string_view encoder = "encoder";
inline constexpr std::string_view encoderFile = "encoder.mlmodelc";
// The int8 encoder lies one level down, so the slash is part of the name. Keep the whole relative
// path when checking for or loading it, since the last component alone, "encoder_int8.mlmodelc",
// does not locate it.
inline constexpr std::string_view encoderInt8File = "encoder/encoder_int8.mlmodelc";
inline constexpr std::string_view decoder = "decoder";
inline constexpr std::string_view decoderFile = "decoder.mlmodelc";
inline constexpr std::string_view joint = "joint";
inline constexpr std::string_view jointFile = "joint.mlmodelc";
// A single bundle name next to the separate decoder and joint names. It has no stem constant, so
// the file name is the value to use.
inline constexpr std::string_view decoderJointFile = "decoder_joint.mlmodelc";
inline constexpr std::string_view tokenizer = "tokenizer.json";
inline constexpr std::string_view metadata = "metadata.json";
const NameSet& requiredModels();
}  // namespace NemotronStreaming

// The repository's required set is the catalogue's own (see getRequiredModelNames).
namespace NemotronMultilingualStreaming {
// The stems come first here because each has two on-disk forms below, a compiled ".mlmodelc" and
// an ".mlpackage".
inline constexpr std::string_view preprocessor = "preprocessor";
inline constexpr std::string_view encoder = "encoder";
inline constexpr std::string_view decoder = "decoder";
inline constexpr std::string_view joint = "joint";
inline constexpr std::string_view preprocessorFile = "preprocessor.mlmodelc";
inline constexpr std::string_view encoderFile = "encoder.mlmodelc";
inline constexpr std::string_view decoderFile = "decoder.mlmodelc";
inline constexpr std::string_view jointFile = "joint.mlmodelc";
// An ".mlpackage" is Core ML's uncompiled form and has to be compiled to ".mlmodelc" before it can
// be loaded, so these names cannot simply stand in for the file names above.
inline constexpr std::string_view preprocessorPackage = "preprocessor.mlpackage";
inline constexpr std::string_view encoderPackage = "encoder.mlpackage";
inline constexpr std::string_view decoderPackage = "decoder.mlpackage";
inline constexpr std::string_view jointPackage = "joint.mlpackage";
inline constexpr std::string_view tokenizer = "tokenizer.json";
inline constexpr std::string_view metadata = "metadata.json";
}  // namespace NemotronMultilingualStreaming

namespace ParakeetUnified {
// The int8 name is the fp16 name with "_int8" added after the context numbers "70_13_13". The fp16
// name carries no precision marker, so the absence of "_int8" is what tells it apart.
inline constexpr std::string_view streamingEncoderInt8File =
    "parakeet_unified_encoder_streaming_70_13_13_int8.mlmodelc";
inline constexpr std::string_view streamingEncoderFp16File = "parakeet_unified_encoder_streaming_70_13_13.mlmodelc";
// The offline names leave out the "_streaming_70_13_13" part but mark precision in the same way,
// with "_int8" or nothing.
inline constexpr std::string_view offlineEncoderInt8File = "parakeet_unified_encoder_int8.mlmodelc";
inline constexpr std::string_view offlineEncoderFp16File = "parakeet_unified_encoder.mlmodelc";
inline constexpr std::string_view decoderFile = "parakeet_unified_decoder.mlmodelc";
inline constexpr std::string_view jointDecisionFile = "parakeet_unified_joint_decision_single_step.mlmodelc";
inline constexpr std::string_view vocab = "vocab.json";
inline constexpr std::string_view metadata = "metadata.json";
// Throws ModelNamesError for a suffix that is not a plain name part.
std::string streamingEncoderFile(UnifiedEncoderPrecision precision, std::string_view contextSuffix);
// This can return a view because the offline names are fixed constants. streamingEncoderFile has
// to return an owning string, since its name depends on the caller's context suffix.
std::string_view offlineEncoderFile(UnifiedEncoderPrecision precision);
// The streaming encoders are never required: the streaming engine names its own.
NameSet requiredModels(std::optional<std::string_view> variant);
}  // namespace ParakeetUnified

namespace NemotronUnified {
// No file constants are declared for this family, so callers take the names from the returned set.
NameSet requiredModels(std::optional<std::string_view> variant);
}  // namespace NemotronUnified

namespace NemotronTranscribeLite {
// Stem plus ".mlmodelc" is not the full path in this family, because the files lie below
// "coreml/". Use the file constants for locating models and the stems where just a name is wanted.
inline constexpr std::string_view encoder = "lite_encoder_w48";
inline constexpr std::string_view ctcHead = "lite_ctc_head_w48";
inline constexpr std::string_view encoderFile = "coreml/lite_encoder_w48.mlmodelc";
inline constexpr std::string_view ctcHeadFile = "coreml/lite_ctc_head_w48.mlmodelc";
inline constexpr std::string_view vocabularyFile = "assets/vocab.json";
inline constexpr std::string_view melWindowFile = "assets/mel_window.bin";
inline constexpr std::string_view melFilterbankFile = "assets/mel_filterbank.bin";
const NameSet& requiredModels();
}  // namespace NemotronTranscribeLite

namespace Canary {
inline constexpr std::string_view preprocessor = "Preprocessor";
inline constexpr std::string_view preprocessorFile = "Preprocessor.mlmodelc";
inline constexpr std::string_view projection = "Projection";
inline constexpr std::string_view projectionFile = "Projection.mlmodelc";
// The encoder and decoder have one stem for each of three spellings, plain, Int4 and Int8, and no
// file constant, unlike the preprocessor and projection above.
inline constexpr std::string_view encoder = "Encoder";
inline constexpr std::string_view encoderInt4 = "EncoderInt4";
inline constexpr std::string_view encoderInt8 = "EncoderInt8";
inline constexpr std::string_view decoder = "Decoder";
inline constexpr std::string_view decoderInt4 = "DecoderInt4";
inline constexpr std::string_view decoderInt8 = "DecoderInt8";
inline constexpr std::string_view vocabularyFile = "vocab.json";
// The precision is a required argument with no default, so the caller has to decide which encoder
// and decoder build it wants before asking for the set.
NameSet requiredModels(CanaryPrecision precision);
}  // namespace Canary

namespace CohereTranscribe {
inline constexpr std::string_view encoder = "cohere_encoder";
inline constexpr std::string_view encoderCompiledFile = "cohere_encoder.mlmodelc";
// Three decoder generations have distinct names, so a folder may hold more than one of them. Keep
// stem and compiled name from the same generation together.
inline constexpr std::string_view decoderCacheExternal = "cohere_decoder_cache_external";
inline constexpr std::string_view decoderCacheExternalCompiledFile = "cohere_decoder_cache_external.mlmodelc";
inline constexpr std::string_view decoderCacheExternalV2 = "cohere_decoder_cache_external_v2";
inline constexpr std::string_view decoderCacheExternalV2CompiledFile = "cohere_decoder_cache_external_v2.mlmodelc";
inline constexpr std::string_view decoderCacheExternalV3 = "cohere_decoder_cache_external_v3";
inline constexpr std::string_view decoderCacheExternalV3CompiledFile = "cohere_decoder_cache_external_v3.mlmodelc";
inline constexpr std::string_view vocab = "vocab.json";
// The choice among these three sets is made by the function called, not by an argument. Code that
// checks a folder and code that loads from it must therefore use the same generation.
const NameSet& requiredModels();
const NameSet& requiredModelsV2();
const NameSet& requiredModelsLegacy();
}  // namespace CohereTranscribe

namespace ParaformerZh {
inline constexpr std::string_view preprocessor = "ParaformerPreprocessor";
inline constexpr std::string_view preprocessorFile = "ParaformerPreprocessor.mlmodelc";
inline constexpr std::string_view encoder = "ParaformerEncoder";
inline constexpr std::string_view encoderFile = "ParaformerEncoder.mlmodelc";
// The int8 builds use a lower-case "_int8" ending, while Canary writes "Int8" without an
// underscore. In this family just the encoder and decoder have such a second build; the
// preprocessor and ParaformerCifAlphas have one name each.
inline constexpr std::string_view encoderInt8 = "ParaformerEncoder_int8";
inline constexpr std::string_view encoderInt8File = "ParaformerEncoder_int8.mlmodelc";
inline constexpr std::string_view cifAlphas = "ParaformerCifAlphas";
inline constexpr std::string_view cifAlphasFile = "ParaformerCifAlphas.mlmodelc";
inline constexpr std::string_view decoder = "ParaformerDecoder";
inline constexpr std::string_view decoderFile = "ParaformerDecoder.mlmodelc";
inline constexpr std::string_view decoderInt8 = "ParaformerDecoder_int8";
inline constexpr std::string_view decoderInt8File = "ParaformerDecoder_int8.mlmodelc";
inline constexpr std::string_view vocabularyFile = "vocab.json";
const NameSet& requiredModels();
}  // namespace ParaformerZh

namespace SenseVoice {
inline constexpr std::string_view preprocessor = "SenseVoicePreprocessor";
inline constexpr std::string_view preprocessorFile = "SenseVoicePreprocessor.mlmodelc";
// The unsuffixed encoder is a third build next to "_int8" and "_fp32". Its name does not state a
// precision, so do not read one from it.
inline constexpr std::string_view encoder = "SenseVoiceSmall";
inline constexpr std::string_view encoderFile = "SenseVoiceSmall.mlmodelc";
inline constexpr std::string_view encoderInt8 = "SenseVoiceSmall_int8";
inline constexpr std::string_view encoderInt8File = "SenseVoiceSmall_int8.mlmodelc";
inline constexpr std::string_view encoderFp32 = "SenseVoiceSmall_fp32";
inline constexpr std::string_view encoderFp32File = "SenseVoiceSmall_fp32.mlmodelc";
inline constexpr std::string_view vocabularyFile = "vocab.json";
// Calling with no argument picks this shared set, while passing std::nullopt picks the overload
// below. An unrecognised precision there gives the default set without an error, so validate text
// from a user or a setting beforehand if a misspelling should be reported.
const NameSet& requiredModels();
// "int8" and "fp32" select that encoder; anything else the default set.
NameSet requiredModels(std::optional<std::string_view> precision);
}  // namespace SenseVoice

namespace LFM3Audio {
// The array keeps the A-then-B order of the two stages. A NameSet sorts its entries by text, so
// use this array wherever the order of the stages matters.
inline constexpr std::array<std::string_view, 2> backboneStages{"LFM3-A-C4160-int8b32", "LFM3-B-C4160-int8b32"};
// Bare stems with no extension or folder. compiledModelFile turns such a name into a file name.
inline constexpr std::string_view head = "LFM3-Head-int8b32";
inline constexpr std::string_view encoder = "AudioEncoder-fp16";
inline constexpr std::string_view depthDecoder = "DepthDecoder-fp16";
inline constexpr std::string_view codec = "CodecDecoder-fp16";
// These are complete relative paths with their extensions, unlike the stems above, so they are
// used as they stand.
inline constexpr std::string_view packConfigFile = "assets/config.json";
inline constexpr std::string_view tokenizerFile = "assets/tokenizer.json";
inline constexpr std::string_view embeddingFile = "assets/embed_tokens.f16.bin";
inline constexpr std::string_view codebookFile = "assets/codebook_embedding.f16.bin";
inline constexpr std::string_view depthTablesFile = "assets/depth_tables.f16.bin";
inline constexpr std::string_view codecHeadFile = "assets/codec_head.f32.bin";
// These two names belong to the Core AI route and go with coreAIBundleFile and coreAIBundleFiles
// rather than compiledModelFile. They differ from the Core ML stems, for example
// "DepthDecoder-fp16-gpu" against "DepthDecoder-fp16".
inline constexpr std::string_view coreAILanguageModel = "LFM3-Audio-u8b32-f16L20-23";
inline constexpr std::string_view coreAIDepthDecoder = "DepthDecoder-fp16-gpu";
// Returns an owning string. Assigning the result directly to a std::string_view leaves the view
// dangling as soon as the statement ends.
std::string compiledModelFile(std::string_view name);
std::string coreAIBundleFile(std::string_view name);
// Gives a set rather than one name, so merge the result into a requirement set instead of
// inserting it as a single entry.
NameSet coreAIBundleFiles(std::string_view name);
const NameSet& languageModels();
const NameSet& sharedRecognitionModels();
const NameSet& recognitionModels();
const NameSet& speechCodecModels();
const NameSet& speechModels();
// The 12 files mentioned below agree with the constants above: two backbone stages, head, encoder,
// depth decoder and codec make six bundles, and the six "assets/" paths complete the count. The
// two Core AI names are not part of it.
const NameSet& requiredModels();
const NameSet& coreAIRequiredModels();
// "recognition", "coreai" and "coreai-recognition" select subsets; anything else all 12 files.
NameSet requiredModels(std::optional<std::string_view> variant);
NameSet coreAIRequiredModels(std::optional<std::string_view> variant);
}  // namespace LFM3Audio

// ---- Diarization, voice activity, enhancement, option scoring ------------------------------

namespace Diarizer {
inline constexpr std::string_view segmentation = "pyannote_segmentation";
inline constexpr std::string_view segmentationFile = "pyannote_segmentation.mlmodelc";
inline constexpr std::string_view embedding = "wespeaker_v2";
inline constexpr std::string_view embeddingFile = "wespeaker_v2.mlmodelc";
const NameSet& requiredModels();
}  // namespace Diarizer

namespace OfflineDiarizer {
// These four stems are capitalised, and none of them matches a name in Diarizer, so the two
// families' files cannot be swapped for each other by name.
inline constexpr std::string_view segmentation = "Segmentation";
inline constexpr std::string_view fbank = "FBank";
inline constexpr std::string_view embedding = "Embedding";
inline constexpr std::string_view pldaRho = "PldaRho";
inline constexpr std::string_view segmentationFile = "Segmentation.mlmodelc";
// The Path constants are defined from the File constants, so the two are equal and either may be
// used. Changing the File value changes both.
inline constexpr std::string_view segmentationPath = segmentationFile;
inline constexpr std::string_view fbankFile = "FBank.mlmodelc";
inline constexpr std::string_view fbankPath = fbankFile;
inline constexpr std::string_view embeddingFile = "Embedding.mlmodelc";
inline constexpr std::string_view embeddingPath = embeddingFile;
inline constexpr std::string_view pldaRhoFile = "PldaRho.mlmodelc";
inline constexpr std::string_view pldaRhoPath = pldaRhoFile;
inline constexpr std::string_view pldaParameters = "plda-parameters.json";
const NameSet& requiredModels();
}  // namespace OfflineDiarizer

namespace CampPlus {
// The files are spelled "CamPlus" although the namespace is CampPlus, and the model repeats the
// word as "CamPlusPlus". Copy the constants rather than deriving names from the namespace.
inline constexpr std::string_view preprocessor = "CamPlusPreprocessor_v2";
inline constexpr std::string_view preprocessorFile = "CamPlusPreprocessor_v2.mlmodelc";
inline constexpr std::string_view model = "CamPlusPlus_v2";
inline constexpr std::string_view modelFile = "CamPlusPlus_v2.mlmodelc";
const NameSet& requiredModels();
}  // namespace CampPlus

namespace Nemotron3 {
// Raw ".bin" files rather than model bundles, which is why the set below is called requiredAssets
// and these have no stem constants.
inline constexpr std::string_view silenceEmbeddingFile = "learnable_sil_emb.bin";
inline constexpr std::string_view preEncodeProjectionFile = "pre_encode_proj_t.bin";
// Changing this string means a marker file written under the old value no longer matches. It
// should change together with the weights it describes, otherwise cached files of another version
// would look current.
inline constexpr std::string_view weightsVersion = "ga-2026-09-23";
// Marker file holding the weights version of the cached assets.
inline constexpr std::string_view weightsVersionFile = ".vocalith-nemotron3-weights";
const NameSet& requiredAssets();
}  // namespace Nemotron3

namespace Sortformer {
// The precision selects a folder, not a suffix: the same bundle name appears below "v3/fp16" and
// "v3/palettized". A bundle name without its folder is therefore ambiguous.
enum class ModelPrecision : std::uint8_t { fp16, palettized };
// Text form of the precision. The fromRawValue specialisation at the end of this header goes the
// other way, so a new case needs an entry in both.
std::string_view rawValue(ModelPrecision precision);
std::string_view subdirectory(ModelPrecision precision);

// Not every family exists in both versions: there is efficientV2_1 but no efficientV2. Treat the
// list as fixed combinations. A new case also has to be given a name and an entry in allCases, and
// it changes the number of required bundles.
enum class Variant : std::uint8_t {
    fastV2,
    fastV2_1,
    balancedV2,
    balancedV2_1,
    highContextV2,
    highContextV2_1,
    efficientV2_1,
};
// The name does not always repeat the enumerator: fastV2_1 is plain "Sortformer_v2.1", as the
// default bundle below shows, while efficientV2_1 is "SortformerEfficient_v2.1".
std::string_view name(Variant variant);
// subdirectory + "/" + name + ".mlmodelc", e.g. "v3/palettized/SortformerEfficient_v2.1.mlmodelc".
std::string fileName(Variant variant, ModelPrecision precision = ModelPrecision::fp16);
// defaultConfiguration, isCompatible and bundle(SortformerConfig) are the diarizer's: see
// Vocalith/Diarizer/Sortformer/SortformerConfig.hpp.

inline constexpr std::string_view modelsSubdirectory = "v3/fp16";
// This, modelsSubdirectory and defaultBundle describe the same choice in separate constants.
// fileName(fastV2_1, fp16) joins "v3/fp16", "/", "Sortformer_v2.1" and ".mlmodelc" into exactly
// the defaultBundle text, so change the three together.
inline constexpr Variant defaultVariant = Variant::fastV2_1;
inline constexpr std::string_view defaultBundle = "v3/fp16/Sortformer_v2.1.mlmodelc";
// A bare name without folder or extension. It ends in ".1", which std::filesystem would take for
// an extension, so append ".mlmodelc" rather than calling replace_extension, which would cut the
// version short.
inline constexpr std::string_view offlineModelName = "SortformerOffline_v2.1";

std::string bundle(Variant variant, ModelPrecision precision = ModelPrecision::fp16);
// Unlike bundle, this has no default precision, so the caller must state which folder the offline
// model comes from.
std::string offlineBundle(ModelPrecision precision);
// The seven fp16 bundles, in variant order.
const NameSet& requiredModels();
}  // namespace Sortformer

namespace LSEEND {
// Four variants times five step sizes give the 20 required bundles, so one more variant adds five.
// File names use shortened forms, such as "dih3" for dihard3, so build them with name rather than
// from the enumerator.
enum class Variant : std::uint8_t { ami, callhome, dihard2, dihard3 };
std::string_view name(Variant variant);
std::string_view description(Variant variant);
// The repository is looked up per variant. Use the same variant for the repository and for
// fileName, so that the folder and the bundle name belong together.
Repo repo(Variant variant);

// The underlying values count units of 100 ms and are written out because they serve as raw
// values. Renumbering them would change what a stored or passed integer means.
enum class StepSize : int { step100ms = 1, step200ms = 2, step300ms = 3, step400ms = 4, step500ms = 5 };
// Multiply by 100 for milliseconds: step300ms gives 3, hence 300 ms. Being constexpr, it can also
// size arrays or take part in static checks.
constexpr int rawValue(StepSize step) { return static_cast<int>(step); }
std::string_view description(StepSize step);

// name + "_" + step, e.g. "ls_eend_dih3_100ms".
std::string name(Variant variant, StepSize forStep);
// step + "/" + name(forStep) + ".mlmodelc", e.g. "100ms/ls_eend_dih3_100ms.mlmodelc".
std::string fileName(Variant variant, StepSize forStep);

// Together with defaultStep this leads to "100ms/ls_eend_dih3_100ms.mlmodelc" through fileName.
inline constexpr Variant defaultVariant = Variant::dihard3;
inline constexpr StepSize defaultStep = StepSize::step100ms;
// The result is a list of owning strings, so callers should iterate over it instead of treating it
// as one path.
std::vector<std::string> bundle(Variant variant, StepSize withStep);
std::vector<std::string> defaultBundle();
// Every variant at every step, 20 bundles.
const NameSet& requiredModels();
}  // namespace LSEEND

namespace VAD {
// The stem ends in a dotted version. std::filesystem::path::stem applied to it would drop the
// final ".1", so strip an extension from the file constant, not from this name.
inline constexpr std::string_view sileroVad = "silero-vad-unified-256ms-v6.2.1";
inline constexpr std::string_view sileroVadFile = "silero-vad-unified-256ms-v6.2.1.mlmodelc";
const NameSet& requiredModels();
}  // namespace VAD

namespace FsmnVad {
inline constexpr std::string_view preprocessor = "FsmnVadPreprocessor";
inline constexpr std::string_view preprocessorFile = "FsmnVadPreprocessor.mlmodelc";
// "FsmnVad" is also the beginning of "FsmnVadPreprocessor", so search for whole names, because a
// prefix match would find both models.
inline constexpr std::string_view scorer = "FsmnVad";
inline constexpr std::string_view scorerFile = "FsmnVad.mlmodelc";
const NameSet& requiredModels();
}  // namespace FsmnVad

namespace LocalVQE {
// The file depends on two independent choices, variant and chunk, so there is no constant for it.
// Pass the same pair here and to variantKey to keep the file and its key in step.
std::string modelFile(LocalVqeVariant variant, LocalVqeChunk chunk);
// Produces key text of the form "v1.2-256ms" that requiredModels below accepts. Prefer it to a
// handwritten key, since an unknown key there selects all four models instead of failing.
std::string variantKey(LocalVqeVariant variant, LocalVqeChunk chunk);
const NameSet& allModels();
// A key such as "v1.2-256ms" selects that one model; anything else all four.
NameSet requiredModels(std::optional<std::string_view> variant);
}  // namespace LocalVQE

namespace CuaS1Forms {
// The settings in the name, "fp16" and "options32", are part of the identity of the file. They
// must be kept in both constants.
inline constexpr std::string_view model = "cua_s1_forms_fp16_options32";
inline constexpr std::string_view modelFile = "cua_s1_forms_fp16_options32.mlmodelc";
const NameSet& requiredModels();
}  // namespace CuaS1Forms

// ---- Speech synthesis --------------------------------------------------------------------

namespace KokoroAne {
// These values already include ".mlmodelc" and have no separate stem. Prosody, noise and tail
// carry "_v2" while the other four stages do not, so do not apply one pattern to the whole chain.
inline constexpr std::string_view albert = "KokoroAlbert.mlmodelc";
inline constexpr std::string_view postAlbert = "KokoroPostAlbert.mlmodelc";
inline constexpr std::string_view alignment = "KokoroAlignment.mlmodelc";
inline constexpr std::string_view prosody = "KokoroProsody_v2.mlmodelc";
inline constexpr std::string_view noise = "KokoroNoise_v2.mlmodelc";
inline constexpr std::string_view vocoder = "KokoroVocoder.mlmodelc";
inline constexpr std::string_view tail = "KokoroTail_v2.mlmodelc";
inline constexpr std::string_view vocab = "vocab.json";
// The default voice is at the top level, but the Zh and Ja voices lie in "voices/". Code that adds
// that folder itself would produce a wrong path for the latter two.
inline constexpr std::string_view defaultVoiceFile = "af_heart.bin";
inline constexpr std::string_view defaultVoiceFileZh = "voices/zf_001.bin";
inline constexpr std::string_view defaultVoiceFileJa = "voices/jf_alpha.bin";
inline constexpr std::string_view g2pwModelZh = "g2pw/g2pw.mlmodelc";
// The sets for Zh and Ja are separate functions, so the language has to be settled before a folder
// is checked. Passing one language's set for another would look for the wrong default voice.
const NameSet& requiredCoreMLModels();
const NameSet& requiredModels();
const NameSet& requiredModelsZh();
const NameSet& requiredModelsJa();
}  // namespace KokoroAne

namespace G2P {
inline constexpr std::string_view encoder = "G2PEncoder";
inline constexpr std::string_view encoderFile = "G2PEncoder.mlmodelc";
inline constexpr std::string_view decoder = "G2PDecoder";
inline constexpr std::string_view decoderFile = "G2PDecoder.mlmodelc";
inline constexpr std::string_view vocabulary = "g2p_vocab";
inline constexpr std::string_view vocabularyFile = "g2p_vocab.json";
const NameSet& requiredModels();
}  // namespace G2P

namespace MultilingualG2P {
// Only an encoder and a decoder are named here; there is no vocabulary constant as in G2P above.
inline constexpr std::string_view encoder = "MultilingualG2PEncoder";
inline constexpr std::string_view encoderFile = "MultilingualG2PEncoder.mlmodelc";
inline constexpr std::string_view decoder = "MultilingualG2PDecoder";
inline constexpr std::string_view decoderFile = "MultilingualG2PDecoder.mlmodelc";
const NameSet& requiredModels();
}  // namespace MultilingualG2P

namespace PocketTTS {
inline constexpr std::string_view condStep = "cond_step";
inline constexpr std::string_view condStepFile = "cond_step.mlmodelc";
inline constexpr std::string_view condPrefill = "cond_prefill";
inline constexpr std::string_view condPrefillFile = "cond_prefill.mlmodelc";
inline constexpr std::string_view condPrefillAne = "cond_prefill_ane";
inline constexpr std::string_view condPrefillAneFile = "cond_prefill_ane.mlmodelc";
// There is no matching file constant, because the file depends on precision and comes from
// flowlmStepFile. "flowlm_stepv2" is the int8 counterpart, which its name does not reveal.
inline constexpr std::string_view flowlmStep = "flowlm_step";
inline constexpr std::string_view flowlmStepV2 = "flowlm_stepv2";
inline constexpr std::string_view flowlmStepV2File = "flowlm_stepv2.mlmodelc";
inline constexpr std::string_view flowlmStepAne = "flowlm_step_ane";
inline constexpr std::string_view flowlmStepAneFile = "flowlm_step_ane.mlmodelc";
inline constexpr std::string_view flowDecoder = "flow_decoder";
inline constexpr std::string_view flowDecoderFile = "flow_decoder.mlmodelc";
inline constexpr std::string_view flowDecoderFused = "flow_decoder_fused";
inline constexpr std::string_view flowDecoderFusedFile = "flow_decoder_fused.mlmodelc";
inline constexpr std::string_view pocketState = "pocket_state";
inline constexpr std::string_view pocketStateFile = "pocket_state.mlmodelc";
inline constexpr std::string_view mimiDecoder = "mimi_decoder";
inline constexpr std::string_view mimiDecoderFile = "mimi_decoder.mlmodelc";
// The plain constant already stands for "mimi_encoderv2", and V3 is a separate bundle. Switching
// between them means choosing the other constant, not editing the version digit.
inline constexpr std::string_view mimiEncoder = "mimi_encoderv2";
inline constexpr std::string_view mimiEncoderFile = "mimi_encoderv2.mlmodelc";
inline constexpr std::string_view mimiEncoderV3 = "mimi_encoderv3";
inline constexpr std::string_view mimiEncoderV3File = "mimi_encoderv3.mlmodelc";
// A folder of constant tables, required as a whole.
inline constexpr std::string_view constantsBinDir = "constants_bin";
inline constexpr std::string_view speakerProjWeightFile = "speaker_proj_weight.bin";
inline constexpr std::string_view encoderRecoverPinvFile = "encoder_recover_pinv.bin";

// "flowlm_step.mlmodelc" (the fp16 step model, also the plain constant) or the int8 one.
constexpr std::string_view flowlmStepFile(PocketTtsPrecision precision = PocketTtsPrecision::fp16) {
    // Any precision other than int8 falls through to the fp16 name, so a new enumerator needs its
    // own branch here. Both results view literals and stay valid after the return.
    return precision == PocketTtsPrecision::int8 ? flowlmStepV2File : "flowlm_step.mlmodelc";
}

// With no arguments this shared set is chosen. The overload below cannot be confused with it,
// because its precision has no default.
const NameSet& requiredModels();
// Placement defaults to gpu, so a caller running elsewhere must pass it explicitly or it will
// check for the GPU set of files.
NameSet requiredModels(PocketTtsPrecision precision, PocketTtsModelPlacement placement = PocketTtsModelPlacement::gpu);

// Functions inside the stateful model.
namespace StateFunction {
// These strings select an entry point within one model and are not file names, so they do not
// belong in a NameSet. They must match the function names stored in the model exactly.
inline constexpr std::string_view writeState = "write_state";
inline constexpr std::string_view prefill = "prefill";
inline constexpr std::string_view generate = "generate";
inline constexpr std::string_view decode = "decode";
inline constexpr std::string_view generateDecode = "generate_decode";
}  // namespace StateFunction
}  // namespace PocketTTS

namespace StyleTTS2 {
inline constexpr std::string_view textEncoder = "text_encoder_fp16";
inline constexpr std::string_view textEncoderFile = "text_encoder_fp16.mlmodelc";
inline constexpr std::string_view bert = "bert_fp16";
inline constexpr std::string_view bertFile = "bert_fp16.mlmodelc";
inline constexpr std::string_view refEncoder = "ref_encoder_fp16";
inline constexpr std::string_view refEncoderFile = "ref_encoder_fp16.mlmodelc";
inline constexpr std::string_view fusedDiffusionSampler = "fused_diffusion_sampler_fp16";
inline constexpr std::string_view fusedDiffusionSamplerFile = "fused_diffusion_sampler_fp16.mlmodelc";
inline constexpr std::string_view durationPredictor = "duration_predictor_fp16";
inline constexpr std::string_view durationPredictorFile = "duration_predictor_fp16.mlmodelc";
// The one stem among the main models without an "_fp16" ending. Adding the ending for uniformity
// would point to a different file name.
inline constexpr std::string_view fusedF0nHarSource = "fused_f0n_har_source";
inline constexpr std::string_view fusedF0nHarSourceFile = "fused_f0n_har_source.mlmodelc";
inline constexpr std::string_view decoderPre = "decoder_pre_fp16";
inline constexpr std::string_view decoderPreFile = "decoder_pre_fp16.mlmodelc";
inline constexpr std::string_view decoderUpsample = "decoder_upsample_fp16";
inline constexpr std::string_view decoderUpsampleFile = "decoder_upsample_fp16.mlmodelc";
// The token length follows the precision in these names. bucketModels(64) gives
// "bert_fp16_t64.mlmodelc" and "fused_diffusion_sampler_fp16_t64.mlmodelc", while
// bucketModels(100) gives an empty set, so the caller must choose an exact bucket first and not
// take an empty set to mean that nothing is missing.
inline constexpr std::string_view bertT64File = "bert_fp16_t64.mlmodelc";
inline constexpr std::string_view bertT128File = "bert_fp16_t128.mlmodelc";
inline constexpr std::string_view bertT256File = "bert_fp16_t256.mlmodelc";
inline constexpr std::string_view fusedDiffusionSamplerT64File = "fused_diffusion_sampler_fp16_t64.mlmodelc";
inline constexpr std::string_view fusedDiffusionSamplerT128File = "fused_diffusion_sampler_fp16_t128.mlmodelc";
inline constexpr std::string_view fusedDiffusionSamplerT256File = "fused_diffusion_sampler_fp16_t256.mlmodelc";
const NameSet& requiredModels();
const NameSet& allModels();
// The BERT and sampler bundles of token length 64, 128 or 256; empty for any other length.
NameSet bucketModels(int forT);
}  // namespace StyleTTS2

namespace Supertonic3 {
inline constexpr std::string_view textEncoder = "TextEncoder_v2";
inline constexpr std::string_view textEncoderFile = "TextEncoder_v2.mlmodelc";
inline constexpr std::string_view durationPredictor = "DurationPredictor_v2";
inline constexpr std::string_view durationPredictorFile = "DurationPredictor_v2.mlmodelc";
// This stem has no file constant, since suffix and bucket change both the name and the folder. Use
// vectorEstimatorFile to get the path.
inline constexpr std::string_view vectorEstimator = "VectorEstimator_v2";
// Unlike the three stems above, the vocoder has no "_v2" ending.
inline constexpr std::string_view vocoder = "Vocoder";
inline constexpr std::string_view vocoderFile = "Vocoder.mlmodelc";
inline constexpr std::string_view configFile = "tts.json";
inline constexpr std::string_view unicodeIndexerFile = "unicode_indexer.json";
inline constexpr std::string_view variantsSubdir = "VectorEstimatorVariants";
// An "ane-" variant expands over these values. With "ane-int8", for example, the first file is
// "VectorEstimatorVariants/VectorEstimator_v2_L128_int8.mlmodelc", followed by L256 and L512. A
// changed bucket therefore changes which files are required.
inline constexpr std::array<int, 3> aneBuckets{128, 256, 512};
const NameSet& requiredModels();
const NameSet& sharedModelFiles();
const NameSet& companionFiles();
const NameSet& requiredFiles();
// "VectorEstimator_v2", then "_L" + bucket when given, then "_" + suffix when given.
// Throws ModelNamesError for a suffix that is not a plain name part.
std::string vectorEstimatorName(std::optional<std::string_view> precisionSuffix, std::optional<int> bucket);
// The name + ".mlmodelc", inside "VectorEstimatorVariants/" unless both arguments are absent
// (so vectorEstimatorFile() is the default "VectorEstimator_v2.mlmodelc").
std::string vectorEstimatorFile(std::optional<std::string_view> precisionSuffix = std::nullopt,
                                std::optional<int> bucket = std::nullopt);
// "dyn-<suffix>" selects one dynamic estimator, "ane-<suffix>" the three bucketed ones,
// anything else the default estimator.
NameSet requiredFiles(std::optional<std::string_view> veVariant);
}  // namespace Supertonic3

namespace Chatterbox {
// Prefill and decode share the "M1024" tag in their names, and the ChatterboxNano pair shares
// "M1536". Treat the two files of a pair as belonging together when replacing either.
inline constexpr std::string_view prefillFile = "T3-Prefill-T256-M1024-fp16.mlmodelc";
inline constexpr std::string_view decodeFile = "T3-Decode-M1024-fp16-stateful.mlmodelc";
inline constexpr std::string_view flowFile = "Flow-N500-fp16.mlmodelc";
inline constexpr std::string_view vocoderFile = "HiFT-T1000-fp16.mlmodelc";
inline constexpr std::string_view tablesFile = "tables/tables.safetensors";
inline constexpr std::string_view defaultVoiceFile = "tables/voice-default.safetensors";
inline constexpr std::string_view tokenizerFile = "tokenizer/grapheme_mtl_merged_expanded_v1.json";
// Gathers the files that are not model bundles, so a loop can handle them apart from the models. A
// new auxiliary file needs an entry here and a larger array size.
inline constexpr std::array<std::string_view, 3> auxFiles{tablesFile, defaultVoiceFile, tokenizerFile};
const NameSet& requiredModels();
}  // namespace Chatterbox

namespace ChatterboxNano {
inline constexpr std::string_view prefillFile = "T3Nano-Prefill-T512-M1536-fp16.mlmodelc";
inline constexpr std::string_view decodeFile = "T3Nano-Decode-M1536-fp16-stateful.mlmodelc";
inline constexpr std::string_view flowFile = "FlowMean-N500-fp16.mlmodelc";
// This name, like the tables and default voice paths below, is identical to the one in Chatterbox.
// The two repositories must keep separate folders, or one would overwrite the other.
inline constexpr std::string_view vocoderFile = "HiFT-T1000-fp16.mlmodelc";
// The extended pair doubles both numbers in the names, N500 to N1000 and T1000 to T2000. Switch
// flow and vocoder together, never just one of them.
inline constexpr std::string_view flowFileExtended = "FlowMean-N1000-fp16.mlmodelc";
inline constexpr std::string_view vocoderFileExtended = "HiFT-T2000-fp16.mlmodelc";
inline constexpr std::string_view tablesFile = "tables/tables.safetensors";
inline constexpr std::string_view defaultVoiceFile = "tables/voice-default.safetensors";
inline constexpr std::string_view vocabFile = "tokenizer/vocab.json";
inline constexpr std::string_view mergesFile = "tokenizer/merges.txt";
inline constexpr std::string_view addedTokensFile = "tokenizer/added_tokens.json";
// The tokenizer is split into three files here, so this list has five entries against three in
// Chatterbox.
inline constexpr std::array<std::string_view, 5> auxFiles{tablesFile, defaultVoiceFile, vocabFile, mergesFile,
                                                          addedTokensFile};
const NameSet& requiredModels();
// The capacity must be given explicitly. Use the same value when checking files and when loading,
// since it decides which flow and vocoder files are expected.
NameSet requiredModels(ChatterboxNanoOutputCapacity capacity);
}  // namespace ChatterboxNano

namespace NeuTts {
inline constexpr std::string_view prefillFile = "LM-Prefill-T768-M2048-fp16.mlmodelc";
inline constexpr std::string_view decodeFile = "LM-Decode-M2048-fp16-stateful.mlmodelc";
inline constexpr std::string_view codecFile = "NeuCodec-Decoder-fp16.mlmodelc";
inline constexpr std::string_view tokenizerFile = "tokenizer.json";
const NameSet& requiredModels();
}  // namespace NeuTts

namespace LuxTts {
// The variant names double as folder names: "gpu" leads to "gpu/TextEncoder.mlmodelc" and
// "gpu/FmDecoder.mlmodelc". Renaming one therefore changes paths as well as the accepted setting.
inline constexpr std::string_view gpuVariant = "gpu";
inline constexpr std::string_view aneVariant = "ane";
inline constexpr std::string_view tokensFile = "tokens.txt";
inline constexpr std::string_view configFile = "config.json";
// The vocoders lie outside the variant folders, so their paths stay the same whichever variant is
// chosen. The text encoder and FmDecoder depend on the variant, which an explicit argument settles
// before the environment override is considered. As the override is read at every call, resolve it
// once and pass the result on, so that checking and loading agree.
inline constexpr std::string_view vocoder282File = "vocoder/Vocoder282.mlmodelc";
inline constexpr std::string_view vocoder555File = "vocoder/Vocoder555.mlmodelc";
// "gpu" or "ane" from VOCALITH_LUXTTS_VARIANT (trimmed, any case), read at every call.
std::optional<std::string> variantOverride();
// variantOverride(), else "gpu".
std::string defaultVariant();
// variant + "/TextEncoder.mlmodelc"; throws ModelNamesError unless the variant is a plain name.
std::string textEncoderFile(std::string_view variant);
// variant + "/FmDecoder.mlmodelc"; throws ModelNamesError unless the variant is a plain name.
std::string fmDecoderFile(std::string_view variant);
// For the given variant (any plain name), else the override, else "gpu".
NameSet requiredFiles(std::optional<std::string_view> variant);
}  // namespace LuxTts

namespace Verdane {
inline constexpr std::string_view encoderFile = "encoder.mlmodelc";
// The values ascend in steps of 128 from 256 to 1024 and then jump to 2048. Keep them sorted so a
// scan from the front finds the smallest bucket that fits: 700 frames lead to 768, and 1025 to
// 2048. Longer inputs fit no bucket.
inline constexpr std::array<int, 8> frameBuckets{256, 384, 512, 640, 768, 896, 1024, 2048};
// Pass a value from frameBuckets, not a raw frame count, because the listed sizes are the ones
// this family provides.
std::string synthesizerFile(int frames);
const NameSet& requiredModels();
}  // namespace Verdane

namespace Tavomel {
// These constants include their extensions and have no bare stems, so they can be joined to the
// repository folder directly.
inline constexpr std::string_view textFile = "TavomelText.mlmodelc";
inline constexpr std::string_view acousticFile = "TavomelAcoustic.mlmodelc";
inline constexpr std::string_view vocabFile = "vocab.json";
const NameSet& requiredModels();
}  // namespace Tavomel

}  // namespace ModelNames

// Explicit specialisations must be declared before a use that would instantiate the general
// template, so they belong in this header even though they are defined elsewhere. They also have
// to sit in the namespace of that template, which is why they come after ModelNames is closed.
template <>
std::optional<ModelNames::Sortformer::ModelPrecision> fromRawValue<ModelNames::Sortformer::ModelPrecision>(
    std::string_view rawValue);
// The span does not own its elements, so the list behind it must have static lifetime.
template <>
std::span<const ModelNames::Sortformer::ModelPrecision> allCases<ModelNames::Sortformer::ModelPrecision>();
// C++ does not list enumerators by itself, so a new variant stays invisible to code looping over
// allCases until it is added to the list behind this function.
template <>
std::span<const ModelNames::Sortformer::Variant> allCases<ModelNames::Sortformer::Variant>();
// A separate specialisation from the one above: Sortformer and LSEEND each declare a type called
// Variant, so the qualified name decides which list is meant.
template <>
std::span<const ModelNames::LSEEND::Variant> allCases<ModelNames::LSEEND::Variant>();
// Takes the integer form, not text: 3 stands for step300ms, while 0 or 6 matches no enumerator.
// Check the optional before using it.
template <>
std::optional<ModelNames::LSEEND::StepSize> fromRawValue<ModelNames::LSEEND::StepSize>(int rawValue);
template <>
std::span<const ModelNames::LSEEND::StepSize> allCases<ModelNames::LSEEND::StepSize>();

}  // namespace vocalith
