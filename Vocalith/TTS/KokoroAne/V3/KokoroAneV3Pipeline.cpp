#include "Vocalith/TTS/KokoroAne/V3/KokoroAneV3Pipeline.hpp"

#include "Vocalith/Shared/ModelBuffers/MLModelOperations.hpp"
#include "Vocalith/TTS/KokoroAne/KokoroAneConstants.hpp"
#include "Vocalith/TTS/KokoroAne/Pipeline/KokoroAneArrays.hpp"
#include "Vocalith/TTS/KokoroAne/V3/KokoroAneV3Assets.hpp"
#include "Vocalith/TTS/KokoroAne/V3/KokoroAneV3Error.hpp"
#include "platform/concurrency/Cancellation.hpp"
#include "platform/coreml/BundleFile.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "platform/host/BoundedFile.hpp"
#include "platform/host/Random.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <system_error>

namespace vocalith {
namespace fs = std::filesystem;
namespace {

using coreml::MLFeatureProvider;
using coreml::MLFeatureValue;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using V3Array = std::shared_ptr<MLMultiArray>;
using V3Inputs = std::map<std::string, V3Array>;

constexpr std::int64_t kV3StyleHalf = 128;
constexpr std::int64_t kV3PitchPerFrame = 2;
constexpr std::int64_t kV3HarmonicColumnsPerFrame = 120;
constexpr std::int64_t kV3HarmonicRows = 22;
constexpr float kV3SourceWeight = 1.0f / 1024.0f;
constexpr const char* kV3EntryText = "Expected 2...512 valid tokens, finite 256-value style and positive speed";

double v3Milliseconds(std::chrono::steady_clock::time_point start) {
    const auto end = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::milli>(end - start).count();
}

KokoroAneV3Error v3BrokenOutput(const std::string& name) {
    return KokoroAneV3Error::invalidInput("Invalid model output: " + name);
}

// By value: the provider hands out a copy of its feature value, which ends with this call.
V3Array v3Output(const MLFeatureProvider& provider, const std::string& name) {
    const std::optional<MLFeatureValue> value = provider.featureValue(name);
    if (!value || !value->multiArrayValue()) throw KokoroAneV3Error::missingOutput(name);
    return value->multiArrayValue();
}

V3Array v3Copy16(const MLFeatureProvider& provider, const std::string& name) {
    const V3Array array = v3Output(provider, name);
    return KokoroAneArrays::float16Array(array->shape(), *array);
}

// The later stages resize the time axis of these, which needs [1, T] or [1, C, T].
void v3RequireTimeShape(const MLMultiArray& array, const std::string& name) {
    const auto& shape = array.shape();
    if ((shape.size() != 2 && shape.size() != 3) || shape[0] != 1) throw v3BrokenOutput(name);
}

std::vector<float> v3Filled(std::int64_t count, float value) {
    return std::vector<float>(static_cast<std::size_t>(count), value);
}

struct V3ModelEntry {
    std::string key;
    std::string baseName;
    coreml::MLComputeUnits units;
    bool lowPrecision;
};

}  // namespace

std::vector<std::int64_t> KokoroAneV3Pipeline::buckets(const fs::path& folder, const std::string& prefix) {
    std::set<std::int64_t> sizes;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        const fs::path& path = entry.path();
        if (path.extension() != ".mlpackage" && path.extension() != ".mlmodelc") continue;
        const std::string name = path.filename().string();
        if (name.rfind(prefix, 0) != 0) continue;
        std::string number = path.stem().string().substr(prefix.size());
        if (!number.empty() && number[0] == '+') number.erase(0, 1);
        std::int64_t size = 0;
        const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), size);
        if (number.empty() || error != std::errc() || end != number.data() + number.size()) continue;
        sizes.insert(size);
    }
    return {sizes.begin(), sizes.end()};
}

