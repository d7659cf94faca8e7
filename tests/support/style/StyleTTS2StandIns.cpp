/*
 * Turns the file name of a model bundle and a StyleKitScript into the JSON description of that
 * model, and works out the audio to expect from a list of ids. styleBundle is the hub: it matches
 * the whole name, declares inputs and outputs through the small helpers and passes the script's
 * fields on as executor parameters or as changed declarations. writeStyleTTS2Models runs it over a
 * fixed list of names. styleStaircase shares no data with the bundles but repeats the kit's timing
 * rule, so the two have to change together.
 */
#include "tests/support/style/StyleTTS2StandIns.hpp"

#include "tests/support/standin/WriteBundle.hpp"

#include <optional>
#include <stdexcept>

namespace testsupport {
namespace {

using namespace coreml::testing;
using nlohmann::json;

// The token or frame axis (the last unless given) may take any length from 1 up; the others are the
// model's own.
json styleFeature(const std::string& name, const std::string& dataType, std::vector<std::int64_t> shape,
                  std::optional<std::size_t> flexibleAxis = std::nullopt) {
    // The shape needs at least one dimension, since the default axis is size() - 1. With {1, 4, 2}
    // and axis 1 the ranges come out as [[1, 1], [1, -1], [2, 2]], where -1 leaves the upper end
    // open.
    const std::size_t flexible = flexibleAxis.value_or(shape.size() - 1);
    json ranges = json::array();
    for (std::size_t i = 0; i < shape.size(); ++i)
        ranges.push_back(i == flexible ? json{1, -1} : json{shape[i], shape[i]});
    return {{"name", name}, {"dataType", dataType}, {"shape", shape}, {"shapeRange", ranges}};
}

// Dimensions after the first may take any length from 1 up: a scripted "d_en" of another length.
json styleOpenFeature(const std::string& name, const std::string& dataType, std::vector<std::int64_t> shape) {
    // Unlike styleFeature this opens several axes at once: {2, 2, 57} gives [[2, 2], [1, -1], [1,
    // -1]], so a scripted batch of 2 stays fixed while the length is free.
    json ranges = json::array();
    for (std::size_t i = 0; i < shape.size(); ++i) ranges.push_back(i == 0 ? json{shape[i], shape[i]} : json{1, -1});
    return {{"name", name}, {"dataType", dataType}, {"shape", shape}, {"shapeRange", ranges}};
}

json styleBert(std::int64_t tokens, const StyleKitScript& script) {
    json params{{"tokens", tokens}};
    // The parameter is set only when the script holds a value, so the executor can tell an unset
    // length from a given one, 0 included.
    if (script.dEnLength) params["dEnLength"] = *script.dEnLength;
    if (script.dEnBatch) params["dEnBatch"] = *script.dEnBatch;
    const bool scripted = script.dEnLength || script.dEnBatch;
    // The scripted batch goes into the declared shape, but a scripted length does not: the last
    // dimension stays the token count, and the open range of styleOpenFeature is what admits
    // another length. Without a script the declaration is the plain fixed shape.
    const std::vector<std::int64_t> dEn{script.dEnBatch.value_or(1), 2, tokens};
    return mainFunctionDescription(
        {arrayDeclaration("tokens", {1, tokens}, "int32"), arrayDeclaration("attention_mask", {1, tokens}, "int32")},
        {arrayDeclaration("bert_dur", {1, tokens, 2}),
         scripted ? styleOpenFeature("d_en", "float16", dEn) : arrayDeclaration("d_en", dEn, "float16")},
        "styletts2-bert", params);
}

json styleSampler(std::int64_t tokens, const StyleKitScript& script) {
    return mainFunctionDescription(
        {arrayDeclaration("noise_init", {1, 1, 256}), arrayDeclaration("noises_aux", {4, 1, 1, 256}),
         arrayDeclaration("embedding", {1, tokens, 2}), arrayDeclaration("features", {1, 256})},
        {arrayDeclaration("s_pred", {1, 256})}, "styletts2-sampler",
        {{"tokens", tokens}, {"aux", script.samplerFromAux}});
}

}  // namespace

json styleBundle(const std::string& fileName, const StyleKitScript& script) {
    // The bundles' inputs are fixed to 57 tokens where the BERT and sampler models are.
    for (const std::int64_t bucket : {64, 128, 256}) {
        // The token count is read off the name by comparison, not by parsing:
        // "bert_fp16_t128.mlmodelc" matches in the second round and gives a model of 128 tokens. A
        // bucket outside the list falls through to the throw at the end.
        if (fileName == "bert_fp16_t" + std::to_string(bucket) + ".mlmodelc") return styleBert(bucket, script);
        if (fileName == "fused_diffusion_sampler_fp16_t" + std::to_string(bucket) + ".mlmodelc")
            return styleSampler(bucket, script);
    }
    if (fileName == "bert_fp16.mlmodelc") return styleBert(57, script);
    if (fileName == "fused_diffusion_sampler_fp16.mlmodelc") return styleSampler(57, script);
    if (fileName == "text_encoder_fp16.mlmodelc")
        return mainFunctionDescription(
            {styleFeature("tokens", "int32", {1, 4}), arrayDeclaration("input_lengths", {1}, "int32"),
             styleFeature("text_mask", "float32", {1, 4})},
            {styleFeature("t_en", "float16", {1, 2, 4})}, "styletts2-text-encoder", json::object());
    if (fileName == "ref_encoder_fp16.mlmodelc")
        return mainFunctionDescription({styleFeature("mel", "float32", {1, 1, 80, 4})},
                                       {arrayDeclaration("ref_s", {1, 256})}, "styletts2-ref-encoder", json::object());
    if (fileName == "duration_predictor_fp16.mlmodelc") {
        // Two objects in braces make a JSON array, which the loop below can extend. Axis 1 is the
        // flexible one in both outputs because tokens come before features here, while in "d_en"
        // they come last.
        json outputs{styleFeature("d", "float32", {1, 4, 2}, 1), styleFeature("logits", "float32", {1, 4, 8}, 1)};
        for (const auto& extra : script.extraDurationOutputs) outputs.push_back(arrayDeclaration(extra, {1}));
        return mainFunctionDescription(
            {styleFeature("d_en", "float32", {1, 2, 4}), arrayDeclaration("s", {1, 128}),
             styleFeature("text_mask", "float32", {1, 4})},
            outputs, "styletts2-duration",
            script.framesPerToken ? json{{"frames", *script.framesPerToken}} : json::object());
    }
    if (fileName == "fused_f0n_har_source.mlmodelc")
        return mainFunctionDescription({styleFeature("en", "float32", {1, 2, 4}), arrayDeclaration("s", {1, 128})},
                                       {styleFeature("F0", "float32", {1, 4}), styleFeature("N", "float32", {1, 4}),
                                        styleFeature("har_source", "float32", {1, 1, 1200})},
                                       "styletts2-f0n", json::object());
    // The default lengths across the stages agree on 4 frames: "asr" has 4 columns, "x_pre" 2 · 4
    // = 8, and "har_source" and "wav" 4 · 300 = 1200. Keep them in step when one changes.
    if (fileName == "decoder_pre_fp16.mlmodelc")
        return mainFunctionDescription(
            {styleFeature("asr", "float32", {1, 2, 4}), styleFeature("f0_pred", "float32", {1, 4}),
             styleFeature("n_pred", "float32", {1, 4}), arrayDeclaration("ref", {1, 128})},
            {styleFeature("x_pre", "float32", {1, 512, 8})}, "styletts2-decoder-pre",
            {{"extra", script.decoderPreExtra}});
    if (fileName == "decoder_upsample_fp16.mlmodelc") {
        json params = json::object();
        if (script.samples) params["samples"] = *script.samples;
        return mainFunctionDescription(
            {styleFeature("x_pre", "float32", {1, 512, 8}), arrayDeclaration("ref", {1, 128}),
             styleFeature("har_source", "float32", {1, 1, 1200})},
            {styleFeature("wav", "float32", {1, 1200})}, "styletts2-decoder-upsample", params);
    }
    // Reached for a misspelt name too, so a wrong fixture name fails at once instead of giving an
    // empty bundle.
    throw std::invalid_argument("no StyleTTS2 stand-in for " + fileName);
}

// Each name has to be one that styleBundle knows; otherwise it throws midway and the bundles
// written before it stay in the folder.
void writeStyleTTS2Models(const std::filesystem::path& folder, const StyleKitScript& script) {
    for (const char* name :
         {"text_encoder_fp16.mlmodelc", "bert_fp16.mlmodelc", "ref_encoder_fp16.mlmodelc",
          "fused_diffusion_sampler_fp16.mlmodelc", "duration_predictor_fp16.mlmodelc", "fused_f0n_har_source.mlmodelc",
          "decoder_pre_fp16.mlmodelc", "decoder_upsample_fp16.mlmodelc", "bert_fp16_t64.mlmodelc",
          "fused_diffusion_sampler_fp16_t64.mlmodelc", "bert_fp16_t128.mlmodelc",
          "fused_diffusion_sampler_fp16_t128.mlmodelc", "bert_fp16_t256.mlmodelc",
          "fused_diffusion_sampler_fp16_t256.mlmodelc"})
        coreml::testing::writeBundle(folder / name, styleBundle(name, script));
}

// Ids {1, 2} at level 0 last 2 and 3 frames, so the covering ids are 1 1 2 2 2; read one frame
// late they become 1 1 1 2 2, which is 900 samples of 0.001 and then 600 of 0.002. The durations
// are always 1 + id mod 4, so the result does not fit a kit scripted with framesPerToken.
std::vector<float> styleStaircase(const std::vector<std::int32_t>& ids, float level) {
    std::vector<std::int32_t> covering;
    // Ids must not be negative: -2 would give a count of -1, which the cast turns into a huge
    // number.
    for (const auto id : ids) covering.insert(covering.end(), static_cast<std::size_t>(1 + id % 4), id);
    std::vector<float> samples;
    for (std::size_t f = 0; f < covering.size(); ++f) {
        // The delay drops the last covering frame and doubles the first, so the total length is
        // unchanged. With no ids the loop does not run and index 0 is not read.
        const std::int32_t id = covering[f == 0 ? 0 : f - 1];
        // Summed in double and rounded once, as the kit writes its samples.
        samples.insert(samples.end(), styleSamplesPerFrame,
                       static_cast<float>(id / 1000.0 + static_cast<double>(level)));
    }
    return samples;
}

}  // namespace testsupport
