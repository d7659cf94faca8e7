/*
 * Turns audio into text by running a Core ML encoder once per window and a decoder once per token,
 * always taking the highest-scoring token. Loading asks the decoder's own input description how
 * many cache slots and which number format it wants; decoding sizes its caches and masks from
 * those values. Within a window the data goes from mel rows of fixed length to hidden states, then
 * to token ids, then to text. The key and value caches live outside the decoder: each step's
 * returned arrays become the next step's inputs. Audio longer than one window is cut into windows
 * one hop apart, and their token streams are merged before the text is built.
 */
#include "Vocalith/ASR/Cohere/CoherePipeline.hpp"

#include "Vocalith/Shared/AppLogger.hpp"
#include "Vocalith/Shared/CheckedSize.hpp"
#include "Vocalith/Shared/DecimalText.hpp"
#include "Vocalith/Shared/Elapsed.hpp"
#include "Vocalith/Shared/HubFile.hpp"
#include "Vocalith/Shared/TextUtils.hpp"
#include "platform/coreml/Half.hpp"
#include "platform/coreml/LinearCursor.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>

namespace vocalith {
namespace {

namespace fs = std::filesystem;
using coreml::MLFeatureValue;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

// Written in the mask's own format, which may be float16. Its finite range ends at 65,504, so
// −10000 fits, while a value such as −1e9 would turn into minus infinity.
constexpr float kMasked = -10000.0f;
// Used only on the float32 scores. It is finite, so argmax, which starts from minus infinity, can
// still return an id when every score is banned.
constexpr float kBanned = -1e9f;
// Key and value caches of one decode (2 × 8 layers × 8 heads × slots × 128 values): 2^26 values,
// 128 MiB in float16, which 4,096 slots reach; the published decoders' 108 slots take 1,769,472.
// More is a broken description (an unbounded range), not a cache to allocate.
constexpr int64_t kMaxCacheValues = int64_t{1} << 26;

std::string cohereShapeText(const std::vector<int64_t>& shape) {
    std::vector<std::string> parts;
    for (int64_t d : shape) parts.push_back(std::to_string(d));
    return "[" + joined(parts, ", ") + "]";
}

// Makes a fresh [1, 1] array on each call, so the inputs of one decoder step share no storage with
// those of another.
std::shared_ptr<MLMultiArray> scalarInt32(int value) {
    auto array = MLMultiArray::make({1, 1}, MLMultiArrayDataType::int32);
    *array->dataAs<int32_t>() = value;
    return array;
}

// Sets one element of a [1, 1, 1, n] mask to −10000 in the mask's own number format.
void mask(MLMultiArray& array, int64_t position) {
    switch (array.dataType()) {
        case MLMultiArrayDataType::float16:
            // storageOffset maps the logical position to its place in memory, which may differ
            // where the array's strides contain padding. The half-precision value is stored as its
            // raw 16 bits.
            array.dataAs<uint16_t>()[array.storageOffset(position)] = platform::floatToHalfBits(kMasked);
            break;
        case MLMultiArrayDataType::float32: array.dataAs<float>()[array.storageOffset(position)] = kMasked; break;
        default: {
            // The generic setter takes one index per dimension, so this path relies on the mask
            // being rank 4.
            const int64_t index[] = {0, 0, 0, position};
            array.setValue(index, kMasked);
        }
    }
}

// A missing output and one of another type both come back as null, so callers need one test and
// can raise an error that names the output they wanted.
std::shared_ptr<MLMultiArray> multiArrayOutput(const coreml::MLFeatureProvider& outputs, const std::string& name) {
    const auto value = outputs.featureValue(name);
    if (!value || value->type() != coreml::MLFeatureType::multiArray) return nullptr;
    return value->multiArrayValue();
}

int argmax(const std::vector<float>& scores) {
    // Id 0 is also the answer for an empty list or one with nothing above minus infinity;
    // decodeCacheExternal therefore rejects empty logits before it gets here.
    int best = 0;
    float bestScore = -std::numeric_limits<float>::infinity();
    for (std::size_t i = 0; i < scores.size(); ++i)
        if (scores[i] > bestScore) {  // NaN never wins; ties keep the lower id
            bestScore = scores[i];
            best = static_cast<int>(i);
        }
    return best;
}

}  // namespace

const char* CoherePipeline::compiledFileName(DecoderVariant variant) {
    switch (variant) {
        case DecoderVariant::v3: return "cohere_decoder_cache_external_v3.mlmodelc";
        case DecoderVariant::v2: return "cohere_decoder_cache_external_v2.mlmodelc";
        case DecoderVariant::v1: return "cohere_decoder_cache_external.mlmodelc";
    }
    return "";
}

// Decides the shape of the self-attention mask. v1 takes one that grows by an entry per step, the
// others one as long as the cache, which probeCacheLength checks at load time.
bool CoherePipeline::usesStaticSelfMask(DecoderVariant variant) { return variant != DecoderVariant::v1; }

const char* CoherePipeline::name(DecoderVariant variant) {
    switch (variant) {
        case DecoderVariant::v3: return "v3";
        case DecoderVariant::v2: return "v2";
        case DecoderVariant::v1: return "v1";
    }
    return "";
}

std::string CoherePipeline::describe(coreml::MLComputeUnits units) {
    switch (units) {
        case coreml::MLComputeUnits::cpuOnly: return "cpu-only";
        case coreml::MLComputeUnits::cpuAndGPU: return "cpu-gpu";
        case coreml::MLComputeUnits::all: return "all";
        case coreml::MLComputeUnits::cpuAndNeuralEngine: return "cpu-ane";
    }
    return "unknown";
}

const AppLogger& CoherePipeline::pipelineLogger() {
    // A function-local static is built on first use and its initialisation is thread-safe, so no
    // other static's construction order matters.
    static const AppLogger logger("CoherePipeline");
    return logger;
}

CoherePipeline::CoherePipeline(CohereMelSpectrogram mel) : mel_(std::move(mel)) {}

// MARK: - Loading

CoherePipeline::LoadedModels CoherePipeline::loadModels(const fs::path& encoderDir, const fs::path& decoderDir,
                                                        const fs::path& vocabDir, DecoderVariant decoderVariant,
                                                        std::optional<coreml::MLComputeUnits> computeUnits,
                                                        std::optional<coreml::MLComputeUnits> encoderComputeUnits,
                                                        std::optional<coreml::MLComputeUnits> decoderComputeUnits) {
    LoadedModels models;
    models.decoderVariant = decoderVariant;
    // The model-specific choice wins, then the shared one, then the default. With computeUnits =
    // cpuOnly and encoderComputeUnits = all, the encoder gets all and the decoder cpuOnly.
    models.encoderComputeUnits = encoderComputeUnits.value_or(computeUnits.value_or(defaultEncoderComputeUnits));
    models.decoderComputeUnits = decoderComputeUnits.value_or(computeUnits.value_or(defaultDecoderComputeUnits));

    const fs::path encoderPath = encoderDir / "cohere_encoder.mlmodelc";
    const fs::path decoderPath = decoderDir / compiledFileName(decoderVariant);
    std::error_code ec;
    // The error_code overload reports a failed lookup as false instead of throwing, so an
    // unreadable path also ends in the modelNotFound error that names the variant.
    if (!fs::exists(decoderPath, ec))
        throw CohereAsrError::modelNotFound("Decoder not found at " + decoderPath.string() +
                                            " (variant: " + name(decoderVariant) + ").");

    const AppLogger& log = pipelineLogger();
    log.info("Loading encoder from " + encoderPath.string() + " (" + describe(models.encoderComputeUnits) + ")");
    coreml::MLModelConfiguration encoderConfiguration;
    encoderConfiguration.computeUnits = models.encoderComputeUnits;
    models.encoder = coreml::MLModel::load(encoderPath, encoderConfiguration);

    log.info("Loading decoder from " + decoderPath.string() + " (" + describe(models.decoderComputeUnits) + ")");
    coreml::MLModelConfiguration decoderConfiguration;
    decoderConfiguration.computeUnits = models.decoderComputeUnits;
    models.decoder = coreml::MLModel::load(decoderPath, decoderConfiguration);

    // Must follow the decoder load, because the slot count comes from the loaded model's
    // description and not from the variant.
    models.cacheLength = probeCacheLength(*models.decoder, decoderVariant, decoderPath.string());
    const auto& inputs = models.decoder->modelDescription().inputDescriptionsByName;
    const auto cache = inputs.find("k_cache_0");
    // The caches and both attention masks are later allocated in this one format, so it is read
    // from the model and not assumed.
    models.cacheDataType = cache != inputs.end() && cache->second.multiArrayConstraint
                               ? cache->second.multiArrayConstraint->dataType
                               : MLMultiArrayDataType::float16;
    log.info(std::string("Decoder ") + name(decoderVariant) + ": " + std::to_string(models.cacheLength) +
             "-slot KV cache");

    models.vocabulary = loadVocabulary(vocabDir);
    return models;
}

// Reads the slot count from dimension 2 of k_cache_0, laid out as [1, heads, slots, values per
// head], and throws unless the decoder's inputs fit the way decodeCacheExternal will drive it.
// Failing here costs one load; a mismatch found later would surface in the middle of a
// transcription.
int CoherePipeline::probeCacheLength(const coreml::MLModel& decoder, DecoderVariant variant, const std::string& path) {
    const auto& inputs = decoder.modelDescription().inputDescriptionsByName;
    const auto cache = inputs.find("k_cache_0");
    if (cache == inputs.end() || cache->second.type != coreml::MLFeatureType::multiArray ||
        !cache->second.multiArrayConstraint || cache->second.multiArrayConstraint->shape.size() != 4)
        throw CohereAsrError::decodingFailed("Decoder at " + path +
                                             " is not cache-external (missing rank-4 k_cache_0).");
    const auto& constraint = *cache->second.multiArrayConstraint;
    // A flexible input can declare a small default shape, so the largest permitted extent is taken
    // as the cache length.
    const int64_t slots = maxExtent(constraint.shape, constraint.shapeConstraint, 2);
    if (slots < 1)
        throw CohereAsrError::decodingFailed("Decoder at " + path + " declares an empty KV cache (k_cache_0 shape " +
                                             cohereShapeText(constraint.shape) + ").");
    // The product covers keys and values, hence the factor 2. The bound also holds slots to 4,096,
    // so the casts to int below cannot lose anything.
    if (!checkedSize(
            {2 * CohereAsrConfig::numDecoderLayers, CohereAsrConfig::numDecoderHeads, slots, CohereAsrConfig::headDim},
            kMaxCacheValues))
        throw CohereAsrError::decodingFailed("Decoder at " + path + " declares a KV cache of " + std::to_string(slots) +
                                             " slots (k_cache_0 shape " + cohereShapeText(constraint.shape) + ").");
    // v1's mask length follows the step number, so there is no fixed length to compare with the
    // cache.
    if (variant == DecoderVariant::v1) return static_cast<int>(slots);

    const auto mask = inputs.find("attention_mask");
    // buildSelfAttentionMask will make a mask with exactly one entry per slot, so the last mask
    // dimension must equal the slot count: a 108-slot cache needs a mask of 108.
    const bool matches =
        mask != inputs.end() && mask->second.type == coreml::MLFeatureType::multiArray &&
        mask->second.multiArrayConstraint && !mask->second.multiArrayConstraint->shape.empty() &&
        maxExtent(mask->second.multiArrayConstraint->shape, mask->second.multiArrayConstraint->shapeConstraint,
                  static_cast<int64_t>(mask->second.multiArrayConstraint->shape.size()) - 1) == slots;
    if (!matches)
        throw CohereAsrError::decodingFailed("Decoder at " + path +
                                             ": static attention_mask length does not match the " +
                                             std::to_string(slots) + "-slot KV cache (variant " + name(variant) + ").");
    return static_cast<int>(slots);
}

int64_t CoherePipeline::maxExtent(const std::vector<int64_t>& shape,
                                  const std::optional<coreml::MLMultiArrayShapeConstraint>& shapeConstraint,
                                  int64_t dimension) {
    // An extent of 0 stands for a dimension the shape doesn't have; the callers treat it as an
    // empty cache or a mismatch.
    if (dimension < 0 || dimension >= static_cast<int64_t>(shape.size())) return 0;
    const auto d = static_cast<std::size_t>(dimension);
    if (!shapeConstraint) return shape[d];
    switch (shapeConstraint->type) {
        case coreml::MLMultiArrayShapeConstraintType::enumerated: {
            // Candidates of too low a rank are skipped, and the declared shape serves if none is
            // left. For [1, 8, 64, 128] and [1, 8, 108, 128], dimension 2 gives 108.
            std::optional<int64_t> largest;
            for (const auto& candidate : shapeConstraint->enumeratedShapes)
                if (candidate.size() > d) largest = std::max(largest.value_or(candidate[d]), candidate[d]);
            return largest.value_or(shape[d]);
        }
        case coreml::MLMultiArrayShapeConstraintType::range:
            if (shapeConstraint->sizeRangeForDimension.size() > d)
                return shapeConstraint->sizeRangeForDimension[d].maximum;
            return shape[d];
        case coreml::MLMultiArrayShapeConstraintType::unspecified: break;
    }
    return shape[d];
}

CoherePipeline::Vocabulary CoherePipeline::loadVocabulary(const fs::path& vocabDir) {
    Vocabulary vocabulary;
    bool allStrings = true;
    // One factory serves both the table and the check after the read, so a malformed vocabulary
    // gives the same message whichever of them notices it.
    const auto refuse = [] { return CohereAsrError::modelNotFound("Invalid vocab.json format"); };
    // Each JSON key is parsed as a decimal token id and its string goes into vocabulary under that
    // id. If two keys give the same id, the later one in the file wins.
    const HubJsonTable pieces =
        stoppingAtNonString(idKeyedPieceTable(vocabulary, allStrings, /*laterKeyWins=*/true,
                                              [](const std::string& key) { return decimalInteger(key); }),
                            allStrings, refuse);
    nlohmann::json rest;
    try {
        // HubFileError is turned into the pipeline's own modelNotFound, with the cause kept in the
        // text, so callers handle one error type for a bad vocabulary.
        rest = readHubJson(vocabDir / "vocab.json", HubFileKinds::batchVocabulary, {&pieces, 1});
    } catch (const HubFileError& error) {
        throw CohereAsrError::modelNotFound(std::string("Invalid vocab.json: ") + error.what());
    }
    // Reading without an exception isn't enough: the top level must also be an object and every
    // piece a string.
    if (!rest.is_object() || !allStrings) throw refuse();
    pipelineLogger().info("Loaded vocabulary with " + std::to_string(vocabulary.size()) + " tokens");
    return vocabulary;
}

// MARK: - Text

std::optional<unsigned char> CoherePipeline::parseByteFallback(std::string_view piece) {
    // Accepts exactly the six characters <0xHH>, with hex digits in either case. For "<0xE2>" the
    // nibbles are 14 and 2, so the result is 14 × 16 + 2 = 226.
    if (piece.size() != 6 || !piece.starts_with("<0x") || piece.back() != '>') return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    const int high = nibble(piece[3]);
    const int low = nibble(piece[4]);
    // A piece of the right outline but with other characters, such as "<0xG1>", is not a byte and
    // stays ordinary text.
    if (high < 0 || low < 0) return std::nullopt;
    return static_cast<unsigned char>(high * 16 + low);
}

// Joins the pieces, then turns word-start markers into spaces and trims the ends. Byte pieces wait
// in pending because one character may be spread over several tokens: <0xC3> followed by <0xA9> is
// "é", while neither byte is valid UTF-8 alone.
std::string CoherePipeline::convertTokensToText(std::span<const int> tokens, const Vocabulary& vocabulary) {
    std::string text;
    std::string pending;
    auto flush = [&] {
        if (pending.empty()) return;
        text += repairedUTF8(pending);
        pending.clear();
    };
    for (const int id : tokens) {
        // Ids in this range are control tokens and give no text. Skipping them doesn't flush, so a
        // byte sequence may continue across one.
        if (id >= CohereAsrConfig::SpecialTokens::unkToken && id <= CohereAsrConfig::SpecialTokens::startToken)
            continue;
        const auto entry = vocabulary.find(id);
        // Ids without an entry, empty pieces and further "<|" control pieces are dropped in the
        // same way, also without a flush.
        if (entry == vocabulary.end() || entry->second.empty() || entry->second.starts_with("<|")) continue;
        if (const auto byte = parseByteFallback(entry->second)) {
            pending.push_back(static_cast<char>(*byte));
            continue;
        }
        // Waiting bytes come before this piece in the token order, so they must be written first.
        flush();
        text += entry->second;
    }
    // Without this, bytes at the very end of the stream would be lost.
    flush();

    static constexpr std::string_view kWordStart = "\xE2\x96\x81";  // ▁
    std::string spaced;
    spaced.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        // A bytewise comparison is enough: in valid UTF-8 this three-byte sequence can't begin
        // inside another character. Replacing after the join also catches a marker that was
        // spelled out in byte pieces.
        if (text.compare(i, kWordStart.size(), kWordStart) == 0) {
            spaced.push_back(' ');
            i += kWordStart.size();
        } else {
            spaced.push_back(text[i++]);
        }
    }
    // Only spaces and tabs at the two ends go, so "▁Hello▁world" becomes "Hello world". A text
    // with nothing else in it gives an empty string.
    const auto first = spaced.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    return spaced.substr(first, spaced.find_last_not_of(" \t") - first + 1);
}

