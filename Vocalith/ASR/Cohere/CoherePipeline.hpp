#pragma once
// The Cohere Transcribe recogniser: 16 kHz mono samples to text in one of 14 languages. One window
// (at most 35 s) goes through the front end, one encoder run and greedy decoding with the decoder's
// key/value cache held here and passed in and out at every step; longer audio runs in 35 s windows
// 5 s apart whose token streams are joined where they agree. Model sets are loaded from folders
// the caller names (nothing is downloaded) and passed to every call; the pipeline keeps only its
// immutable front end, so calls may run at once.
//
// Failures: CohereAsrError as below; errors of the model runtime (loading, arrays, predictions),
// of the file system and of JSON pass through unchanged.
#include "Vocalith/ASR/Cohere/CohereAsrConfig.hpp"
#include "Vocalith/ASR/Cohere/CohereMelSpectrogram.hpp"
#include "platform/coreml/MLModel.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vocalith {

class AppLogger;

class CoherePipeline {
public:
    enum class DecoderVariant { v3, v2, v1 };

    using Vocabulary = std::map<int64_t, std::string>;

    struct LoadedModels {
        std::shared_ptr<coreml::MLModel> encoder;
        std::shared_ptr<coreml::MLModel> decoder;
        Vocabulary vocabulary;
        DecoderVariant decoderVariant = DecoderVariant::v3;
        int cacheLength = 0;  // key/value slots per layer, as the decoder declares them
        coreml::MLMultiArrayDataType cacheDataType = coreml::MLMultiArrayDataType::float16;
        coreml::MLComputeUnits encoderComputeUnits = coreml::MLComputeUnits::cpuAndNeuralEngine;
        coreml::MLComputeUnits decoderComputeUnits = coreml::MLComputeUnits::cpuAndNeuralEngine;
    };

    struct TranscriptionResult {
        std::string text;
        std::vector<int> tokenIds;  // generated ids, prompt and end token excluded
        double encoderSeconds = 0;
        double decoderSeconds = 0;
        double totalSeconds = 0;
        int cappedWindows = 0;  // windows that stopped at the step limit without the end token
    };

    struct DecodeOutput {
        std::vector<int> tokens;
        bool hitCap = false;
    };

    static constexpr coreml::MLComputeUnits defaultEncoderComputeUnits = coreml::MLComputeUnits::cpuAndNeuralEngine;
    static constexpr coreml::MLComputeUnits defaultDecoderComputeUnits = coreml::MLComputeUnits::cpuAndNeuralEngine;
    static constexpr int kEncoderInputFrames = 3500;  // 35 s at 100 frames per second
    static constexpr int kEncoderFrames = 438;        // what 3500 feature frames become
    static constexpr int kMergeWindowTokens = 48;
    static constexpr int kMergeMinMatch = 4;

    static const char* compiledFileName(DecoderVariant variant);
    static bool usesStaticSelfMask(DecoderVariant variant);
    static const char* name(DecoderVariant variant);
    // "cpu-only", "cpu-gpu", "all", "cpu-ane" or "unknown".
    static std::string describe(coreml::MLComputeUnits units);

    explicit CoherePipeline(CohereMelSpectrogram mel);
    const CohereMelSpectrogram& melExtractor() const { return mel_; }

    // Loads "cohere_encoder.mlmodelc", the variant's decoder and "vocab.json". Unit choice: the
    // specific units, else `computeUnits`, else the default. Throws modelNotFound ("Decoder not found
    // at …", checked before anything loads; "Invalid vocab.json format"), decodingFailed for a
    // decoder without a usable cache description.
    static LoadedModels loadModels(const std::filesystem::path& encoderDir, const std::filesystem::path& decoderDir,
                                   const std::filesystem::path& vocabDir, DecoderVariant decoderVariant,
                                   std::optional<coreml::MLComputeUnits> computeUnits = std::nullopt,
                                   std::optional<coreml::MLComputeUnits> encoderComputeUnits = std::nullopt,
                                   std::optional<coreml::MLComputeUnits> decoderComputeUnits = std::nullopt);

    // One window: audio past 35 s is ignored. Throws invalidInput for less than one hop of audio,
    // encodingFailed for encoder outputs it cannot read (no "hidden_states", fewer than two
    // dimensions) or a front end of fewer than 128 rows, decodingFailed for decoder outputs it cannot
    // read (no or empty "logits", a cache output missing or shaped unlike its input).
    TranscriptionResult transcribe(std::span<const float> audio, const LoadedModels& models,
                                   CohereAsrConfig::Language language, std::optional<int> maxNewTokens,
                                   float repetitionPenalty, int noRepeatNgram) const;
    // Any length; the first failing window ends the call.
    TranscriptionResult transcribeLong(std::span<const float> audio, const LoadedModels& models,
                                       CohereAsrConfig::Language language, std::optional<int> maxNewTokens,
                                       float repetitionPenalty, int noRepeatNgram) const;

    // The pieces, exposed for their own tests.
    static int probeCacheLength(const coreml::MLModel& decoder, DecoderVariant variant, const std::string& path);
    static int64_t maxExtent(const std::vector<int64_t>& shape,
                             const std::optional<coreml::MLMultiArrayShapeConstraint>& shapeConstraint,
                             int64_t dimension);
    static Vocabulary loadVocabulary(const std::filesystem::path& vocabDir);
    static std::optional<unsigned char> parseByteFallback(std::string_view piece);
    static std::string convertTokensToText(std::span<const int> tokens, const Vocabulary& vocabulary);
    static int encoderValidFrames(int featureLength, int64_t encoderSeqLen, int melFrames, int encoderFrames);
    static DecodeOutput decodeCacheExternal(const std::shared_ptr<coreml::MLMultiArray>& encoderHidden,
                                            int encoderValidFrames, CohereAsrConfig::Language language,
                                            int maxNewTokens, float repetitionPenalty, int noRepeatNgram,
                                            const coreml::MLModel& decoder, int cacheLength,
                                            coreml::MLMultiArrayDataType cacheDType, bool useStaticSelfMask);
    static std::shared_ptr<coreml::MLMultiArray> buildCrossAttentionMask(int64_t encoderSeqLen, int encoderValid,
                                                                         coreml::MLMultiArrayDataType dtype);
    static std::shared_ptr<coreml::MLMultiArray> buildSelfAttentionMask(int step, int length, bool useStatic,
                                                                        coreml::MLMultiArrayDataType dtype);
    static void zeroFill(coreml::MLMultiArray& array);
    static std::vector<float> copyLogitsFloat32(const coreml::MLMultiArray& logits);
    static void applyRepetitionPenalty(std::vector<float>& scores, std::span<const int> history, float penalty);
    static void applyNoRepeatNgram(std::vector<float>& scores, std::span<const int> history, int n);
    static std::vector<int> mergeTokenStreams(const std::vector<int>& prefix, const std::vector<int>& suffix,
                                              int windowTokens, int minMatch);

    static const AppLogger& pipelineLogger();

private:
    struct EncoderOutput {
        std::shared_ptr<coreml::MLMultiArray> hiddenStates;
        int validFrames = 0;
    };
    static EncoderOutput runEncoder(const std::vector<std::vector<float>>& paddedMel, int featureLength,
                                    const coreml::MLModel& encoder);

    CohereMelSpectrogram mel_;
};

}  // namespace vocalith
