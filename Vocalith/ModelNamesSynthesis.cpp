// File names of the speech-synthesis repositories.
#include "Vocalith/ModelNames.hpp"
#include "Vocalith/ModelNamesSupport.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace vocalith::ModelNames {

using detail::join;
using detail::names;
using detail::unite;

// Built on the first call and kept for the life of the process, so callers may hold the reference.
// The other sets returned by reference here work the same way.
const NameSet& KokoroAne::requiredCoreMLModels() {
    static const NameSet set = names({albert, postAlbert, alignment, prosody, noise, vocoder, tail});
    return set;
}

const NameSet& KokoroAne::requiredModels() {
    static const NameSet set = unite(requiredCoreMLModels(), names({vocab, defaultVoiceFile}));
    return set;
}

// Differs from requiredModels() in the default voice file and in the extra g2pwModelZh. The Core
// ML models and the vocabulary are the same.
const NameSet& KokoroAne::requiredModelsZh() {
    static const NameSet set = unite(requiredCoreMLModels(), names({vocab, defaultVoiceFileZh, g2pwModelZh}));
    return set;
}

const NameSet& KokoroAne::requiredModelsJa() {
    static const NameSet set = unite(requiredCoreMLModels(), names({vocab, defaultVoiceFileJa}));
    return set;
}

const NameSet& G2P::requiredModels() {
    static const NameSet set = names({encoderFile, decoderFile, vocabularyFile});
    return set;
}

const NameSet& MultilingualG2P::requiredModels() {
    static const NameSet set = names({encoderFile, decoderFile});
    return set;
}

// The form without arguments means fp16 on the gpu placement, cached because it takes no choice
// from the caller.
const NameSet& PocketTTS::requiredModels() {
    static const NameSet set = requiredModels(PocketTtsPrecision::fp16, PocketTtsModelPlacement::gpu);
    return set;
}

// Only the gpu placement looks at the precision, through flowlmStepFile. The other two placements
// have fixed file lists, so their result is the same for every precision.
NameSet PocketTTS::requiredModels(PocketTtsPrecision precision, PocketTtsModelPlacement placement) {
    switch (placement) {
        case PocketTtsModelPlacement::gpu:
            return names(
                {condPrefillFile, flowlmStepFile(precision), flowDecoderFusedFile, mimiDecoderFile, constantsBinDir});
        case PocketTtsModelPlacement::ane:
            return names(
                {condPrefillAneFile, flowlmStepAneFile, flowDecoderFusedFile, mimiDecoderFile, constantsBinDir});
        // pocketStateFile takes the place of the prefill, step and flow decoder files that the
        // other placements list.
        case PocketTtsModelPlacement::aneState: return names({pocketStateFile, mimiDecoderFile, constantsBinDir});
    }
    // Reached only by a value outside the enumerators. It can't recurse without end, because the
    // cached set is built with the gpu placement, which returns above.
    return requiredModels();
}

const NameSet& StyleTTS2::requiredModels() {
    static const NameSet set =
        names({textEncoderFile, bertFile, refEncoderFile, fusedDiffusionSamplerFile, durationPredictorFile,
               fusedF0nHarSourceFile, decoderPreFile, decoderUpsampleFile});
    return set;
}

// A superset of requiredModels(): it adds the fixed-length T64, T128 and T256 forms of the BERT
// and diffusion sampler models.
const NameSet& StyleTTS2::allModels() {
    static const NameSet set =
        unite(requiredModels(), names({bertT64File, bertT128File, bertT256File, fusedDiffusionSamplerT64File,
                                       fusedDiffusionSamplerT128File, fusedDiffusionSamplerT256File}));
    return set;
}

// Matches the length exactly and doesn't round up: 128 gives two files, 100 gives an empty set. A
// caller must take an empty set as "no such bucket", not as "nothing to fetch".
NameSet StyleTTS2::bucketModels(int forT) {
    switch (forT) {
        case 64: return names({bertT64File, fusedDiffusionSamplerT64File});
        case 128: return names({bertT128File, fusedDiffusionSamplerT128File});
        case 256: return names({bertT256File, fusedDiffusionSamplerT256File});
        default: return {};
    }
}

// Spells out the vector estimator's file name, while requiredFiles(veVariant) builds its name from
// vectorEstimator. A rename has to touch both places.
const NameSet& Supertonic3::requiredModels() {
    static const NameSet set =
        names({textEncoderFile, durationPredictorFile, "VectorEstimator_v2.mlmodelc", vocoderFile});
    return set;
}

// Leaves out the vector estimator, the one model whose file depends on the chosen variant.
const NameSet& Supertonic3::sharedModelFiles() {
    static const NameSet set = names({textEncoderFile, durationPredictorFile, vocoderFile});
    return set;
}

const NameSet& Supertonic3::companionFiles() {
    static const NameSet set = names({configFile, unicodeIndexerFile});
    return set;
}

const NameSet& Supertonic3::requiredFiles() {
    static const NameSet set = unite(requiredModels(), companionFiles());
    return set;
}

// The bucket comes before the precision: bucket 128 with suffix "fp16" appends "_L128_fp16" to the
// base name. With neither, the base name stands alone. A suffix that isn't a plain name throws.
std::string Supertonic3::vectorEstimatorName(std::optional<std::string_view> precisionSuffix,
                                             std::optional<int> bucket) {
    std::string name(vectorEstimator);
    if (bucket) name += "_L" + std::to_string(*bucket);
    if (precisionSuffix) name += join({"_", requireVariantName(*precisionSuffix)});
    return name;
}

