/*
 * Checks which file names ModelNames::getRequiredModelNames returns for a repository and an
 * optional variant, and which variants it refuses. Expected sets come first: shared constants, a
 * set union to join them, and two helpers for families whose names follow a pattern.
 * requiredCases() turns these into rows, and the first test compares each row with the real answer
 * and counts the repositories met. The remaining tests cover the environment variable behind
 * luxtts, the variants that must throw, and the repositories that accept a path-like variant. That
 * variable belongs to the whole process, so the table test clears it before its first row.
 */
#include "Vocalith/ModelNames.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

namespace vocalith {
namespace {

using Names = std::set<std::string>;

// One expectation: calling with this repository and variant has to give exactly this set of names,
// nothing more and nothing less.
struct RequiredCase {
    Repo repo;
    // nullopt is passed on as "no variant". An empty string is a different input, which the
    // refusal test expects to throw for sortformer and luxtts.
    std::optional<std::string> variant;
    // Being a std::set, it ignores the order in which a row lists its files, and a name listed
    // twice counts once.
    Names expected;
};

// Also expected for the redux, ultra, plimet and vorn repositories, even where a row passes "int4"
// or "int8-v2". Those variants change the encoder name for parakeetV3 but not there.
const Names kParakeetV3Int8{"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc",
                            "JointDecisionv3.mlmodelc"};
// Returned when no variant is given and also for "v1.2", which names a version without a window
// length. A full variant such as "v1.2-256ms" narrows the answer to one file.
const Names kLocalVqeAll{"localvqe-v1.3-4.8M-16ms.mlmodelc", "localvqe-v1.3-4.8M-256ms.mlmodelc",
                         "localvqe-v1.2-1.3M-16ms.mlmodelc", "localvqe-v1.2-1.3M-256ms.mlmodelc"};
// Part of each lfm3Audio row, whatever the variant. "coreai-recognition" comes down to these four
// files alone.
const Names kLfmShared{"coreml/AudioEncoder-fp16.mlmodelc", "assets/config.json", "assets/tokenizer.json",
                       "assets/embed_tokens.f16.bin"};
// Dropped by the two "coreai" variants of lfm3Audio; the coreai language files are listed under
// the separate lfm3AudioCoreAI repository.
const Names kLfmLanguage{"coreml/LFM3-A-C4160-int8b32.mlmodelc", "coreml/LFM3-B-C4160-int8b32.mlmodelc",
                         "coreml/LFM3-Head-int8b32.mlmodelc"};
// Left out by both recognition variants, but kept by "coreai".
const Names kLfmCodec{"coreml/CodecDecoder-fp16.mlmodelc", "assets/codebook_embedding.f16.bin",
                      "assets/codec_head.f32.bin"};
// Expected only with the full lfm3Audio set, that is without a variant or with an unrecognised one
// such as "Recognition".
const Names kLfmDepth{"coreml/DepthDecoder-fp16.mlmodelc", "assets/depth_tables.f16.bin"};
// An .aimodel is listed file by file, unlike an .mlmodelc, which is required under its single
// name. Losing one of the three entries here would let an incomplete model pass as complete.
const Names kLfmCoreAILanguage{"coreai/LFM3-Audio-u8b32-f16L20-23.aimodel/main.mlirb",
                               "coreai/LFM3-Audio-u8b32-f16L20-23.aimodel/main.hash",
                               "coreai/LFM3-Audio-u8b32-f16L20-23.aimodel/metadata.json"};
// Joined to the language files unless the lfm3AudioCoreAI variant is "recognition".
const Names kLfmCoreAIDepth{"coreai/DepthDecoder-fp16-gpu.aimodel/main.mlirb",
                            "coreai/DepthDecoder-fp16-gpu.aimodel/main.hash",
                            "coreai/DepthDecoder-fp16-gpu.aimodel/metadata.json"};
const Names kEou{"streaming_encoder.mlmodelc", "decoder.mlmodelc", "joint_decision.mlmodelc", "vocab.json"};
// The encoder sits in its own subfolder while the others lie at the root. Passing "offline" to a
// streaming repository leaves the set unchanged.
const Names kNemotronStreaming{"preprocessor.mlmodelc", "encoder/encoder_int8.mlmodelc", "decoder.mlmodelc",
                               "joint.mlmodelc",        "decoder_joint.mlmodelc",        "tokenizer.json",
                               "metadata.json"};
// Holds no encoder on purpose: "offline" adds the int8 one and "offline-fp16" the plain one, while
// no variant, "streaming-fp16" or the miscapitalised "Offline-fp16" add none.
const Names kParakeetUnifiedBase{"parakeet_unified_decoder.mlmodelc",
                                 "parakeet_unified_joint_decision_single_step.mlmodelc", "vocab.json", "metadata.json"};
// Same scheme as the parakeet set above: the encoder comes from the variant, and the rows accept
// "offline_fp16" with an underscore as well as "offline-int8" with a hyphen.
const Names kNemotronUnifiedBase{"nemotron_unified_decoder.mlmodelc",
                                 "nemotron_unified_joint_decision_single_step.mlmodelc", "vocab.json", "metadata.json"};
// Common to the three kokoroAne repositories, which each add vocab.json and one voice file; the Zh
// one also adds a g2pw model. The plain kokoro repository uses none of these.
const Names kKokoroStages{"KokoroAlbert.mlmodelc",     "KokoroPostAlbert.mlmodelc", "KokoroAlignment.mlmodelc",
                          "KokoroProsody_v2.mlmodelc", "KokoroNoise_v2.mlmodelc",   "KokoroVocoder.mlmodelc",
                          "KokoroTail_v2.mlmodelc"};
// The answer when no variant is given. A variant does not filter this list but replaces it: the
// name passed in comes back as the only entry.
const Names kSortformerFp16{"v3/fp16/Sortformer_v2.mlmodelc",           "v3/fp16/Sortformer_v2.1.mlmodelc",
                            "v3/fp16/SortformerNvidiaLow_v2.mlmodelc",  "v3/fp16/SortformerNvidiaLow_v2.1.mlmodelc",
                            "v3/fp16/SortformerNvidiaHigh_v2.mlmodelc", "v3/fp16/SortformerNvidiaHigh_v2.1.mlmodelc",
                            "v3/fp16/SortformerEfficient_v2.1.mlmodelc"};
// Returned for no variant and for "t100". "all" adds six length-specific files to it, whereas
// "t64", "t128" and "t256" return just their own two files without this base.
const Names kStyleRequired{"text_encoder_fp16.mlmodelc",       "bert_fp16.mlmodelc",
                           "ref_encoder_fp16.mlmodelc",        "fused_diffusion_sampler_fp16.mlmodelc",
                           "duration_predictor_fp16.mlmodelc", "fused_f0n_har_source.mlmodelc",
                           "decoder_pre_fp16.mlmodelc",        "decoder_upsample_fp16.mlmodelc"};
// The vector estimator is missing because its file depends on the variant: one file for "dyn" and
// "dyn-int8", three for "ane-fp16" (L128, L256 and L512).
const Names kSupertonicBase{"TextEncoder_v2.mlmodelc", "DurationPredictor_v2.mlmodelc", "Vocoder.mlmodelc", "tts.json",
                            "unicode_indexer.json"};

// Set union. The left operand is taken by value, so the shared constants stay unchanged, and
// insert skips names already present. kLfmShared (4 names) + kLfmCodec (3 names) gives 7.
Names operator+(Names a, const Names& b) {
    a.insert(b.begin(), b.end());
    return a;
}

// Builds the full grid of 4 variants by 5 steps, 20 names. Each of the four lseend repositories
// expects the whole grid, not just the files of its own variant.
Names lseendAll() {
    Names all;
    // The loop variables are std::string and not const char*, since the concatenation below needs
    // a string operand on its left.
    for (std::string variant : {"ami", "ch", "dih2", "dih3"}) {
        for (std::string step : {"100ms", "200ms", "300ms", "400ms", "500ms"}) {
            // The step appears both as folder and as suffix: "dih3" with "100ms" gives
            // "100ms/ls_eend_dih3_100ms.mlmodelc".
            all.insert(step + "/ls_eend_" + variant + "_" + step + ".mlmodelc");
        }
    }
    return all;
}

// Only the first two paths depend on the variant; the vocoders, tokens and config are shared.
// luxFiles("ane") starts with "ane/TextEncoder.mlmodelc".
Names luxFiles(const std::string& variant) {
    return {variant + "/TextEncoder.mlmodelc",
            variant + "/FmDecoder.mlmodelc",
            "vocoder/Vocoder282.mlmodelc",
            "vocoder/Vocoder555.mlmodelc",
            "tokens.txt",
            "config.json"};
}

// Rows for known variants sit beside rows for unknown or wrongly capitalised ones, which fix the
// fallback. Matching is case-sensitive: "int4" changes the parakeetV3 encoder, while "INT4" gives
// the default set.
std::vector<RequiredCase> requiredCases() {
    const auto none = std::nullopt;
    // The canary default, expected without a variant and for "FP16". The lower-case "fp16" selects
    // the unsuffixed encoder and decoder instead.
    const Names canaryInt4{"Preprocessor.mlmodelc", "Projection.mlmodelc", "EncoderInt4.mlmodelc",
                           "DecoderInt4.mlmodelc", "vocab.json"};
    // "extended" keeps both T3Nano names but moves from FlowMean N500 to N1000 and from HiFT T1000
    // to T2000. "Extended" is not recognised and stays with this set.
    const Names nanoStandard{"T3Nano-Prefill-T512-M1536-fp16.mlmodelc", "T3Nano-Decode-M1536-fp16-stateful.mlmodelc",
                             "FlowMean-N500-fp16.mlmodelc", "HiFT-T1000-fp16.mlmodelc"};
    // Both the default and "v3". The older variants differ in the decoder name alone, and the one
    // for "v1" carries no version suffix.
    const Names cohereV3{"cohere_encoder.mlmodelc", "cohere_decoder_cache_external_v3.mlmodelc", "vocab.json"};
    // The unsuffixed model is what "fp16" means here, so naming it gives the same files as no
    // variant.
    const Names senseDefault{"SenseVoicePreprocessor.mlmodelc", "SenseVoiceSmall.mlmodelc"};
    // Used unless the variant is exactly "offline", which yields an entirely different set of five
    // files.
    const Names chunked{"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"};
    const Names g2p{"G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc", "g2p_vocab.json"};
    // One encoder and eight synthesizers, whose sizes rise from 256 to 1024 in steps of 128 and
    // then jump to 2048.
    const Names verdane{"encoder.mlmodelc",          "synthesizer_f256.mlmodelc",  "synthesizer_f384.mlmodelc",
                        "synthesizer_f512.mlmodelc", "synthesizer_f640.mlmodelc",  "synthesizer_f768.mlmodelc",
                        "synthesizer_f896.mlmodelc", "synthesizer_f1024.mlmodelc", "synthesizer_f2048.mlmodelc"};
    // Shared by all four tavomel repositories: the Int8 and Fp32 ones expect identical file names.
    const Names tavomel{"TavomelText.mlmodelc", "TavomelAcoustic.mlmodelc", "vocab.json"};
    // For sortformer, nemotron3Diarization and lseend the variant is itself a path.
    // "no-such-bundle" comes back as given, so existence is not checked, and the lseend row shows
    // ".mlmodelc" being appended to its variant.
    return {
        {Repo::cuaS1Forms, "anything", {"cua_s1_forms_fp16_options32.mlmodelc"}},
        {Repo::vad, none, {"silero-vad-unified-256ms-v6.2.1.mlmodelc"}},
        {Repo::localVqe, none, kLocalVqeAll},
        {Repo::localVqe, "v1.2-256ms", {"localvqe-v1.2-1.3M-256ms.mlmodelc"}},
        {Repo::localVqe, "v1.3-16ms", {"localvqe-v1.3-4.8M-16ms.mlmodelc"}},
        {Repo::localVqe, "v1.2", kLocalVqeAll},
        {Repo::parakeetV3, none, kParakeetV3Int8},
        {Repo::parakeetV3, "INT4", kParakeetV3Int8},
        {Repo::parakeetV3,
         "int4",
         {"Preprocessor.mlmodelc", "EncoderInt4.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"}},
        {Repo::parakeetV3,
         "int8-v2",
         {"Preprocessor.mlmodelc", "Encoder_v2.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"}},
        {Repo::parakeetRedux, none, kParakeetV3Int8},
        {Repo::parakeetUltra, "int4", kParakeetV3Int8},
        {Repo::plimet2, none, kParakeetV3Int8},
        {Repo::plimet25, "int8-v2", kParakeetV3Int8},
        {Repo::vorn3, none, kParakeetV3Int8},
        {Repo::vorn3Clean, none, kParakeetV3Int8},
        {Repo::parakeetV2,
         "int4",
         {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"}},
        {Repo::parakeetCtc110m, none, {"MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc"}},
        {Repo::parakeetCtc06b, none, {"MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc"}},
        {Repo::senseVoiceSmall, none, senseDefault},
        {Repo::senseVoiceSmall, "int8", {"SenseVoicePreprocessor.mlmodelc", "SenseVoiceSmall_int8.mlmodelc"}},
        {Repo::senseVoiceSmall, "fp32", {"SenseVoicePreprocessor.mlmodelc", "SenseVoiceSmall_fp32.mlmodelc"}},
        {Repo::senseVoiceSmall, "fp16", senseDefault},
        {Repo::nemotron35TranscribeLite,
         none,
         {"coreml/lite_encoder_w48.mlmodelc", "coreml/lite_ctc_head_w48.mlmodelc", "assets/vocab.json",
          "assets/mel_window.bin", "assets/mel_filterbank.bin"}},
        {Repo::lfm3Audio, none, kLfmLanguage + kLfmShared + kLfmCodec + kLfmDepth},
        {Repo::lfm3Audio, "Recognition", kLfmLanguage + kLfmShared + kLfmCodec + kLfmDepth},
        {Repo::lfm3Audio, "recognition", kLfmLanguage + kLfmShared},
        {Repo::lfm3Audio, "coreai", kLfmShared + kLfmCodec},
        {Repo::lfm3Audio, "coreai-recognition", kLfmShared},
        {Repo::lfm3AudioCoreAI, none, kLfmCoreAILanguage + kLfmCoreAIDepth},
        {Repo::lfm3AudioCoreAI, "coreai", kLfmCoreAILanguage + kLfmCoreAIDepth},
        {Repo::lfm3AudioCoreAI, "recognition", kLfmCoreAILanguage},
        {Repo::campPlus, none, {"CamPlusPreprocessor_v2.mlmodelc", "CamPlusPlus_v2.mlmodelc"}},
        {Repo::fsmnVad, none, {"FsmnVadPreprocessor.mlmodelc", "FsmnVad.mlmodelc"}},
        {Repo::paraformerLargeZh,
         none,
         {"ParaformerPreprocessor.mlmodelc", "ParaformerEncoder.mlmodelc", "ParaformerEncoder_int8.mlmodelc",
          "ParaformerCifAlphas.mlmodelc", "ParaformerDecoder.mlmodelc", "ParaformerDecoder_int8.mlmodelc"}},
        {Repo::parakeetJa,
         none,
         {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoderv2.mlmodelc", "Jointerv2.mlmodelc"}},
        {Repo::parakeetEou160, none, kEou},
        {Repo::parakeetEou320, none, kEou},
        {Repo::parakeetEou1280, none, kEou},
        {Repo::nemotronStreaming2240, none, kNemotronStreaming},
        {Repo::nemotronStreaming1120, none, kNemotronStreaming},
        {Repo::nemotronStreaming560, "offline", kNemotronStreaming},
        {Repo::parakeetUnified, none, kParakeetUnifiedBase},
        {Repo::parakeetUnified, "offline", kParakeetUnifiedBase + Names{"parakeet_unified_encoder_int8.mlmodelc"}},
        {Repo::parakeetUnified, "offline-fp16", kParakeetUnifiedBase + Names{"parakeet_unified_encoder.mlmodelc"}},
        {Repo::parakeetUnified, "streaming-fp16", kParakeetUnifiedBase},
        {Repo::parakeetUnified, "Offline-fp16", kParakeetUnifiedBase},
        {Repo::nemotronUnified, none, kNemotronUnifiedBase},
        {Repo::nemotronUnified, "offline_fp16", kNemotronUnifiedBase + Names{"nemotron_unified_encoder.mlmodelc"}},
        {Repo::nemotronUnified, "offline-int8", kNemotronUnifiedBase + Names{"nemotron_unified_encoder_int8.mlmodelc"}},
        {Repo::nemotronMultilingual,
         "anything",
         {"preprocessor.mlmodelc", "encoder.mlmodelc", "decoder.mlmodelc", "joint.mlmodelc", "decoder_joint.mlmodelc",
          "decoder_joint_noencproj.mlmodelc", "joint_noencproj_batched.mlmodelc"}},
        {Repo::diarizer, none, chunked},
        {Repo::diarizer, "Offline", chunked},
        {Repo::diarizer,
         "offline",
         {"Segmentation.mlmodelc", "FBank.mlmodelc", "Embedding.mlmodelc", "PldaRho.mlmodelc", "plda-parameters.json"}},
        {Repo::kokoro, none, g2p},
        {Repo::kokoro, "ane", g2p},
        {Repo::kokoroAne, none, kKokoroStages + Names{"vocab.json", "af_heart.bin"}},
        {Repo::kokoroAneZh, none, kKokoroStages + Names{"vocab.json", "voices/zf_001.bin", "g2pw/g2pw.mlmodelc"}},
        {Repo::kokoroAneJa, none, kKokoroStages + Names{"vocab.json", "voices/jf_alpha.bin"}},
        {Repo::sortformer, none, kSortformerFp16},
        {Repo::sortformer, "v3/palettized/Sortformer_v2.1.mlmodelc", {"v3/palettized/Sortformer_v2.1.mlmodelc"}},
        {Repo::sortformer, "no-such-bundle", {"no-such-bundle"}},
        {Repo::nemotron3Diarization, none, {"learnable_sil_emb.bin", "pre_encode_proj_t.bin"}},
        {Repo::nemotron3Diarization, "learnable_sil_emb.bin", {"learnable_sil_emb.bin"}},
        {Repo::lseendAmi, none, lseendAll()},
        {Repo::lseendCallHome, none, lseendAll()},
        {Repo::lseendDihard2, none, lseendAll()},
        {Repo::lseendDihard3, none, lseendAll()},
        {Repo::lseendAmi, "100ms/ls_eend_dih3_100ms", {"100ms/ls_eend_dih3_100ms.mlmodelc"}},
        {Repo::pocketTts,
         "int8",
         {"cond_prefill.mlmodelc", "flowlm_step.mlmodelc", "flow_decoder_fused.mlmodelc", "mimi_decoder.mlmodelc",
          "constants_bin"}},
        {Repo::multilingualG2p, none, {"MultilingualG2PEncoder.mlmodelc", "MultilingualG2PDecoder.mlmodelc"}},
        {Repo::parakeetTdtCtc110m, none, {"Preprocessor.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"}},
        {Repo::cohereTranscribeCoreml, none, cohereV3},
        {Repo::cohereTranscribeCoreml, "v3", cohereV3},
        {Repo::cohereTranscribeCoreml,
         "v2",
         {"cohere_encoder.mlmodelc", "cohere_decoder_cache_external_v2.mlmodelc", "vocab.json"}},
        {Repo::cohereTranscribeCoreml,
         "v1",
         {"cohere_encoder.mlmodelc", "cohere_decoder_cache_external.mlmodelc", "vocab.json"}},
        {Repo::canary1bV2, none, canaryInt4},
        {Repo::canary1bV2, "FP16", canaryInt4},
        {Repo::canary1bV2,
         "fp16",
         {"Preprocessor.mlmodelc", "Projection.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "vocab.json"}},
        {Repo::canary1bV2,
         "int8",
         {"Preprocessor.mlmodelc", "Projection.mlmodelc", "EncoderInt8.mlmodelc", "DecoderInt8.mlmodelc",
          "vocab.json"}},
        {Repo::styletts2, none, kStyleRequired},
        {Repo::styletts2, "t100", kStyleRequired},
        {Repo::styletts2, "all",
         kStyleRequired + Names{"bert_fp16_t64.mlmodelc", "bert_fp16_t128.mlmodelc", "bert_fp16_t256.mlmodelc",
                                "fused_diffusion_sampler_fp16_t64.mlmodelc",
                                "fused_diffusion_sampler_fp16_t128.mlmodelc",
                                "fused_diffusion_sampler_fp16_t256.mlmodelc"}},
        {Repo::styletts2, "t64", {"bert_fp16_t64.mlmodelc", "fused_diffusion_sampler_fp16_t64.mlmodelc"}},
        {Repo::styletts2, "t128", {"bert_fp16_t128.mlmodelc", "fused_diffusion_sampler_fp16_t128.mlmodelc"}},
        {Repo::styletts2, "t256", {"bert_fp16_t256.mlmodelc", "fused_diffusion_sampler_fp16_t256.mlmodelc"}},
        {Repo::supertonic3, none, kSupertonicBase + Names{"VectorEstimator_v2.mlmodelc"}},
        {Repo::supertonic3, "dyn", kSupertonicBase + Names{"VectorEstimator_v2.mlmodelc"}},
        {Repo::supertonic3, "dyn-int8",
         kSupertonicBase + Names{"VectorEstimatorVariants/VectorEstimator_v2_int8.mlmodelc"}},
        {Repo::supertonic3, "ane-fp16",
         kSupertonicBase + Names{"VectorEstimatorVariants/VectorEstimator_v2_L128_fp16.mlmodelc",
                                 "VectorEstimatorVariants/VectorEstimator_v2_L256_fp16.mlmodelc",
                                 "VectorEstimatorVariants/VectorEstimator_v2_L512_fp16.mlmodelc"}},
        {Repo::neuTts,
         none,
         {"LM-Prefill-T768-M2048-fp16.mlmodelc", "LM-Decode-M2048-fp16-stateful.mlmodelc",
          "NeuCodec-Decoder-fp16.mlmodelc"}},
        {Repo::luxtts, none, luxFiles("gpu")},
        {Repo::luxtts, "ane", luxFiles("ane")},
        {Repo::luxtts, "cpu", luxFiles("cpu")},
        {Repo::verdaneMicro, none, verdane},
        {Repo::verdaneNano, none, verdane},
        {Repo::tavomelInt8, none, tavomel},
        {Repo::tavomelFp32, none, tavomel},
        {Repo::tavomelV12Int8, none, tavomel},
        {Repo::tavomelV12Fp32, none, tavomel},
        {Repo::chatterbox,
         none,
         {"T3-Prefill-T256-M1024-fp16.mlmodelc", "T3-Decode-M1024-fp16-stateful.mlmodelc", "Flow-N500-fp16.mlmodelc",
          "HiFT-T1000-fp16.mlmodelc"}},
        {Repo::chatterboxNano, none, nanoStandard},
        {Repo::chatterboxNano, "Extended", nanoStandard},
        {Repo::chatterboxNano,
         "extended",
         {"T3Nano-Prefill-T512-M1536-fp16.mlmodelc", "T3Nano-Decode-M1536-fp16-stateful.mlmodelc",
          "FlowMean-N1000-fp16.mlmodelc", "HiFT-T2000-fp16.mlmodelc"}},
    };
}

TEST(RequiredModelNames, EveryRepositoryAndVariantRule) {
    // The luxtts row without a variant expects the gpu files. A value left in the environment, by
    // the shell or by another test, could change that answer.
    unsetenv("VOCALITH_LUXTTS_VARIANT");
    // A set, because many repositories have several rows and should count once.
    std::set<Repo> covered;
    for (const RequiredCase& c : requiredCases()) {
        SCOPED_TRACE(std::string(rawValue(c.repo)) + " variant " + c.variant.value_or("(none)"));
        // The view points into the row's own string, which lives in the vector the loop holds, so
        // it stays valid during the call. The explicit type keeps "no variant" apart from an empty
        // one.
        const auto variant = c.variant ? std::optional<std::string_view>(*c.variant) : std::nullopt;
        EXPECT_EQ(ModelNames::getRequiredModelNames(c.repo, variant), c.expected);
        covered.insert(c.repo);
    }
    // Adding a Repo value without a row makes the two sizes differ. The failure shows the counts
    // but not which repository is missing.
    EXPECT_EQ(covered.size(), allCases<Repo>().size()) << "every repository needs a row";
}

TEST(RequiredModelNames, LuxTtsWithoutVariantFollowsTheEnvironment) {
    // Has to be read as "ane", so surrounding whitespace and letter case do not matter in the
    // environment. The final 1 replaces a value that is already set.
    setenv("VOCALITH_LUXTTS_VARIANT", " ANE\n", 1);
    EXPECT_EQ(ModelNames::getRequiredModelNames(Repo::luxtts), luxFiles("ane"));
    // An explicit variant wins over the environment, which still says ane at this point.
    EXPECT_EQ(ModelNames::getRequiredModelNames(Repo::luxtts, "gpu"), luxFiles("gpu"));
    setenv("VOCALITH_LUXTTS_VARIANT", "cpu", 1);
    // "cpu" in the environment falls back to gpu, although the same word passed as an argument
    // selects the cpu folder in the table above.
    EXPECT_EQ(ModelNames::getRequiredModelNames(Repo::luxtts), luxFiles("gpu"));
}

// For these repositories the variant becomes part of a file path, so anything that could point
// elsewhere must throw instead of being returned.
TEST(RequiredModelNames, VariantsThatWouldLeaveTheModelFolderAreRefused) {
    // Covers parent and current folder parts, absolute paths, empty parts, a trailing slash,
    // backslashes and the empty string. A plain slash is fine for sortformer but refused inside a
    // supertonic3 "ane-" suffix. The NUL row gives its length, 8, because construction from a bare
    // literal would stop at "100ms".
    const std::vector<std::pair<Repo, std::string>> refused{
        {Repo::sortformer, "../../../.ssh/id_rsa"},
        {Repo::sortformer, "/etc/passwd"},
        {Repo::sortformer, "v3/../../escape.mlmodelc"},
        {Repo::sortformer, "v3//fp16.mlmodelc"},
        {Repo::sortformer, "v3/./fp16.mlmodelc"},
        {Repo::sortformer, ""},
        {Repo::sortformer, "v3\\..\\x"},
        {Repo::nemotron3Diarization, ".."},
        {Repo::nemotron3Diarization, "a/"},
        {Repo::lseendAmi, "../100ms/ls_eend_ami_100ms"},
        {Repo::lseendDihard3, std::string("100ms\0/x", 8)},
        {Repo::luxtts, "../gpu"},
        {Repo::luxtts, "gpu/../.."},
        {Repo::luxtts, ".."},
        {Repo::luxtts, ""},
        {Repo::supertonic3, "dyn-../../x"},
        {Repo::supertonic3, "ane-a/b"},
        {Repo::supertonic3, "ane-.."},
    };
    for (const auto& [repo, variant] : refused) {
        SCOPED_TRACE(std::string(rawValue(repo)) + " variant '" + variant + "'");
        // A hand-written try block instead of EXPECT_THROW, since the checks below need the
        // exception object itself.
        try {
            ModelNames::getRequiredModelNames(repo, variant);
            // Reached only when nothing was thrown. The failure is not fatal, so the remaining
            // rows still run.
            ADD_FAILURE() << "accepted";
        } catch (const ModelNamesError& error) {
            EXPECT_EQ(error.errorCase(), ModelNamesError::Case::invalidVariant);
            // The error carries the variant unescaped, byte for byte; escaping applies to the
            // message alone.
            EXPECT_EQ(error.as<ModelNamesError::InvalidVariant>()->variant, variant);
            // The variant as shown: a NUL and a backslash escaped, so that neither reads as something else.
            const std::string shown = variant.find('\0') != std::string::npos ? "100ms\\x00/x"
                                      : variant.find('\\') != std::string::npos ? "v3\\x5C..\\x5Cx"
                                                                                : variant;
            // what() is a C string, so a raw NUL would end the comparison text after "100ms". The
            // escaped form lets the rest of the sentence through.
            EXPECT_EQ(std::string(error.what()),
                      "Invalid model variant '" + shown + "': it must name a file inside the model folder");
        }
    }
}

// Here the variant merely chooses between fixed names and never enters a path. An unknown one
// falls back to the default, as "FP16" does for canary1bV2, so even a path-like string must not
// throw.
TEST(RequiredModelNames, VariantsOnlyComparedAreNeverRefused) {
    for (Repo repo : {Repo::parakeetV3, Repo::canary1bV2, Repo::diarizer, Repo::localVqe, Repo::parakeetUnified,
                      Repo::lfm3Audio, Repo::styletts2, Repo::chatterboxNano, Repo::senseVoiceSmall}) {
        EXPECT_NO_THROW(ModelNames::getRequiredModelNames(repo, "../../etc")) << rawValue(repo);
    }
}

}  // namespace
}  // namespace vocalith