// MARK: - Transcription

CoherePipeline::TranscriptionResult CoherePipeline::transcribe(std::span<const float> audio, const LoadedModels& models,
                                                               CohereAsrConfig::Language language,
                                                               std::optional<int> maxNewTokens, float repetitionPenalty,
                                                               int noRepeatNgram) const {
    const auto start = std::chrono::steady_clock::now();
    auto features = mel_.compute(audio);
    const auto [paddedMel, featureLength] =
        CohereMelSpectrogram::padOrTruncate(std::move(features.mel), features.validFrames, kEncoderInputFrames);
    // Stops before the encoder runs: encoderValidFrames never returns less than 1, so padding
    // alone would be passed on as one valid frame.
    if (featureLength < 1) throw CohereAsrError::invalidInput("Audio too short to extract mel features");

    const auto encoderStart = std::chrono::steady_clock::now();
    const EncoderOutput encoded = runEncoder(paddedMel, featureLength, *models.encoder);
    const double encoderSeconds = secondsSince(encoderStart);

    constexpr int promptLength = 10;
    // The step that feeds the last prompt token already yields the first new token, hence the + 1:
    // 108 slots leave 108 − 10 + 1 = 99 tokens. promptLength has to agree with the length of
    // language.promptSequence(), which decodeCacheExternal uses for its own limit.
    const int available = models.cacheLength - promptLength + 1;
    // A caller's maximum can lower the budget but not raise it above what the cache holds; the
    // next line turns a negative one into 0.
    int budget = maxNewTokens ? std::min(std::max(available, 0), *maxNewTokens) : available;
    budget = std::max(budget, 0);

    const auto decoderStart = std::chrono::steady_clock::now();
    const DecodeOutput decoded = decodeCacheExternal(
        encoded.hiddenStates, encoded.validFrames, language, budget, repetitionPenalty, noRepeatNgram, *models.decoder,
        models.cacheLength, models.cacheDataType, usesStaticSelfMask(models.decoderVariant));
    const double decoderSeconds = secondsSince(decoderStart);
    if (decoded.hitCap)
        pipelineLogger().warning("Window hit the " + std::to_string(budget) + "-token decode cap without EOS (" +
                                 std::to_string(models.cacheLength) +
                                 "-slot cache); trailing speech in this window was dropped.");

    TranscriptionResult result;
    result.text = convertTokensToText(decoded.tokens, models.vocabulary);
    result.tokenIds = decoded.tokens;
    result.encoderSeconds = encoderSeconds;
    result.decoderSeconds = decoderSeconds;
    result.totalSeconds = secondsSince(start);
    // Kept as a count and not a flag so that transcribeLong can add it up over its windows.
    result.cappedWindows = decoded.hitCap ? 1 : 0;
    return result;
}