std::shared_ptr<coreml::MLModel> KokoroAneV3Pipeline::open(const fs::path& folder, const std::string& baseName,
                                                           coreml::MLComputeUnits units, bool lowPrecision) {
    const fs::path compiled = folder / (baseName + ".mlmodelc");
    const fs::path package = folder / (baseName + ".mlpackage");
    coreml::MLModelConfiguration configuration;
    configuration.computeUnits = units;
    configuration.allowLowPrecisionAccumulationOnGPU = lowPrecision;
    configuration.maximumElementOperations = KokoroAneConstants::maxElementOperations;
    std::error_code ignored;
    if (KokoroAneV3Assets::isCompiledBundle(compiled)) {
        try {
            return coreml::MLModel::load(compiled, configuration);
        } catch (const coreml::MLModelError& error) {
            // A bundle this runtime cannot run is no damaged bundle: removing it would only have
            // the asset fetcher bring it back at every start.
            if (error.kind() == coreml::MLModelError::Kind::backendUnavailable) throw;
            fs::remove_all(compiled, ignored);
            if (!fs::exists(package, ignored)) throw;
        }
    } else if (fs::exists(fs::symlink_status(compiled, ignored))) {
        fs::remove_all(compiled, ignored);
    }
    if (!fs::exists(package, ignored)) throw KokoroAneV3Error::missingModel(baseName);

    const fs::path built = coreml::MLModel::compileModel(package);
    const fs::path temporary = compiled.string() + "." + platform::uuidString();
    struct Cleanup {
        const fs::path& temporary;
        const fs::path& built;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(temporary, ec);
            fs::remove_all(built.parent_path(), ec);
        }
    } cleanup{temporary, built};
    platform::copyBoundedFolder(built, temporary, coreml::kMaxWeightFileBytes);
    // Never over a bundle another opener has put in place meanwhile.
    if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, compiled.c_str(), RENAME_NOREPLACE) != 0) {
        const int error = errno;
        if (!fs::exists(fs::symlink_status(compiled, ignored)))
            throw std::system_error(error, std::generic_category(), "Cannot move the compiled " + baseName);
    }
    return coreml::MLModel::load(compiled, configuration);
}

KokoroAneV3Pipeline::KokoroAneV3Pipeline(const fs::path& baseDirectory, const fs::path& fastDirectory,
                                         const fs::path& decoderDirectory)
    : source_(fastDirectory / "native-source.json") {
    albertBuckets_ = buckets(fastDirectory, "KokoroAlbert_");
    decoderBuckets_ = buckets(decoderDirectory, "KokoroDecoderPre_");
    if (albertBuckets_.empty() || decoderBuckets_.empty()) throw KokoroAneV3Error::missingModel("Static buckets");

    using Units = coreml::MLComputeUnits;
    for (const std::string key : {"Albert", "PostAlbert", "Alignment", "Prosody", "Noise", "Vocoder", "Tail"}) {
        const bool versioned = key == "Noise" || key == "Prosody" || key == "Tail";
        const bool graphics = key == "Noise" || key == "Tail";
        models_[key] = open(baseDirectory, "Kokoro" + key + (versioned ? "_v2" : ""),
                            graphics ? Units::cpuAndGPU : Units::cpuAndNeuralEngine, true);
    }
    for (const std::int64_t size : albertBuckets_)
        models_["Albert_" + std::to_string(size)] =
            open(fastDirectory, "KokoroAlbert_" + std::to_string(size), Units::cpuAndNeuralEngine, false);
    for (const std::int64_t size : decoderBuckets_)
        models_["Decoder_" + std::to_string(size)] =
            open(decoderDirectory, "KokoroDecoderPre_" + std::to_string(size), Units::cpuAndNeuralEngine, false);
    models_["SourceGenerator"] = open(fastDirectory, "KokoroSourceGenerator", Units::cpuAndGPU, false);
}

std::shared_ptr<MLMultiArray> KokoroAneV3Pipeline::resizeTime(const MLMultiArray& array, std::int64_t length) {
    const std::vector<std::int64_t>& shape = array.shape();
    if ((shape.size() != 2 && shape.size() != 3) || shape[0] != 1 ||
        array.dataType() != MLMultiArrayDataType::float16 || length < 1)
        throw KokoroAneV3Error::invalidInput("Invalid resize shape");
    std::vector<std::int64_t> resized = shape;
    resized.back() = length;
    V3Array result = KokoroAneArrays::makeArray(resized, MLMultiArrayDataType::float16);
    const std::int64_t channels = shape.size() == 3 ? shape[1] : 1;
    const std::int64_t old = shape.back();
    const std::int64_t channelStride = shape.size() == 3 ? array.strides()[1] : 0;
    const std::int64_t timeStride = array.strides().back();
    const auto* from = static_cast<const std::uint16_t*>(array.dataPointer());
    auto* to = static_cast<std::uint16_t*>(result->dataPointer());
    const std::int64_t kept = std::min(old, length);
    for (std::int64_t c = 0; c < channels; ++c)
        for (std::int64_t t = 0; t < kept; ++t) to[c * length + t] = from[c * channelStride + t * timeStride];
    return result;
}

