// Loading a model folder: metadata, locating (and compiling) each model, compute units, the
// decode paths on offer, prediction options with preallocated outputs, step buffers and warm-up.
#include "Vocalith/ASR/Parakeet/ASRError.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/Multilingual/MultilingualEnvironment.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/Multilingual/StreamingNemotronMultilingualAsrManager.hpp"
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/NemotronStreamingConfig.hpp"
#include "Vocalith/Shared/CheckedSize.hpp"
#include "Vocalith/Shared/Download/DomainError.hpp"
#include "Vocalith/Shared/ModelBuffers/MLModelOperations.hpp"
#include "Vocalith/Shared/ModelBuffers/ModelFeatures.hpp"
#include "Vocalith/Shared/TextUtils.hpp"
#include "platform/coreml/BundleFile.hpp"
#include "platform/host/BoundedFile.hpp"

#include <system_error>

namespace vocalith {
namespace {

using coreml::MLFeatureValue;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

// Moves a folder as the file manager does: a rename, else (across file systems) a copy and a
// removal of the source. Leaves no partial target behind.
void moveFolder(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& error) {
    std::filesystem::rename(from, to, error);
    // Only a move across file systems goes on to the copy. Any other rename failure goes back to
    // the caller in error, with the source still in place.
    if (!error || error != std::errc::cross_device_link) return;
    error.clear();
    try {
        // The compiled bundle holds folders and regular files only.
        platform::copyBoundedFolder(from, to, coreml::kMaxWeightFileBytes);
    } catch (const std::filesystem::filesystem_error& failure) {
        error = failure.code();
        // The cleanup gets its own error code, so the reason the copy failed is not overwritten.
        std::error_code ignored;
        std::filesystem::remove_all(to, ignored);
        return;
    }
    std::filesystem::remove_all(from, error);
}

}  // namespace

const std::set<std::string>& StreamingNemotronMultilingualAsrManager::loopbackOutputNames() {
    static const std::set<std::string> names{"h_out",          "c_out",         "cache_channel_out",
                                             "cache_time_out", "cache_len_out", "mel_cache_out"};
    return names;
}

// Lets an environment variable choose the compute units for one model. Case does not matter, so
// "cpu_only" works like "CPU_ONLY". An unset variable returns the base silently, and an unknown
// value returns it with a warning.
coreml::MLModelConfiguration StreamingNemotronMultilingualAsrManager::computeUnitOverride(
    const std::string& name, const coreml::MLModelConfiguration& base, const AppLogger& logger) {
    const auto raw = MultilingualEnvironment::value(name.c_str());
    if (!raw) return base;
    const std::string value = asciiUppercased(*raw);
    std::optional<coreml::MLComputeUnits> units;
    if (value == "CPU" || value == "CPU_ONLY") units = coreml::MLComputeUnits::cpuOnly;
    if (value == "CPU_AND_GPU") units = coreml::MLComputeUnits::cpuAndGPU;
    if (value == "ALL") units = coreml::MLComputeUnits::all;
    if (value == "CPU_AND_NE") units = coreml::MLComputeUnits::cpuAndNeuralEngine;
    if (!units) {
        logger.warning("Unknown value for " + name + ": " + value + "; ignoring");
        return base;
    }
    // A fresh configuration: the override keeps nothing of the base, low precision included.
    coreml::MLModelConfiguration configuration;
    configuration.computeUnits = *units;
    logger.info(name + "=" + value + " \u2192 MLComputeUnits." + std::to_string(static_cast<int32_t>(*units)));
    return configuration;
}

// Reads K from the second dimension of the declared encoder_proj input, so [1, 8, 640] gives 8. A
// missing input, a missing array constraint, or a dimension below 1 gives nullopt, and loadModels
// then leaves its K as it was. A window above maxSpeculativeWindow throws, which stops the load.
std::optional<int64_t> StreamingNemotronMultilingualAsrManager::speculativeWindow(const coreml::MLModel& batchedJoint) {
    const auto& inputs = batchedJoint.modelDescription().inputDescriptionsByName;
    const auto it = inputs.find("encoder_proj");
    if (it == inputs.end() || !it->second.multiArrayConstraint) return std::nullopt;
    const auto& shape = it->second.multiArrayConstraint->shape;
    if (shape.size() < 2 || shape[1] < 1) return std::nullopt;
    return checkedSize({shape[1]}, maxSpeculativeWindow, [&] {
        return ASRError::processingFailed("joint_noencproj_batched declares a speculative window of " +
                                          std::to_string(shape[1]) + " frames; at most " +
                                          std::to_string(maxSpeculativeWindow) + " are supported");
    });
}

// Allocates output arrays once so that predictions can write into them again and again. Results
// held in a backing are overwritten by the same model's next prediction, so they must be read or
// copied before then. A null model or one with no suitable output gives nullopt, and the decode
// code then uses default options.
std::optional<coreml::MLPredictionOptions> StreamingNemotronMultilingualAsrManager::makePredictionOptions(
    const std::shared_ptr<coreml::MLModel>& model) {
    if (!model) return std::nullopt;
    coreml::MLPredictionOptions options;
    for (const auto& [name, output] : model->modelDescription().outputDescriptionsByName) {
        if (loopbackOutputNames().contains(name) || !output.multiArrayConstraint) continue;
        const auto& constraint = *output.multiArrayConstraint;
        // Flexible outputs (a free dimension, or a shape chosen among several) cannot have one
        // backing that every prediction fits.
        if (constraint.shapeConstraint.type != coreml::MLMultiArrayShapeConstraintType::unspecified) continue;
        bool fixed = true;
        // A dimension below 1 gives no size to allocate, so one of them rules the output out.
        for (int64_t d : constraint.shape) fixed &= d >= 1;
        // No output of the family is larger than its encoder caches; the prediction makes its own
        // array for one that the description declares larger.
        if (!fixed || !checkedSize(constraint.shape, NemotronStreamingLimits::cacheElements)) continue;
        // A backing is an optimisation only: if its allocation fails, that output is left out and
        // the others are still tried.
        try {
            options.outputBackings[name] = MLMultiArray::make(constraint.shape, constraint.dataType);
        } catch (const coreml::MLMultiArrayError&) {
        } catch (const std::bad_alloc&) {}
    }
    if (options.outputBackings.empty()) return std::nullopt;
    return options;
}

// Finds a model that can be loaded, preferring the compiled form. If only the package exists, it
// is compiled and moved into the model folder, where the next load finds it at the first test.
// Throws when neither form is there.
std::filesystem::path StreamingNemotronMultilingualAsrManager::locateModelBundle(const std::filesystem::path& folder,
                                                                                 const std::string& compiled,
                                                                                 const std::string& uncompiled) const {
    const std::filesystem::path compiledPath = folder / compiled;
    if (std::filesystem::exists(compiledPath)) return compiledPath;
    const std::filesystem::path package = folder / uncompiled;
    if (!std::filesystem::exists(package))
        throw ASRError::processingFailed("Could not find " + compiled + " or " + uncompiled + " in " + folder.string());
    // The compiled names passed in by loadModels already end in .mlmodelc, so for them this is the
    // same path as compiledPath.
    std::filesystem::path cacheURL = compiledPath;
    cacheURL.replace_extension(".mlmodelc");
    logger_.info("Compiling " + uncompiled + " to .mlmodelc (first run only)...");
    const std::filesystem::path temporary = coreml::MLModel::compileModel(package);

    std::error_code error;
    // A folder cannot be renamed onto one with contents, so a leftover target goes first. An error
    // from the test or the removal skips the move and leads to the warning below.
    if (std::filesystem::exists(cacheURL, error)) std::filesystem::remove_all(cacheURL, error);
    if (!error) moveFolder(temporary, cacheURL, error);
    // Failing to cache is not fatal. In a folder that cannot be written, for instance, the model
    // loads from the temporary path, and since nothing was cached the next load compiles again.
    if (error) {
        logger_.warning("Could not cache compiled model next to .mlpackage (" + error.message() +
                        "); using temp path.");
        return temporary;
    }
    // The compiler's own temporary folder is empty now.
    std::error_code ignored;
    // This removal is not recursive, so a parent folder that still holds something is left alone,
    // and the resulting error is ignored.
    std::filesystem::remove(temporary.parent_path(), ignored);
    return cacheURL;
}

// Tests for both forms first, because locateModelBundle throws when neither exists. Absence is
// therefore nullopt, while an error during compilation of a package that does exist still reaches
// the caller.
std::optional<std::filesystem::path> StreamingNemotronMultilingualAsrManager::locateOptionalModelBundle(
    const std::filesystem::path& folder, const std::string& compiled, const std::string& uncompiled) const {
    if (!std::filesystem::exists(folder / compiled) && !std::filesystem::exists(folder / uncompiled))
        return std::nullopt;
    return locateModelBundle(folder, compiled, uncompiled);
}

// A null variable name means that the model has no override and uses mlConfiguration_. The work
// cap is applied last, so it also holds for the fresh configuration that an override creates.
std::shared_ptr<coreml::MLModel> StreamingNemotronMultilingualAsrManager::loadModel(const std::filesystem::path& bundle,
                                                                                    const char* computeUnitVariable) {
    const coreml::MLModelConfiguration configuration =
        computeUnitVariable ? computeUnitOverride(computeUnitVariable, mlConfiguration_, logger_) : mlConfiguration_;
    return coreml::MLModel::load(bundle, withWorkCap(configuration, NemotronStreamingLimits::elementOperations));
}

// The order matters. The configuration supplies the sizes and ids used by everything after it; the
// buffers need the loaded models; the warm-up needs the caches and states as well as the
// prediction options. The mutex is held for the whole load, so other code taking it waits until
// the models are ready.
void StreamingNemotronMultilingualAsrManager::loadModels(const std::filesystem::path& from) {
    std::lock_guard lock(mutex_);
    logger_.info("Loading Nemotron multilingual CoreML models from " + from.string() + "...");
    modelDirectory_ = from;
    const std::filesystem::path metadata = from / "metadata.json";
    if (!std::filesystem::exists(metadata))
        throw ASRError::processingFailed("metadata.json not found at " + metadata.string() +
                                         ". The multilingual variant requires it for prompt_dictionary and "
                                         "lang_tag_token_ids.");
    NemotronMultilingualStreamingConfig read = NemotronMultilingualStreamingConfig::read(metadata);
    // Checked before it is kept: every later size, shape and 32-bit id comes from it.
    read.validate();
    config_ = std::move(read);
    // Blank stands for "nothing emitted yet" as the first token given to the decoder.
    lastToken_ = static_cast<int32_t>(config_.blankIdx);
    currentPromptId_ = static_cast<int32_t>(config_.defaultPromptId);
    logger_.info("Loaded multilingual config: " + std::to_string(config_.chunkMs) +
                 "ms chunks, vocab=" + std::to_string(config_.vocabSize) + ", " + std::to_string(config_.numPrompts) +
                 " prompts, default=" + std::to_string(config_.defaultPromptId));
    melExtractor_.emplace(config_.melFeatures);
    prefetchMelExtractor_.emplace(config_.melFeatures);

    // The encoder is the one model that must exist: it goes through the locating call that throws,
    // while the models below are optional.
    encoder_ = loadModel(locateModelBundle(from, "encoder.mlmodelc", "encoder.mlpackage"), "VOCALITH_ENCODER_CU");
    if (encoderIsStateful()) {
        encoderState_ = encoder_->makeState();
        logger_.info("Loaded stateful encoder (MLState cache) \u2014 using ANE-resident cache path");
    }
    if (const auto url = locateOptionalModelBundle(from, "decoder.mlmodelc", "decoder.mlpackage"))
        decoder_ = loadModel(*url, "VOCALITH_DECODER_CU");
    if (const auto url = locateOptionalModelBundle(from, "joint.mlmodelc", "joint.mlpackage"))
        joint_ = loadModel(*url, "VOCALITH_JOINT_CU");
    if (const auto url =
            locateOptionalModelBundle(from, "decoder_joint_argmax.mlmodelc", "decoder_joint_argmax.mlpackage")) {
        decoderJointArgmax_ = loadModel(*url, "VOCALITH_DECODERJOINT_CU");
        logger_.info("Loaded decoder_joint_argmax \u2014 using triple-fusion inner-loop path");
    }
    // The fused models are loaded by preference, each only if the ones before it are absent. On a
    // fresh manager that finds decoder_joint_argmax, decoder_joint is therefore not loaded, and a
    // vocabulary bias can only be served by the separate decoder and joint.
    if (!decoderJointArgmax_) {
        if (const auto url = locateOptionalModelBundle(from, "decoder_joint_noencproj.mlmodelc",
                                                       "decoder_joint_noencproj.mlpackage")) {
            decoderJointNoEncProj_ = loadModel(*url, nullptr);
            logger_.info("Loaded decoder_joint_noencproj \u2014 using B3+B1 inner-loop path");
        }
    }
    if (!decoderJointArgmax_ && !decoderJointNoEncProj_) {
        if (const auto url = locateOptionalModelBundle(from, "decoder_joint.mlmodelc", "decoder_joint.mlpackage")) {
            decoderJoint_ = loadModel(*url, nullptr);
            logger_.info("Loaded decoder_joint \u2014 using merged inner-loop path");
        }
    }
    if (const auto url =
            locateOptionalModelBundle(from, "joint_noencproj_batched.mlmodelc", "joint_noencproj_batched.mlpackage")) {
        auto batched = loadModel(*url, "VOCALITH_JOINT_BATCHED_CU");
        // The window is read before the model is moved into its member. If the declared size is
        // refused, the exception leaves the member as it was.
        const auto window = speculativeWindow(*batched);
        jointNoEncProjBatched_ = std::move(batched);
        logger_.info("Loaded joint_noencproj_batched \u2014 smart speculative-blank path available");
        if (window) {
            jointNoEncProjBatchedK_ = *window;
            logger_.info("Speculative decoding K = " + std::to_string(jointNoEncProjBatchedK_) +
                         " (from joint_noencproj_batched encoder_proj input shape)");
        }
    }

    // This block only reports the state of speculative decoding. Neither the variable nor the
    // missing model changes what has been loaded above.
    const auto speculative = MultilingualEnvironment::value(MultilingualEnvironment::smartSpeculativeVariable);
    if (MultilingualEnvironment::disablesSmartSpeculative(speculative)) {
        logger_.info("Speculative decoding: explicitly disabled via VOCALITH_ENABLE_SMART_SPECULATIVE=" + *speculative);
    } else if (!jointNoEncProjBatched_) {
        const std::string line =
            "Speculative decoding: assets missing (joint_noencproj_batched.mlpackage); falling back to legacy inner "
            "loop";
        // Missing assets are worth a warning only if the variable was set; otherwise falling back
        // is the ordinary case and is logged as information.
        if (speculative)
            logger_.warning(line);
        else
            logger_.info(line);
    } else {
        logger_.info("Speculative decoding: enabled (default-on; assets present; K=" +
                     std::to_string(jointNoEncProjBatchedK_) + ")");
    }

    // Needs the configuration read above, because the language tag ids are handed to the tokenizer
    // here.
    tokenizer_ =
        std::make_shared<const NemotronMultilingualTokenizer>(from / "tokenizer.json", config_.langTagTokenIds);
    rebuildVocabularyBias();
    resetStates();

    preparePredictionBuffers();

    warmupModels();
    logger_.info("Nemotron multilingual models loaded successfully (" + std::to_string(config_.chunkMs) +
                 "ms chunks).");
}

void StreamingNemotronMultilingualAsrManager::warmupModels() {
    // Without the encoder and the full set of caches and states there are no valid inputs, so the
    // warm-up is skipped silently.
    if (!encoder_ || !cacheChannel_ || !cacheTime_ || !cacheLen_ || !hState_ || !cState_) return;
    // Every failure here is the model's to report at the first real chunk; the warm-up only primes.
    const auto attempt = [](const auto& run) {
        // Each run is guarded on its own, so one failing model does not keep the next from being
        // primed.
        try {
            run();
        } catch (const std::exception&) {}
    };
    attempt([&] {
        // Has the full chunk size, totalMelFrames, with mel_length set to match.
        auto mel = MLMultiArray::make({1, config_.melFeatures, config_.totalMelFrames}, MLMultiArrayDataType::float32);
        const coreml::MLDictionaryFeatureProvider input({
            {"mel", arrayValue(std::move(mel))},
            {"mel_length", arrayValue(int32Array({1}, config_.totalMelFrames))},
            {"cache_channel", arrayValue(cacheChannel_)},
            {"cache_time", arrayValue(cacheTime_)},
            {"cache_len", arrayValue(cacheLen_)},
            {"prompt_id", arrayValue(int32Array({1}, currentPromptId_))},
        });
        encoder_->prediction(input);
    });

    std::shared_ptr<MLMultiArray> token, length, step;
    // These arrays are shared by the decode models below. If one cannot be made, the rest of the
    // warm-up is abandoned, while the load itself still succeeds.
    try {
        token = int32Array({1, 1}, config_.blankIdx);
        length = int32Array({1}, 1);
        step = MLMultiArray::make({1, config_.encoderDim, 1}, MLMultiArrayDataType::float32);
    } catch (const std::exception&) {
        return;
    }
    // The two fused models below take the same five inputs that runDecodeStep gives them, so one
    // builder serves both.
    const auto fusedInput = [&] {
        return coreml::MLDictionaryFeatureProvider({{"token", arrayValue(token)},
                                                    {"token_length", arrayValue(length)},
                                                    {"h_in", arrayValue(hState_)},
                                                    {"c_in", arrayValue(cState_)},
                                                    {"encoder", arrayValue(step)}});
    };
    if (decoderJointArgmax_) {
        attempt([&] { decoderJointArgmax_->prediction(fusedInput()); });
    } else if (decoderJoint_) {
        attempt([&] { decoderJoint_->prediction(fusedInput()); });
    } else if (decoder_ && joint_) {
        attempt([&] {
            decoder_->prediction(coreml::MLDictionaryFeatureProvider({{"token", arrayValue(token)},
                                                                      {"token_length", arrayValue(length)},
                                                                      {"h_in", arrayValue(hState_)},
                                                                      {"c_in", arrayValue(cState_)}}));
        });
        // The joint gets a separately made array rather than the decoder's result, so it can be
        // primed even if the decoder run failed.
        attempt([&] {
            auto decoderOut = MLMultiArray::make({1, projectionWidth, 1}, MLMultiArrayDataType::float32);
            joint_->prediction(coreml::MLDictionaryFeatureProvider(
                {{"encoder", arrayValue(step)}, {"decoder", arrayValue(decoderOut)}}));
        });
    }
    // Uses the batch size K found at load and the same options as real decoding. This is why
    // preparePredictionBuffers has to run before the warm-up.
    if (jointNoEncProjBatched_) {
        attempt([&] {
            auto proj =
                MLMultiArray::make({1, jointNoEncProjBatchedK_, projectionWidth}, MLMultiArrayDataType::float32);
            auto decoderOut = MLMultiArray::make({1, projectionWidth, 1}, MLMultiArrayDataType::float32);
            const coreml::MLDictionaryFeatureProvider input(
                {{"encoder_proj", arrayValue(std::move(proj))}, {"decoder", arrayValue(std::move(decoderOut))}});
            jointNoEncProjBatched_->prediction(
                input, jointNoEncProjBatchedPredictionOptions_.value_or(coreml::MLPredictionOptions{}));
        });
    }
    logger_.info("Model warm-up complete");
}

// The prediction options and reusable per-step buffers of the models just loaded, made once per load.
void StreamingNemotronMultilingualAsrManager::preparePredictionBuffers() {
    // Every option set is assigned again, even for a model that is absent: makePredictionOptions
    // returns nullopt for it, which clears options left from an earlier load.
    encoderPredictionOptions_ = makePredictionOptions(encoder_);
    decoderPredictionOptions_ = makePredictionOptions(decoder_);
    jointPredictionOptions_ = makePredictionOptions(joint_);
    decoderJointPredictionOptions_ = makePredictionOptions(decoderJoint_);
    decoderJointArgmaxPredictionOptions_ = makePredictionOptions(decoderJointArgmax_);
    decoderJointNoEncProjPredictionOptions_ = makePredictionOptions(decoderJointNoEncProj_);
    jointNoEncProjBatchedPredictionOptions_ = makePredictionOptions(jointNoEncProjBatched_);
    // Returns null instead of throwing, because the decode code makes its own array whenever one
    // of these buffers is missing.
    const auto allocate = [](std::vector<int64_t> shape, MLMultiArrayDataType type) -> std::shared_ptr<MLMultiArray> {
        try {
            return MLMultiArray::make(std::move(shape), type);
        } catch (const coreml::MLMultiArrayError&) {
            return nullptr;
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
    };
    // Both step buffers are replaced outright, even by null, since encoderDim may differ between
    // model folders and a buffer of the old size would not fit.
    encoderStepBuf_ = allocate({1, config_.encoderDim, 1}, MLMultiArrayDataType::float32);
    encoderProjStepBuf_ = allocate({1, 1, projectionWidth}, MLMultiArrayDataType::float32);
    // The token and length shapes do not depend on the configuration, so an existing buffer stays
    // valid and is kept if the new allocation fails.
    if (auto token = allocate({1, 1}, MLMultiArrayDataType::int32)) tokenInputBuf_ = std::move(token);
    if (auto length = allocate({1}, MLMultiArrayDataType::int32)) {
        // Written once here and not again by the decode steps, which feed exactly one token at a
        // time.
        length->setValue(int64_t{0}, 1.0);
        tokenLenBuf_ = std::move(length);
    }
}

}  // namespace vocalith