CoherePipeline::TranscriptionResult CoherePipeline::transcribeLong(std::span<const float> audio,
                                                                   const LoadedModels& models,
                                                                   CohereAsrConfig::Language language,
                                                                   std::optional<int> maxNewTokens,
                                                                   float repetitionPenalty, int noRepeatNgram) const {
    const auto start = std::chrono::steady_clock::now();
    const std::size_t count = audio.size();
    constexpr auto window = static_cast<std::size_t>(CohereAsrConfig::maxSamples);
    // Audio that fits one window needs no merging, and its result is returned as it is.
    if (count <= window) return transcribe(audio, models, language, maxNewTokens, repetitionPenalty, noRepeatNgram);

    constexpr auto hop = static_cast<std::size_t>(CohereAsrConfig::chunkHopSeconds * CohereAsrConfig::sampleRate);
    TranscriptionResult total;
    std::vector<int> merged;
    // Windows start one hop apart and the last may be shorter. If the window were 35 s and the hop
    // 30 s, 80 s of audio would give [0, 35), [30, 65) and [60, 80).
    for (std::size_t k = 0, first = 0;; ++k, first += hop) {
        const std::size_t last = std::min(count, first + window);
        const TranscriptionResult part = transcribe(audio.subspan(first, last - first), models, language, maxNewTokens,
                                                    repetitionPenalty, noRepeatNgram);
        constexpr auto rate = static_cast<std::size_t>(CohereAsrConfig::sampleRate);
        pipelineLogger().debug("Window " + std::to_string(k) + " [" + std::to_string(first / rate) + "s, " +
                               std::to_string(last / rate) + "s): " + std::to_string(part.tokenIds.size()) +
                               " tokens, encoder " + fixedText(part.encoderSeconds, 2) + "s, decoder " +
                               fixedText(part.decoderSeconds, 2) + "s" + (part.cappedWindows > 0 ? ", hit cap" : ""));
        // Merging works on ids and not on text, so a repeated stretch is matched token by token,
        // and spacing and byte sequences are resolved once over the whole stream.
        merged = mergeTokenStreams(merged, part.tokenIds, kMergeWindowTokens, kMergeMinMatch);
        total.encoderSeconds += part.encoderSeconds;
        total.decoderSeconds += part.decoderSeconds;
        total.cappedWindows += part.cappedWindows;
        // Stops as soon as a window reaches the end. As long as the hop is no longer than the
        // window, the next start lies inside the audio and no subspan is empty.
        if (first + window >= count) break;
    }
    total.text = convertTokensToText(merged, models.vocabulary);
    total.tokenIds = std::move(merged);
    // This is wall time for the whole call, mel features and merging included, so it is more than
    // the sum of the encoder and decoder times.
    total.totalSeconds = secondsSince(start);
    return total;
}