KokoroAneV3Pipeline::Result KokoroAneV3Pipeline::synthesize(std::span<const std::int32_t> inputIds,
                                                            std::span<const float> style, float speed,
                                                            std::stop_token stop) {
    bool valid = inputIds.size() >= 2 && inputIds.size() <= 512 && style.size() == 2 * kV3StyleHalf &&
                 std::isfinite(speed) && speed > 0 && speed >= 0x1p-24f && speed <= 65504.0f;
    for (const std::int32_t id : inputIds) valid = valid && static_cast<std::uint32_t>(id) <= maxTokenId;
    for (const float value : style) valid = valid && std::isfinite(value);
    if (!valid) throw KokoroAneV3Error::invalidInput(kV3EntryText);
    const std::lock_guard guard(lock_);
    return run(inputIds, style, speed, stop);
}

KokoroAneV3Pipeline::Result KokoroAneV3Pipeline::run(std::span<const std::int32_t> inputIds,
                                                     std::span<const float> style, float speed,
                                                     const std::stop_token& stop) {
    Result result;
    const auto predict = [&](const std::string& key, V3Inputs inputs) {
        const auto found = models_.find(key);
        if (found == models_.end()) throw KokoroAneV3Error::missingModel(key);
        const coreml::MLModel& model = *found->second;
        const auto start = std::chrono::steady_clock::now();
        std::map<std::string, MLFeatureValue> features;
        for (auto& [name, array] : inputs) {
            const auto declared = model.modelDescription().inputDescriptionsByName.find(name);
            if (declared != model.modelDescription().inputDescriptionsByName.end() &&
                declared->second.multiArrayConstraint) {
                const MLMultiArrayDataType wanted = declared->second.multiArrayConstraint->dataType;
                if (wanted == MLMultiArrayDataType::float16 && array->dataType() != wanted)
                    array = KokoroAneArrays::float16Array(array->shape(), *array);
                else if (wanted == MLMultiArrayDataType::float32 && array->dataType() != wanted)
                    array = KokoroAneArrays::float32Array(array->shape(), *array);
            }
            features.emplace(name, MLFeatureValue::featureValueWithMultiArray(array));
        }
        platform::checkCancellation(stop);
        const coreml::MLDictionaryFeatureProvider provider(std::move(features));
        std::shared_ptr<MLFeatureProvider> outputs = stoppablePrediction(model, provider, stop);
        result.timings[key] = v3Milliseconds(start);
        return outputs;
    };

    const auto tokens = static_cast<std::int64_t>(inputIds.size());
    const std::span<const float> styleTimbre = style.first(kV3StyleHalf);
    const std::span<const float> styleS = style.subspan(kV3StyleHalf);
    const V3Array ids = KokoroAneArrays::int32Array({1, tokens}, inputIds);
    const V3Array mask = KokoroAneArrays::int32Array({1, tokens}, std::vector<std::int32_t>(inputIds.size(), 1));
    const V3Array style16 = KokoroAneArrays::float16Array({1, kV3StyleHalf}, styleS);
    const V3Array timbre16 = KokoroAneArrays::float16Array({1, kV3StyleHalf}, styleTimbre);
    const V3Array speed16 = KokoroAneArrays::float16Array({1}, std::span(&speed, 1));

    // Encoder: the smallest bucket that holds the tokens, padded with zero ids and mask.
    V3Array bertDur;
    const auto bucket = std::lower_bound(albertBuckets_.begin(), albertBuckets_.end(), tokens);
    if (bucket != albertBuckets_.end()) {
        const std::int64_t size = *bucket;
        std::vector<std::int32_t> paddedIds(inputIds.begin(), inputIds.end());
        paddedIds.resize(static_cast<std::size_t>(size), 0);
        std::vector<std::int32_t> paddedMask(static_cast<std::size_t>(size), 0);
        std::fill_n(paddedMask.begin(), tokens, 1);
        const auto out = predict("Albert_" + std::to_string(size),
                                 {{"input_ids", KokoroAneArrays::int32Array({1, size}, paddedIds)},
                                  {"attention_mask", KokoroAneArrays::int32Array({1, size}, paddedMask)}});
        std::vector<float> values = KokoroAneArrays::readFloats(*v3Output(*out, "bert_dur"));
        if (static_cast<std::int64_t>(values.size()) < tokens * encoderWidth) throw v3BrokenOutput("bert_dur");
        values.resize(static_cast<std::size_t>(tokens * encoderWidth));
        bertDur = KokoroAneArrays::float16Array({1, tokens, encoderWidth}, values);
    } else {
        const auto out = predict("Albert", {{"input_ids", ids}, {"attention_mask", mask}});
        bertDur = v3Copy16(*out, "bert_dur");
    }

    // Durations: refused beyond the limit before rounding, then at least one frame each.
    auto out = predict("PostAlbert", {{"bert_dur", bertDur},
                                      {"input_ids", ids},
                                      {"attention_mask", mask},
                                      {"style_s", style16},
                                      {"speed", speed16}});
    const std::vector<float> durationValues = KokoroAneArrays::readFloats(*v3Output(*out, "duration"));
    for (const float value : durationValues)
        if (!std::isfinite(value) || value < 0 || value > static_cast<float>(maxAcousticFrames))
            throw KokoroAneV3Error::invalidInput("Invalid predicted durations");
    std::int64_t frames = 0;
    for (const float value : durationValues) {
        const auto duration = std::max<std::int32_t>(1, static_cast<std::int32_t>(std::round(value)));
        result.predictedDurations.push_back(duration);
        frames += duration;
    }
    if (frames < 2 || frames > maxAcousticFrames)
        throw KokoroAneV3Error::invalidInput("Audio exceeds 2000-frame limit");
    if (static_cast<std::int64_t>(result.predictedDurations.size()) != tokens) throw v3BrokenOutput("duration");
    const V3Array predDur = KokoroAneArrays::int32Array({1, tokens}, result.predictedDurations);
    const V3Array d = v3Copy16(*out, "d");
    const V3Array tEn = v3Copy16(*out, "t_en");

    out = predict("Alignment", {{"pred_dur", predDur}, {"d", d}, {"t_en", tEn}});
    const V3Array asr = v3Copy16(*out, "asr");
    const V3Array en = v3Copy16(*out, "en");
    v3RequireTimeShape(*asr, "asr");

    out = predict("Prosody", {{"en", en}, {"style_s", style16}});
    const V3Array f0Raw = v3Output(*out, "F0");
    const V3Array f016 = KokoroAneArrays::float16Array(f0Raw->shape(), *f0Raw);
    const V3Array n16 = v3Copy16(*out, "N");
    if (f0Raw->count() != kV3PitchPerFrame * frames) throw v3BrokenOutput("F0");
    v3RequireTimeShape(*f016, "F0");
    v3RequireTimeShape(*n16, "N");

    std::vector<float> samples;
    const auto decoder = std::lower_bound(decoderBuckets_.begin(), decoderBuckets_.end(), frames);
    if (decoder != decoderBuckets_.end()) {
        const std::int64_t size = *decoder;
        const auto start = std::chrono::steady_clock::now();
        const std::vector<float> waveform = source_.waveform(KokoroAneArrays::readFloats(*f0Raw));
        const std::int64_t harColumns = kV3HarmonicColumnsPerFrame * frames + 1;
        const V3Array har = KokoroAneArrays::float32Array({1, kV3HarmonicRows, harColumns}, source_.spectrum(waveform));
        result.timings["NativeSource"] = v3Milliseconds(start);

        std::vector<float> decoderMask(static_cast<std::size_t>(size), 0.0f);
        std::fill_n(decoderMask.begin(), frames, 1.0f);
        out = predict("Decoder_" + std::to_string(size),
                      {{"asr", resizeTime(*asr, size)},
                       {"F0_curve", resizeTime(*f016, kV3PitchPerFrame * size)},
                       {"N_pred", resizeTime(*n16, kV3PitchPerFrame * size)},
                       {"style_timbre", timbre16},
                       {"mask", KokoroAneArrays::float16Array({1, 1, size}, decoderMask)}});
        const V3Array rawFeatures = v3Output(*out, "features");
        if (rawFeatures->dataType() != MLMultiArrayDataType::float16) throw v3BrokenOutput("features");
        v3RequireTimeShape(*rawFeatures, "features");
        const V3Array features = resizeTime(*rawFeatures, kV3PitchPerFrame * frames);

        const coreml::MLModel& generator = *models_.at("SourceGenerator");
        const auto& declared = generator.modelDescription().inputDescriptionsByName;
        V3Inputs inputs;
        if (declared.contains("ref_s")) {
            const auto ones = [](std::int64_t count) {
                return KokoroAneArrays::float32Array({1, 1, count}, v3Filled(count, 1.0f));
            };
            inputs = {{"x_pre", features},
                      {"har", har},
                      {"ref_s", KokoroAneArrays::float32Array({1, 2 * kV3StyleHalf}, style)},
                      {"mask", ones(kV3PitchPerFrame * frames)},
                      {"mask_x10", ones(20 * frames)},
                      {"mask_x60", ones(harColumns)}};
        } else {
            inputs = {{"features", features}, {"har", har}, {"style_timbre", timbre16}};
        }
        if (const auto weights = declared.find("weights_x10"); weights != declared.end()) {
            const std::vector<std::int64_t> shape = weights->second.multiArrayConstraint
                                                        ? weights->second.multiArrayConstraint->shape
                                                        : std::vector<std::int64_t>{};
            if (shape.size() == 1) throw KokoroAneV3Error::invalidInput("Invalid model input: weights_x10");
            const bool row = shape.size() >= 2 && shape[1] == 1;
            const auto filled = [&](std::int64_t count) {
                return KokoroAneArrays::float16Array(
                    row ? std::vector<std::int64_t>{1, 1, count} : std::vector<std::int64_t>{1, count, 1},
                    v3Filled(count, kV3SourceWeight));
            };
            inputs["weights_x10"] = filled(20 * frames);
            inputs["weights_x60"] = filled(harColumns);
        }
        out = predict("SourceGenerator", std::move(inputs));
        result.usedFastVocoder = true;
        const auto answer = [&](const char* name) -> V3Array {
            const std::optional<MLFeatureValue> value = out->featureValue(name);
            return value ? value->multiArrayValue() : nullptr;
        };
        if (const V3Array audio = answer("audio")) {
            samples = KokoroAneArrays::readFloats(*audio);
        } else if (const V3Array waveformOut = answer("waveform")) {
            samples = KokoroAneArrays::readFloats(*waveformOut);
        } else if (const V3Array xPre = answer("x_pre")) {
            out = predict("Tail", {{"x_pre", KokoroAneArrays::float32Array(xPre->shape(), *xPre)}});
            samples = KokoroAneArrays::readFloats(*v3Output(*out, "audio"));
        } else {
            throw KokoroAneV3Error::missingOutput("x_pre");
        }
    } else {
        out = predict("Noise", {{"F0_curve", KokoroAneArrays::float32Array(f0Raw->shape(), *f0Raw)},
                                {"style_timbre", KokoroAneArrays::float32Array({1, kV3StyleHalf}, styleTimbre)}});
        const V3Array source0 = v3Copy16(*out, "x_source_0");
        const V3Array source1 = v3Copy16(*out, "x_source_1");
        out = predict("Vocoder", {{"asr", asr},
                                  {"F0_curve", f016},
                                  {"N_pred", n16},
                                  {"style_timbre", timbre16},
                                  {"x_source_0", source0},
                                  {"x_source_1", source1}});
        const V3Array xPre = v3Output(*out, "x_pre");
        out = predict("Tail", {{"x_pre", KokoroAneArrays::float32Array(xPre->shape(), *xPre)}});
        samples = KokoroAneArrays::readFloats(*v3Output(*out, "audio"));
        result.usedFastVocoder = false;
    }

    if (static_cast<std::int64_t>(samples.size()) != samplesPerFrame * frames ||
        !std::all_of(samples.begin(), samples.end(), [](float s) { return std::isfinite(s); }))
        throw KokoroAneV3Error::invalidInput("Invalid audio output");
    result.samples = std::move(samples);
    result.acousticFrames = frames;
    return result;
}

}  // namespace vocalith
