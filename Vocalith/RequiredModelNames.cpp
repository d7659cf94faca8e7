// The file set each repository must hold, for the download and the model loader.
#include "Vocalith/ModelNames.hpp"
#include "Vocalith/ModelNamesSupport.hpp"

namespace vocalith::ModelNames {
namespace {

// A variant that names the required bundle itself becomes a path inside the repository folder.
NameSet onlyThePath(std::string_view variant, std::string_view extension = {}) {
    // The check sees the caller's text before the extension is added. The resulting set holds
    // exactly one name.
    return NameSet{std::string(requireVariantPath(variant)) + std::string(extension)};
}

// Reads the variant as a raw value of E, whose type follows from the fallback. Text that matches
// no raw value is not reported as an error: for Canary, "fp16" selects fp16, but "FP16" gives the
// int4 fallback.
template <class E>
E parsedOr(std::optional<std::string_view> variant, E fallback) {
    return fromRawValue<E>(variant.value_or("")).value_or(fallback);
}

}  // namespace

// Picks the file set by repository; what the variant means depends on the case, and many cases
// ignore it. Comparing an absent variant with a literal yields false, so such branches fall
// through to their default set. The switch has no default label, which lets compilers warn when a
// new Repo case has no branch.
NameSet getRequiredModelNames(Repo repo, std::optional<std::string_view> variant) {
    switch (repo) {
        case Repo::cuaS1Forms: return CuaS1Forms::requiredModels();
        case Repo::vad: return VAD::requiredModels();
        case Repo::localVqe: return LocalVQE::requiredModels(variant);
        case Repo::parakeetV3: return ASR::requiredModelsV3(parsedOr(variant, ParakeetEncoderPrecision::int8));
        case Repo::parakeetRedux:
        case Repo::parakeetUltra:
        case Repo::plimet2:
        case Repo::plimet25:
        case Repo::vorn3:
        case Repo::vorn3Clean:
            // These checkpoints ship only the int8 encoder with the v3 joint.
            return ASR::requiredModelsV3(ParakeetEncoderPrecision::int8);
        case Repo::parakeetV2: return ASR::requiredModels();
        case Repo::parakeetCtc110m:
        case Repo::parakeetCtc06b: return CTC::requiredModels();
        case Repo::senseVoiceSmall: return SenseVoice::requiredModels(variant);
        case Repo::nemotron35TranscribeLite: return NemotronTranscribeLite::requiredModels();
        case Repo::lfm3Audio: return LFM3Audio::requiredModels(variant);
        case Repo::lfm3AudioCoreAI:
            // Narrows the set to the files of the one language-model bundle; any other variant
            // text gets the full set.
            if (variant == "recognition") return LFM3Audio::coreAIBundleFiles(LFM3Audio::coreAILanguageModel);
            return LFM3Audio::coreAIRequiredModels();
        case Repo::campPlus: return CampPlus::requiredModels();
        case Repo::fsmnVad: return FsmnVad::requiredModels();
        case Repo::paraformerLargeZh: return ParaformerZh::requiredModels();
        case Repo::parakeetJa: return TDTJa::requiredModels();
        case Repo::parakeetEou160:
        case Repo::parakeetEou320:
        case Repo::parakeetEou1280: return ParakeetEOU::requiredModels();
        case Repo::nemotronStreaming2240:
        case Repo::nemotronStreaming1120:
        case Repo::nemotronStreaming560: return NemotronStreaming::requiredModels();
        case Repo::parakeetUnified: return ParakeetUnified::requiredModels(variant);
        case Repo::nemotronUnified: return NemotronUnified::requiredModels(variant);
        case Repo::nemotronMultilingual:
            // The same seven names are returned whatever the variant says.
            return detail::names({"preprocessor.mlmodelc", "encoder.mlmodelc", "decoder.mlmodelc", "joint.mlmodelc",
                                  "decoder_joint.mlmodelc", "decoder_joint_noencproj.mlmodelc",
                                  "joint_noencproj_batched.mlmodelc"});
        case Repo::diarizer:
            // Only the exact text "offline" switches sets; other text is treated like no variant.
            if (variant == "offline") return OfflineDiarizer::requiredModels();
            return Diarizer::requiredModels();
        // This case takes its set from G2P, whereas the three ANE cases below use KokoroAne.
        case Repo::kokoro: return G2P::requiredModels();
        case Repo::kokoroAne: return KokoroAne::requiredModels();
        case Repo::kokoroAneZh: return KokoroAne::requiredModelsZh();
        case Repo::kokoroAneJa: return KokoroAne::requiredModelsJa();
        case Repo::sortformer:
            // A given variant replaces the default set instead of adding to it. Even an empty text
            // counts as given here, because the test is for presence only.
            if (variant) return onlyThePath(*variant);
            return Sortformer::requiredModels();
        case Repo::nemotron3Diarization:
            if (variant) return onlyThePath(*variant);
            return Nemotron3::requiredAssets();
        case Repo::lseendAmi:
        case Repo::lseendCallHome:
        case Repo::lseendDihard2:
        case Repo::lseendDihard3:
            // Here the variant is a bundle name without its extension: "x" becomes "x.mlmodelc".
            // Passing the extension as well would double it.
            if (variant) return onlyThePath(*variant, ".mlmodelc");
            return LSEEND::requiredModels();
        case Repo::pocketTts: return PocketTTS::requiredModels();
        case Repo::multilingualG2p: return MultilingualG2P::requiredModels();
        case Repo::parakeetTdtCtc110m: return ASR::requiredModelsFused();
        case Repo::cohereTranscribeCoreml:
            // Both version tags are matched exactly; no variant, or an unknown one, selects the
            // default set.
            if (variant == "v2") return CohereTranscribe::requiredModelsV2();
            if (variant == "v1") return CohereTranscribe::requiredModelsLegacy();
            return CohereTranscribe::requiredModels();
        case Repo::canary1bV2: return Canary::requiredModels(parsedOr(variant, CanaryPrecision::int4));
        case Repo::styletts2:
            // The bucket size is not parsed from the text. Just these three sizes are recognised,
            // so "t512" ends up with the default set, as does no variant.
            if (variant == "all") return StyleTTS2::allModels();
            if (variant == "t64") return StyleTTS2::bucketModels(64);
            if (variant == "t128") return StyleTTS2::bucketModels(128);
            if (variant == "t256") return StyleTTS2::bucketModels(256);
            return StyleTTS2::requiredModels();
        case Repo::supertonic3: return Supertonic3::requiredFiles(variant);
        case Repo::neuTts: return NeuTts::requiredModels();
        case Repo::luxtts: return LuxTts::requiredFiles(variant);
        case Repo::verdaneMicro:
        case Repo::verdaneNano: return Verdane::requiredModels();
        case Repo::tavomelInt8:
        case Repo::tavomelFp32:
        case Repo::tavomelV12Int8:
        case Repo::tavomelV12Fp32: return Tavomel::requiredModels();
        case Repo::chatterbox: return Chatterbox::requiredModels();
        case Repo::chatterboxNano:
            return ChatterboxNano::requiredModels(parsedOr(variant, ChatterboxNanoOutputCapacity::standard));
    }
    // Every declared case returns above, so this is reached only by a value outside the
    // enumeration, which gets an empty set.
    return {};
}

}  // namespace vocalith::ModelNames