// Scales the count of real mel frames to encoder frames, rounding up so that a partly covered
// frame counts as valid. With 3,500 mel and 438 encoder frames, 1,001 real mel frames give 125.27,
// so 126. The result never exceeds the encoder's sequence length, except that it is at least 1.
// Working in double keeps the product from overflowing int.
int CoherePipeline::encoderValidFrames(int featureLength, int64_t encoderSeqLen, int melFrames, int encoderFrames) {
    const double scaled =
        std::ceil(static_cast<double>(featureLength) * encoderFrames / static_cast<double>(melFrames));
    const double frames = std::min(static_cast<double>(encoderSeqLen), scaled);
    return static_cast<int>(std::max(1.0, std::min(frames, static_cast<double>(INT32_MAX))));
}

CoherePipeline::EncoderOutput CoherePipeline::runEncoder(const std::vector<std::vector<float>>& paddedMel,
                                                         int featureLength, const coreml::MLModel& encoder) {
    constexpr int bins = CohereAsrConfig::numMelBins;
    // Surplus rows are ignored, but with fewer the copy below would read past the end of
    // paddedMel.
    if (paddedMel.size() < static_cast<std::size_t>(bins))
        throw CohereAsrError::encodingFailed("Front end gives " + std::to_string(paddedMel.size()) +
                                             " feature rows; the encoder reads 128");
    auto features = MLMultiArray::make({1, bins, kEncoderInputFrames}, MLMultiArrayDataType::float32);
    float* out = features->dataAs<float>();
    for (std::size_t m = 0; m < static_cast<std::size_t>(bins); ++m) {
        const auto& row = paddedMel[m];
        // Rows lie one after another, kEncoderInputFrames apart. Capping the copy keeps a longer
        // row from running into the next; rows from padOrTruncate fill theirs exactly.
        std::copy_n(row.begin(), std::min<std::size_t>(row.size(), kEncoderInputFrames), out + m * kEncoderInputFrames);
    }
    // Carries the number of real frames, since the zero padding is not marked in the features
    // themselves.
    auto length = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    *length->dataAs<int32_t>() = featureLength;

    const coreml::MLDictionaryFeatureProvider inputs({
        {"input_features", MLFeatureValue::featureValueWithMultiArray(std::move(features))},
        {"feature_length", MLFeatureValue::featureValueWithMultiArray(std::move(length))},
    });
    const auto outputs = encoder.prediction(inputs);
    auto hidden = multiArrayOutput(*outputs, "hidden_states");
    if (!hidden) throw CohereAsrError::encodingFailed("Encoder output missing 'hidden_states'");
    // Dimension 1 is read as the sequence length just below and again in decodeCacheExternal.
    if (hidden->shape().size() < 2)
        throw CohereAsrError::encodingFailed("Encoder output 'hidden_states' has fewer than two dimensions");
    const int valid = encoderValidFrames(featureLength, hidden->shape()[1], kEncoderInputFrames, kEncoderFrames);
    return {std::move(hidden), valid};
}