// The plain estimator is named without a folder. A name with a suffix, a bucket or both goes under
// variantsSubdir.
std::string Supertonic3::vectorEstimatorFile(std::optional<std::string_view> precisionSuffix,
                                             std::optional<int> bucket) {
    const std::string file = vectorEstimatorName(precisionSuffix, bucket) + ".mlmodelc";
    if (!precisionSuffix && !bucket) return file;
    return join({variantsSubdir, "/", file});
}

// "dyn-fp16" adds one estimator file with suffix "fp16" and no bucket; "ane-fp16" adds one file
// for each entry of aneBuckets. No variant, or text with neither prefix, selects the plain
// estimator without an error.
NameSet Supertonic3::requiredFiles(std::optional<std::string_view> veVariant) {
    const bool selectsVariants = veVariant && (veVariant->starts_with("dyn-") || veVariant->starts_with("ane-"));
    // Both prefixes are four characters long, hence substr(4). Checking here makes the exception
    // carry the whole text, such as "dyn-a/b"; the check in vectorEstimatorName would report only
    // "a/b". A bare "dyn-" leaves an empty suffix and throws as well.
    if (selectsVariants && !isVariantName(veVariant->substr(4))) {
        throw ModelNamesError::invalidVariant(std::string(*veVariant));
    }
    NameSet set = unite(sharedModelFiles(), companionFiles());
    if (veVariant && veVariant->starts_with("dyn-")) {
        set.insert(vectorEstimatorFile(veVariant->substr(4), std::nullopt));
    } else if (veVariant && veVariant->starts_with("ane-")) {
        for (int bucket : aneBuckets) set.insert(vectorEstimatorFile(veVariant->substr(4), bucket));
    } else {
        set.insert(vectorEstimatorFile());
    }
    return set;
}

const NameSet& Chatterbox::requiredModels() {
    static const NameSet set = names({prefillFile, decodeFile, flowFile, vocoderFile});
    return set;
}

const NameSet& ChatterboxNano::requiredModels() {
    static const NameSet set = names({prefillFile, decodeFile, flowFile, vocoderFile});
    return set;
}

// The extended capacity swaps only the flow and vocoder files; prefill and decode are the same for
// both capacities.
NameSet ChatterboxNano::requiredModels(ChatterboxNanoOutputCapacity capacity) {
    if (capacity == ChatterboxNanoOutputCapacity::extended) {
        return names({prefillFile, decodeFile, flowFileExtended, vocoderFileExtended});
    }
    return requiredModels();
}

const NameSet& NeuTts::requiredModels() {
    static const NameSet set = names({prefillFile, decodeFile, codecFile});
    return set;
}

// Reads the environment at each call, trims white space at both ends and ignores case. An unknown
// value gives nullopt, just as an unset variable does, so a misspelling falls back to the default
// without notice.
std::optional<std::string> LuxTts::variantOverride() {
    const char* value = std::getenv("VOCALITH_LUXTTS_VARIANT");
    if (value == nullptr) return std::nullopt;
    std::string_view text(value);
    // The cast matters: std::isspace has undefined behaviour for a negative char, which a
    // non-ASCII byte can be.
    const auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    std::string lowered(text);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lowered == gpuVariant || lowered == aneVariant) return lowered;
    return std::nullopt;
}

std::string LuxTts::defaultVariant() { return variantOverride().value_or(std::string(gpuVariant)); }

// The variant is the folder: "gpu" gives "gpu/TextEncoder.mlmodelc". Text with a "/" throws before
// a path is built.
std::string LuxTts::textEncoderFile(std::string_view variant) {
    return join({requireVariantName(variant), "/TextEncoder.mlmodelc"});
}

std::string LuxTts::fmDecoderFile(std::string_view variant) {
    return join({requireVariantName(variant), "/FmDecoder.mlmodelc"});
}

// An explicit variant bypasses the environment. It needs only to be a plain name, which
// textEncoderFile and fmDecoderFile check; it isn't compared with the known variants. Both
// vocoders are listed whatever the variant.
NameSet LuxTts::requiredFiles(std::optional<std::string_view> variant) {
    const std::string chosen = variant ? std::string(*variant) : defaultVariant();
    return NameSet{textEncoderFile(chosen),     fmDecoderFile(chosen),   std::string(vocoder282File),
                   std::string(vocoder555File), std::string(tokensFile), std::string(configFile)};
}

std::string Verdane::synthesizerFile(int frames) { return "synthesizer_f" + std::to_string(frames) + ".mlmodelc"; }

// The lambda puts the loop inside the one-time initialisation. The set follows frameBuckets, so a
// new frame count there adds its synthesizer file; a count of 200 would add
// "synthesizer_f200.mlmodelc".
const NameSet& Verdane::requiredModels() {
    static const NameSet set = [] {
        NameSet models{std::string(encoderFile)};
        for (int frames : frameBuckets) models.insert(synthesizerFile(frames));
        return models;
    }();
    return set;
}

const NameSet& Tavomel::requiredModels() {
    static const NameSet set = names({textFile, acousticFile, vocabFile});
    return set;
}

}  // namespace vocalith::ModelNames