// Feeds one token per prediction: first the prompt, token by token, to fill the caches, then each
// chosen token in turn. The step number is at once the position id and the index of the last open
// entry in the self-attention mask. It ends at the end token, or with hitCap set once the step
// limit is reached.
CoherePipeline::DecodeOutput CoherePipeline::decodeCacheExternal(
    const std::shared_ptr<MLMultiArray>& encoderHidden, int encoderValidFrames, CohereAsrConfig::Language language,
    int maxNewTokens, float repetitionPenalty, int noRepeatNgram, const coreml::MLModel& decoder, int cacheLength,
    MLMultiArrayDataType cacheDType, bool useStaticSelfMask) {
    constexpr int layers = CohereAsrConfig::numDecoderLayers;
    const std::vector<int64_t> cacheShape{1, CohereAsrConfig::numDecoderHeads, cacheLength, CohereAsrConfig::headDim};
    std::vector<std::shared_ptr<MLMultiArray>> keys;
    std::vector<std::shared_ptr<MLMultiArray>> values;
    for (int i = 0; i < layers; ++i) {
        keys.push_back(MLMultiArray::make(cacheShape, cacheDType));
        values.push_back(MLMultiArray::make(cacheShape, cacheDType));
    }
    if (encoderHidden->shape().size() < 2)
        throw CohereAsrError::encodingFailed("Encoder output 'hidden_states' has fewer than two dimensions");
    const int64_t encoderSeqLen = encoderHidden->shape()[1];
    // Depends only on the encoder's output, so one mask is built and shared by all steps.
    const auto crossMask = buildCrossAttentionMask(encoderSeqLen, encoderValidFrames, cacheDType);

    const std::vector<int> prompt = language.promptSequence();
    const int promptLength = static_cast<int>(prompt.size());
    // Counts decoder steps, not new tokens; the last prompt step already produces one, hence the −
    // 1. A 10-token prompt with 99 new tokens takes 108 steps. The sum is done in 64 bits so that
    // a huge maxNewTokens can't overflow.
    const int64_t limit = std::min<int64_t>(int64_t{promptLength} + maxNewTokens - 1, cacheLength);
    DecodeOutput output;
    // With no step allowed, the loop below would never meet its step + 1 == limit exit.
    if (limit < 1) {
        output.hitCap = true;
        return output;
    }

    std::vector<int> history;
    int current = prompt.front();
    for (int step = 0;; ++step) {
        std::map<std::string, MLFeatureValue> inputs{
            {"input_id", MLFeatureValue::featureValueWithMultiArray(scalarInt32(current))},
            {"position_id", MLFeatureValue::featureValueWithMultiArray(scalarInt32(step))},
            {"encoder_hidden_states", MLFeatureValue::featureValueWithMultiArray(encoderHidden)},
            {"cross_attention_mask", MLFeatureValue::featureValueWithMultiArray(crossMask)},
            {"attention_mask", MLFeatureValue::featureValueWithMultiArray(
                                   buildSelfAttentionMask(step, cacheLength, useStaticSelfMask, cacheDType))},
        };
        for (int i = 0; i < layers; ++i) {
            const auto index = std::to_string(i);
            inputs.emplace("k_cache_" + index, MLFeatureValue::featureValueWithMultiArray(keys[i]));
            inputs.emplace("v_cache_" + index, MLFeatureValue::featureValueWithMultiArray(values[i]));
        }
        const auto outputs = decoder.prediction(coreml::MLDictionaryFeatureProvider(std::move(inputs)));

        const auto logits = multiArrayOutput(*outputs, "logits");
        if (!logits) throw CohereAsrError::decodingFailed("Decoder output missing 'logits'");
        std::vector<float> scores = copyLogitsFloat32(*logits);
        if (scores.empty()) throw CohereAsrError::decodingFailed("Decoder output 'logits' is empty");

        // The token just fed must be in history before the penalties run: it counts as used, and
        // it is the last token of the n-gram prefix.
        history.push_back(current);
        applyRepetitionPenalty(scores, history, repetitionPenalty);
        applyNoRepeatNgram(scores, history, noRepeatNgram);
        const int chosen = argmax(scores);

        int next = 0;
        // While the prompt lasts, the model's choice is ignored and the next prompt token is fed.
        // With 10 prompt tokens, steps 0 to 8 do this, and step 9 gives the first token of the
        // output.
        if (step < promptLength - 1) {
            next = prompt[static_cast<std::size_t>(step) + 1];
        } else {
            // The end token is not stored, and hitCap stays false, which tells the caller that
            // decoding finished by itself.
            if (chosen == CohereAsrConfig::SpecialTokens::eosToken) return output;
            output.tokens.push_back(chosen);
            next = chosen;
        }

        for (int i = 0; i < layers; ++i) {
            const auto index = std::to_string(i);
            auto key = multiArrayOutput(*outputs, "k_cache_" + index + "_out");
            auto value = multiArrayOutput(*outputs, "v_cache_" + index + "_out");
            if (!key || !value) throw CohereAsrError::decodingFailed("Missing updated cache for layer " + index);
            // These arrays go back in as the next step's inputs, so a different shape is reported
            // here, by layer, before the next prediction.
            if (key->shape() != cacheShape || value->shape() != cacheShape)
                throw CohereAsrError::decodingFailed(
                    "Updated cache for layer " + index + " is shaped " +
                    cohereShapeText(key->shape() != cacheShape ? key->shape() : value->shape()) + ", not " +
                    cohereShapeText(cacheShape));
            keys[static_cast<std::size_t>(i)] = std::move(key);
            values[static_cast<std::size_t>(i)] = std::move(value);
        }
        // Checked after the chosen token is stored, so the last token counts even though it is
        // never fed back. With a budget of 0 and 10 prompt tokens the limit is 9, and the loop
        // ends before any token is produced.
        if (step + 1 == limit) {
            output.hitCap = true;
            return output;
        }
        current = next;
    }
}

// The mask holds 0 where the decoder may attend and −10000 over padding. With 438 encoder frames
// of which 126 are valid, positions 126 to 437 are masked.
std::shared_ptr<MLMultiArray> CoherePipeline::buildCrossAttentionMask(int64_t encoderSeqLen, int encoderValid,
                                                                      MLMultiArrayDataType dtype) {
    auto array = MLMultiArray::make({1, 1, 1, encoderSeqLen}, dtype);
    zeroFill(*array);
    // The start is clamped at both ends: a negative count masks everything, and one beyond the
    // sequence masks nothing.
    for (int64_t p = std::min<int64_t>(std::max(encoderValid, 0), encoderSeqLen); p < encoderSeqLen; ++p)
        mask(*array, p);
    return array;
}

std::shared_ptr<MLMultiArray> CoherePipeline::buildSelfAttentionMask(int step, int length, bool useStatic,
                                                                     MLMultiArrayDataType dtype) {
    // The growing mask covers just the tokens fed so far, so it has step + 1 entries and none
    // needs masking.
    if (!useStatic) {
        auto array = MLMultiArray::make({1, 1, 1, int64_t{step} + 1}, dtype);
        zeroFill(*array);
        return array;
    }
    auto array = MLMultiArray::make({1, 1, 1, length}, dtype);
    zeroFill(*array);
    // Slots after the current step hold no token yet. At step 2 of a 108-slot cache, 0 to 2 stay
    // open and 3 to 107 are masked.
    for (int64_t p = int64_t{step} + 1; p < length; ++p) mask(*array, p);
    return array;
}

void CoherePipeline::zeroFill(MLMultiArray& array) {
    switch (array.dataType()) {
        case MLMultiArrayDataType::float16:
        case MLMultiArrayDataType::float32:
        // Zero is all zero bits in these three formats, so the whole storage, any stride padding
        // included, can be cleared at once; other formats are set element by element.
        case MLMultiArrayDataType::int32: std::memset(array.dataPointer(), 0, array.storageByteCount()); return;
        default:
            for (int64_t i = 0; i < array.count(); ++i) array.setValue(i, 0.0);
    }
}

// Flattens the logits in logical order, so that an index into the result can serve as a token id.
// The cursor yields each element's storage offset, which matters when strides leave gaps in the
// buffer.
std::vector<float> CoherePipeline::copyLogitsFloat32(const MLMultiArray& logits) {
    std::vector<float> scores(static_cast<std::size_t>(logits.count()));
    coreml::LinearCursor cursor(logits);
    switch (logits.dataType()) {
        case MLMultiArrayDataType::float16: {
            const auto* halves = logits.dataAs<uint16_t>();
            for (float& score : scores) {
                score = platform::halfBitsToFloat(halves[cursor.offset()]);
                cursor.advance();
            }
            break;
        }
        case MLMultiArrayDataType::float32: {
            const auto* floats = logits.dataAs<float>();
            for (float& score : scores) {
                score = floats[cursor.offset()];
                cursor.advance();
            }
            break;
        }
        default:
            // Other formats take the slower route through the generic accessor, which is given the
            // logical index.
            for (std::size_t i = 0; i < scores.size(); ++i)
                scores[i] = static_cast<float>(logits.valueAt(static_cast<int64_t>(i)));
    }
    return scores;
}

// Lowers the score of every token already in history, prompt included. The done flags make it
// apply once per distinct id, however often the id occurred.
void CoherePipeline::applyRepetitionPenalty(std::vector<float>& scores, std::span<const int> history, float penalty) {
    if (penalty == 1.0f || history.empty()) return;
    std::vector<bool> done(scores.size(), false);
    for (const int id : history) {
        // An id without a score is skipped, as it would index outside the vector.
        if (id < 0 || static_cast<std::size_t>(id) >= scores.size() || done[static_cast<std::size_t>(id)]) continue;
        done[static_cast<std::size_t>(id)] = true;
        float& s = scores[static_cast<std::size_t>(id)];
        // The sign decides the operation, because dividing a negative score would raise it. With a
        // penalty of 2, a score of 3 becomes 1.5 and −3 becomes −6.
        s = s >= 0 ? s / penalty : s * penalty;
    }
}

// Bans each token that would complete an n-gram already in history. With n = 3 and history 5, 7,
// 9, 5, 7, the key is 5, 7; it matches at j = 0, so 9 is banned.
void CoherePipeline::applyNoRepeatNgram(std::vector<float>& scores, std::span<const int> history, int n) {
    const auto count = static_cast<int64_t>(history.size());
    // A size of 0 or less switches the rule off. History must hold at least n − 1 tokens, or
    // taking the key from its end would reach before its start.
    if (n <= 0 || count < int64_t{n} - 1) return;
    auto ban = [&](int id) {
        if (id >= 0 && static_cast<std::size_t>(id) < scores.size()) scores[static_cast<std::size_t>(id)] = kBanned;
    };
    if (n == 1) {
        for (const int id : history) ban(id);
        return;
    }
    const auto key = history.last(static_cast<std::size_t>(n) - 1);
    // The bound keeps the token after the match inside history, and so also stops the key from
    // matching itself at the end.
    for (int64_t j = 0; j + n <= count; ++j)
        if (std::equal(key.begin(), key.end(), history.begin() + j)) ban(history[static_cast<std::size_t>(j + n - 1)]);
}

// Joins two streams at their longest common run, sought in the last windowTokens of prefix and the
// first windowTokens of suffix. For 1, 2, 3, 4, 9 and 8, 3, 4, 5 with minMatch 2 and a window of
// 10, the run is 3, 4; prefix is cut after it and suffix continues from there, giving 1, 2, 3, 4,
// 5.
std::vector<int> CoherePipeline::mergeTokenStreams(const std::vector<int>& prefix, const std::vector<int>& suffix,
                                                   int windowTokens, int minMatch) {
    if (prefix.empty()) return suffix;
    if (suffix.empty()) return prefix;
    const std::size_t window = static_cast<std::size_t>(std::max(windowTokens, 0));
    const std::size_t tailLength = std::min(prefix.size(), window);
    const std::size_t headLength = std::min(suffix.size(), window);
    const int* tail = prefix.data() + (prefix.size() - tailLength);
    const int* head = suffix.data();

    // run[i][j]: the common run ending at tail position i and head position j (from 1).
    std::vector<std::size_t> previous(headLength + 1, 0);
    // Two rows replace the full table, since a cell needs only the one diagonally before it. Each
    // pass rewrites row[1] onwards and row[0] stays 0, so nothing stale survives the swap.
    std::vector<std::size_t> row(headLength + 1, 0);
    std::size_t best = 0;
    std::size_t bestTail = 0;
    std::size_t bestHead = 0;
    for (std::size_t i = 1; i <= tailLength; ++i) {
        for (std::size_t j = 1; j <= headLength; ++j) {
            row[j] = tail[i - 1] == head[j - 1] ? previous[j - 1] + 1 : 0;
            // Among runs of equal length the one ending latest in prefix wins, which cuts the
            // fewest tokens from it; for the same tail position the earliest in suffix is kept.
            if (row[j] > best || (row[j] == best && row[j] > 0 && i > bestTail)) {
                best = row[j];
                bestTail = i;
                bestHead = j;
            }
        }
        std::swap(previous, row);
    }
    // The second condition limits what the join throws away: the tokens after the run in prefix
    // plus those up to the run's end in suffix. In the example above that is 1 + 3 = 4. A short or
    // badly placed match is taken for chance.
    if (best > 0 && best >= static_cast<std::size_t>(std::max(minMatch, 0)) &&
        (tailLength - bestTail) + bestHead <= window) {
        std::vector<int> merged(prefix.begin(), prefix.end() - static_cast<std::ptrdiff_t>(tailLength - bestTail));
        merged.insert(merged.end(), suffix.begin() + static_cast<std::ptrdiff_t>(bestHead), suffix.end());
        return merged;
    }
    // Without an accepted run both streams are kept whole, so no token is lost, though words heard
    // in both windows may appear twice.
    std::vector<int> merged = prefix;
    merged.insert(merged.end(), suffix.begin(), suffix.end());
    return merged;
}

}  // namespace vocalith
