#include "tests/support/pocket/PocketPackWriter.hpp"

#include "tests/support/standin/WriteBundle.hpp"
#include "tools/programkit/pocket/SentencePieceModelWriter.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>

namespace testsupport::pocket {

using namespace coreml::testing;

namespace {

// Copies by iterator range, so zero bytes inside binary content are kept and do not end the text.
std::string textOf(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace

// Paths are relative to the repository root and start with packFolder. Nothing is written to disk;
// the caller decides where the pairs go.
std::vector<std::pair<std::string, std::string>> packFiles(const std::string& packFolder,
                                                           const PackFilesOptions& options) {
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> bundles{"cond_prefill.mlmodelc",    "flowlm_step.mlmodelc",
                                     "flowlm_stepv2.mlmodelc",   "cond_prefill_ane.mlmodelc",
                                     "flowlm_step_ane.mlmodelc", "flow_decoder_fused.mlmodelc",
                                     "mimi_decoder.mlmodelc"};
    if (options.stateModel) bundles.emplace_back("pocket_state.mlmodelc");
    if (options.packEncoder) bundles.emplace_back("mimi_encoderv3.mlmodelc");
    for (const auto& bundle : bundles) {
        // Each coremldata.bin holds its own bundle's name, so these files differ from bundle to
        // bundle, while the 64-byte weight files are all alike.
        files.emplace_back(packFolder + "/" + bundle + "/coremldata.bin", bundle);
        files.emplace_back(packFolder + "/" + bundle + "/weights/weight.bin", std::string(64, 'w'));
    }
    const std::string constants = packFolder + "/constants_bin/";
    std::vector<float> bos(32, 0.5f);
    files.emplace_back(constants + "bos_emb.bin", textOf(programkit::pocket::floatBytes(bos)));
    files.emplace_back(constants + "text_embed_table.bin",
                       textOf(programkit::pocket::floatBytes(std::vector<float>(2048, 0.25f))));
    // The two zero-filled files take their size from the options. A size of 0 still lists the
    // file, with empty content, rather than leaving it out.
    files.emplace_back(constants + "bos_before_voice.bin", std::string(options.bosBeforeVoiceBytes, '\0'));
    files.emplace_back(constants + "speaker_proj_weight.bin", std::string(options.projectionBytes, '\0'));
    files.emplace_back(constants + "tokenizer.model", textOf(programkit::pocket::characterModel()));
    files.emplace_back(
        constants + "alba.safetensors",
        textOf(programkit::pocket::safetensorsFile(programkit::pocket::voiceEntries({0, 1, 2, 3, 4, 5}, 2))));
    // These four entries lie outside the .mlmodelc bundles and constants_bin, so the list holds
    // more than the compiled models and their constants. Code that selects files from a pack has
    // something to pass over.
    files.emplace_back(packFolder + "/.DS_Store", "x");
    files.emplace_back(packFolder + "/verify.wav", "RIFF");
    files.emplace_back(packFolder + "/flowlm_step.mlpackage/Manifest.json", "{}");
    files.emplace_back(packFolder + "/constants/bos_emb.npy", "npy");
    return files;
}

// These two sit at the repository root, beside the pack folders rather than inside one, so their
// paths have no pack prefix.
std::vector<std::pair<std::string, std::string>> repositoryTopFiles(std::size_t projectionBytes) {
    return {{"encoder_recover_pinv.bin", std::string(projectionBytes, '\0')},
            {"mimi_encoderv2.mlmodelc/coremldata.bin", "shared encoder"}};
}

// Setting the array constraint matters beyond the shape: standInFeatures dereferences it without a
// check, so descriptions meant for writeStandInBundle should get their features from here.
coreml::MLFeatureDescription arrayFeature(const std::string& name, std::vector<std::int64_t> shape) {
    coreml::MLFeatureDescription feature;
    feature.name = name;
    feature.multiArrayConstraint = coreml::MLMultiArrayConstraint{};
    feature.multiArrayConstraint->shape = std::move(shape);
    return feature;
}

// Describes a step model by its outputs, three for each layer, with "sequence" as the sole input.
// The cache numbers run on across layers, odd for the values and even for the lengths, while the
// position counts layers from zero: layer 2 gives new_cache_5_kv, new_cache_6_len and pos_2.
coreml::MLModelDescription layerModelDescription(const LayerModelOptions& options) {
    std::vector<coreml::MLFeatureDescription> outputs;
    for (int i = 0; i < options.layers; ++i) {
        outputs.push_back(arrayFeature("new_cache_" + std::to_string(2 * i + 1) + "_kv", {2, 1, 512, 16, 64}));
        outputs.push_back(arrayFeature("new_cache_" + std::to_string(2 * i + 2) + "_len", {1, 1}));
        outputs.push_back(arrayFeature("pos_" + std::to_string(i), {1}));
    }
    // Without these two outputs the description still has its caches and positions, which leaves a
    // model that shows only the layer outputs.
    if (options.flowOutputs) {
        outputs.push_back(arrayFeature("transformer_out", {1, 1, 1024}));
        outputs.push_back(arrayFeature("eos_logit", {1, 1, 1}));
    }
    std::mt19937_64 generator(options.shuffleSeed);
    std::shuffle(outputs.begin(), outputs.end(), generator);
    coreml::MLModelDescription description;
    description.inputDescriptionsByName.emplace("sequence", arrayFeature("sequence", {1, 1, 32}));
    for (auto& output : outputs) description.outputDescriptionsByName.emplace(output.name, output);
    return description;
}

// Describes a decoder whose states go in under one name and come out under another, or under the
// same name when sameNames is set. Each output keeps the shape of its input, which is what ties
// the two together when the names differ.
coreml::MLModelDescription mimiDescription(bool sameNames) {
    coreml::MLModelDescription description;
    description.inputDescriptionsByName.emplace("latent", arrayFeature("latent", {1, 1, 32}));
    description.outputDescriptionsByName.emplace("audio", arrayFeature("audio", {1, 1, 1920}));
    const std::vector<std::pair<std::string, std::vector<std::int64_t>>> states{{"upsample_partial", {1, 512, 16}},
                                                                                {"attn0_cache", {2, 1, 8, 250, 64}},
                                                                                {"attn0_offset", {1}},
                                                                                {"conv0_prev", {1, 512, 6}},
                                                                                {"res0_conv0_prev", {1, 512, 6}}};
    // Numbers fall as the states advance: upsample_partial gets var_100 and res0_conv0_prev gets
    // var_96. The last two states share the shape {1, 512, 6}, so shape alone cannot tell them
    // apart, and name order would swap them: var_96 sorts before var_97, yet belongs to the later
    // state.
    int k = 100;
    for (const auto& [name, shape] : states) {
        description.inputDescriptionsByName.emplace(name, arrayFeature(name, shape));
        const std::string output = sameNames ? name : "var_" + std::to_string(k--);
        description.outputDescriptionsByName.emplace(output, arrayFeature(output, shape));
    }
    return description;
}

namespace {

nlohmann::json standInFeatures(const std::map<std::string, coreml::MLFeatureDescription>& features) {
    nlohmann::json list = nlohmann::json::array();
    // The map yields features by name, not by layer or by insertion. With five layers,
    // new_cache_10_len comes before new_cache_1_kv, because '0' sorts before '_'.
    for (const auto& [name, feature] : features) {
        list.push_back({{"name", name}, {"shape", feature.multiArrayConstraint->shape}});
    }
    return list;
}

}  // namespace

// Gives every listed function the same inputs and outputs, taken from the one description, and the
// "zeros" executor. An empty function list writes a document with no functions.
void writeStandInBundle(const std::filesystem::path& bundle, const coreml::MLModelDescription& description,
                        const std::vector<std::string>& functions) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& function : functions) {
        list.push_back({{"name", function},
                        {"inputs", standInFeatures(description.inputDescriptionsByName)},
                        {"outputs", standInFeatures(description.outputDescriptionsByName)},
                        {"executor", {{"kind", "zeros"}}}});
    }
    // The inner braces form a key and value pair, so nlohmann::json builds an object with the key
    // "functions" here, not an array.
    const nlohmann::json document{{"functions", list}};
    const std::string text = document.dump();
    programkit::pocket::writeBytes(bundle / "standin.json", std::vector<std::uint8_t>(text.begin(), text.end()));
    programkit::pocket::writeBytes(bundle / "coremldata.bin", {0});
}

namespace {

// Stays an aggregate so that the tables below can write a name and a shape and let the rest
// default to a required float32 array. Those lists are positional, so the field order must not
// change.
struct KitFeature {
    std::string name;
    std::vector<std::int64_t> shape;
    std::string dataType = "float32";
    bool optional = false;
};

nlohmann::json kitFeatures(const std::vector<KitFeature>& features) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& f : features)
        list.push_back({{"name", f.name}, {"shape", f.shape}, {"dataType", f.dataType}, {"optional", f.optional}});
    return list;
}

}  // namespace

namespace {

// Shared last step of the kit writers: both files are written on each call, so a bundle always
// gets its document and its marker file together.
void writeKitDocument(const std::filesystem::path& bundle, const nlohmann::json& document) {
    const std::string text = document.dump();
    programkit::pocket::writeBytes(bundle / "standin.json", std::vector<std::uint8_t>(text.begin(), text.end()));
    programkit::pocket::writeBytes(bundle / "coremldata.bin", {0});
}

// Writes the model that keeps its caches as states instead of passing them as features. The states
// are declared once at the top of the document, beside the functions, so "prefill" and "generate"
// name the same caches and neither lists them as inputs or outputs.
void writeKitStateBundle(const std::filesystem::path& bundle, const programkit::pocket::KitOptions& options) {
    nlohmann::json states = nlohmann::json::array();
    for (int i = 0; i < options.layers; ++i)
        for (const std::string prefix : {"k_cache", "v_cache"}) {
            // Two half-precision states for each layer, in the order k_cache0, v_cache0, k_cache1
            // and so on. When strides are given, the same ones are put on every state.
            nlohmann::json state = arrayDeclaration(prefix + std::to_string(i), {1, 512, 16, 64}, "float16");
            if (options.stateStrides) state["strides"] = *options.stateStrides;
            states.push_back(state);
        }
    // Unless stateNewPosition is set, "prefill" declares no outputs at all, and its result lies in
    // the states alone.
    std::vector<KitFeature> prefillOutputs;
    if (options.stateNewPosition) prefillOutputs.push_back({"new_position", {1}});
    // Both functions receive these same parameters. The two logit keys are left out when unset,
    // not written as null, so a reader can tell an absent value from a given one.
    nlohmann::json params{{"k", options.eosAfter}};
    if (options.quietLogit) params["before"] = *options.quietLogit;
    if (options.speechEndLogit) params["after"] = *options.speechEndLogit;
    nlohmann::json document{
        {"states", states},
        {"functions",
         {functionDescription("prefill",
                              kitFeatures({{"conditioning", {1, 256, 1024}}, {"valid_len", {1}}, {"position", {1}}}),
                              kitFeatures(prefillOutputs), "pocket-state", params),
          functionDescription(
              "generate", kitFeatures({{"sequence", {1, 1, 32}}, {"latent_init", {1, 32}}, {"position", {1}}}),
              kitFeatures({{"latent_final", {1, 32}, options.halfLatent ? "float16" : "float32"}, {"is_eos", {1}}}),
              "pocket-state", params)}}};
    if (options.failingPrediction) document["failures"] = {{"prediction", *options.failingPrediction}};
    writeKitDocument(bundle, document);
}

void writeKitEncoderBundle(const std::filesystem::path& bundle, const programkit::pocket::KitOptions& options) {
    // The transposed flag travels only as a parameter. The declared shape stays {1, 125,
    // encoderWidth} whichever way it is set.
    const nlohmann::json params{{"output", "conditioning"}, {"transposed", options.transposedConditioning}};
    writeKitDocument(bundle, mainFunctionDescription(kitFeatures({{"audio", {1, 1, 240000}}}),
                                                     kitFeatures({{"conditioning",
                                                                   {1, 125, options.encoderWidth},
                                                                   options.halfConditioning ? "float16" : "float32"}}),
                                                     "pocket-mimi-encoder", params));
}

}  // namespace

// Writes one bundle of the kit with a single main function. The steps depend on their order: the
// layer caches come first, the model's own features follow, and output changes are applied once
// both lists and the parameters are complete.
void writeKitBundle(const std::filesystem::path& bundle, programkit::pocket::KitModel model,
                    const programkit::pocket::KitOptions& options) {
    // These two build and write their whole document themselves, so the output changes further
    // down do not reach them.
    if (model == programkit::pocket::KitModel::state) return writeKitStateBundle(bundle, options);
    if (model == programkit::pocket::KitModel::mimiEncoder) return writeKitEncoderBundle(bundle, options);
    std::vector<KitFeature> inputs;
    std::vector<KitFeature> outputs;
    nlohmann::json params = nlohmann::json::object();
    std::string kind;
    const bool layered = model == programkit::pocket::KitModel::condStep ||
                         model == programkit::pocket::KitModel::condPrefill ||
                         model == programkit::pocket::KitModel::flowLMStep;
    if (layered) {
        // The joint layout holds both halves of a layer's cache in one array with a leading axis
        // of 2; the split layout has two arrays without that axis. Either way a layer has 2 x 512
        // x 16 x 64 = 1,048,576 elements.
        const std::vector<std::int64_t> cacheShape =
            options.split ? std::vector<std::int64_t>{1, 512, 16, 64} : std::vector<std::int64_t>{2, 1, 512, 16, 64};
        // These lists carry output names to the executor. Entry i belongs to layer i in each of
        // them, so they must grow in step.
        nlohmann::json caches = nlohmann::json::array(), vCaches = nlohmann::json::array(),
                       positions = nlohmann::json::array();
        for (int i = 0; i < options.layers; ++i) {
            const std::string index = std::to_string(i);
            if (options.split) {
                inputs.push_back({"k_cache" + index, cacheShape});
                inputs.push_back({"v_cache" + index, cacheShape});
                outputs.push_back({"new_k_cache" + index, cacheShape});
                outputs.push_back({"new_v_cache" + index, cacheShape});
                outputs.push_back({"new_position" + index, {1}});
                caches.push_back("new_k_cache" + index);
                vCaches.push_back("new_v_cache" + index);
                positions.push_back("new_position" + index);
            } else {
                inputs.push_back({"cache" + index, cacheShape});
                // For layer 1 the input is cache1 and the outputs are new_cache_3_kv,
                // new_cache_4_len and pos_1. The length output is declared as a feature but is not
                // named in the parameters.
                const std::string cache = "new_cache_" + std::to_string(2 * i + 1) + "_kv";
                outputs.push_back({cache, cacheShape});
                outputs.push_back({"new_cache_" + std::to_string(2 * i + 2) + "_len", {1, 1}});
                outputs.push_back({"pos_" + index, {1}});
                caches.push_back(cache);
                positions.push_back("pos_" + index);
            }
            inputs.push_back({"position" + index, {1}});
        }
        params["caches"] = caches;
        params["positions"] = positions;
        if (options.split) params["vCaches"] = vCaches;
    }
    switch (model) {
        case programkit::pocket::KitModel::condStep:
        case programkit::pocket::KitModel::condPrefill:
            kind = "pocket-conditioner";
            // Prefill takes up to 256 conditioning rows in one call, so it also needs valid_len to
            // say how many count. The step form takes one row and needs no such input.
            if (model == programkit::pocket::KitModel::condPrefill) {
                inputs.push_back({"conditioning", {1, 256, 1024}});
                inputs.push_back({"valid_len", {1}});
            } else {
                inputs.push_back({"conditioning", {1, 1, 1024}});
            }
            break;
        case programkit::pocket::KitModel::flowLMStep: {
            kind = "pocket-flowlm-step";
            inputs.push_back({"sequence", {1, 1, 32}});
            if (!options.split) inputs.push_back({"bos_emb", {32}});
            // The end output has a different name in each layout but the same shape. The name goes
            // into the parameters as well, so one executor kind serves both layouts.
            const std::string eos = options.split ? "is_eos" : "eos_logit";
            outputs.push_back({"transformer_out", {1, 1, 1024}});
            outputs.push_back({eos, {1, 1, 1}});
            params["transformer"] = "transformer_out";
            params["eos"] = eos;
            params["k"] = options.eosAfter;
            if (options.quietLogit) params["before"] = *options.quietLogit;
            if (options.speechEndLogit) params["after"] = *options.speechEndLogit;
            break;
        }
        case programkit::pocket::KitModel::flowDecoder:
            kind = "pocket-flow-decoder";
            // This shape has one axis fewer than the {1, 1, 1024} that the step model declares
            // under the same name. The 1024 elements match, but a caller has to reshape between
            // the two.
            inputs.push_back({"transformer_out", {1, 1024}});
            inputs.push_back({"latent_init", {1, 32}});
            outputs.push_back({"latent_final", {1, 32}});
            params["output"] = "latent_final";
            break;
        case programkit::pocket::KitModel::mimiDecoder: {
            kind = "pocket-mimi-decoder";
            inputs.push_back({"latent", {1, 32}});
            outputs.push_back({"audio", {1, 1, 1920}, options.halfAudio ? "float16" : "float32"});
            nlohmann::json states = nlohmann::json::array();
            int k = 1;
            for (const auto& [name, shape] : programkit::pocket::kitMimiStates()) {
                // Outputs are numbered upwards from var_1 in the order of the state table. The
                // names say nothing about the state, so the pairs stored below are what links each
                // input to its output.
                const std::string output = "var_" + std::to_string(k++);
                inputs.push_back({name, shape});
                outputs.push_back({output, shape});
                states.push_back({name, output});
            }
            params["audio"] = "audio";
            params["states"] = states;
            break;
        }
        // Both models have already returned above; the cases are here so that the switch names
        // every model the function handles.
        case programkit::pocket::KitModel::state:
        case programkit::pocket::KitModel::mimiEncoder: break;
    }
    // Renames reach the kit's names too; a left-out output stays named there.
    for (const auto& [from, to] : options.outputChanges) {
        const auto it =
            std::find_if(outputs.begin(), outputs.end(), [&](const KitFeature& f) { return f.name == from; });
        // A change for an output this model lacks is skipped, which lets one list of changes serve
        // several models and both layouts. Changes run in order, so a later one must use the name
        // that an earlier one gave.
        if (it == outputs.end()) continue;
        if (!to) {
            outputs.erase(it);
            continue;
        }
        it->name = *to;
        // Compares against the old name, which belongs to the options and so is unaffected by the
        // assignment above. Only values are replaced, not parameter keys.
        const auto rename = [&](nlohmann::json& value) {
            if (value.is_string() && value.get<std::string>() == from) value = *to;
        };
        for (auto& [key, value] : params.items()) {
            rename(value);
            // Two levels are enough for the parameters built here: plain lists such as "caches",
            // and the mimi "states", whose elements are themselves pairs of input and output name.
            if (value.is_array())
                for (auto& element : value) {
                    rename(element);
                    if (element.is_array())
                        for (auto& inner : element) rename(inner);
                }
        }
    }
    nlohmann::json document = mainFunctionDescription(kitFeatures(inputs), kitFeatures(outputs), kind, params);
    if (options.failingPrediction) document["failures"] = {{"prediction", *options.failingPrediction}};
    writeKitDocument(bundle, document);
}

// Writes a full pack below languageRoot, and the shared files two levels above it. The layer count
// and layout in options.kit are overridden: options.layers sets the count, and the bundles with
// _ane in their name get the split layout while the others get the joint one.
void writeStandInPack(const std::filesystem::path& languageRoot, const StandInPackOptions& options) {
    programkit::pocket::KitOptions joint = options.kit;
    joint.layers = options.layers;
    joint.split = false;
    programkit::pocket::KitOptions split = joint;
    split.split = true;
    writeKitBundle(languageRoot / "cond_prefill.mlmodelc", programkit::pocket::KitModel::condPrefill, joint);
    writeKitBundle(languageRoot / "cond_prefill_ane.mlmodelc", programkit::pocket::KitModel::condPrefill, split);
    // Separate copies keep the dropped outputs out of the options that the other bundles are
    // written with.
    programkit::pocket::KitOptions flowJoint = joint;
    programkit::pocket::KitOptions flowSplit = split;
    if (!options.flowOutputs) {
        for (auto* flow : {&flowJoint, &flowSplit}) {
            flow->outputChanges.emplace_back("transformer_out", std::nullopt);
            flow->outputChanges.emplace_back("eos_logit", std::nullopt);
            // Both end names are listed for both layouts. The joint model has no is_eos and the
            // split one no eos_logit, and the name that does not match is passed over.
            flow->outputChanges.emplace_back("is_eos", std::nullopt);
        }
    }
    for (const auto* bundle : {"flowlm_step.mlmodelc", "flowlm_stepv2.mlmodelc"})
        writeKitBundle(languageRoot / bundle, programkit::pocket::KitModel::flowLMStep, flowJoint);
    writeKitBundle(languageRoot / "flowlm_step_ane.mlmodelc", programkit::pocket::KitModel::flowLMStep, flowSplit);
    writeKitBundle(languageRoot / "flow_decoder_fused.mlmodelc", programkit::pocket::KitModel::flowDecoder, joint);
    writeKitBundle(languageRoot / "mimi_decoder.mlmodelc", programkit::pocket::KitModel::mimiDecoder, joint);
    if (options.stateModel)
        writeKitBundle(languageRoot / "pocket_state.mlmodelc", programkit::pocket::KitModel::state, joint);
    if (options.packEncoder)
        writeKitBundle(languageRoot / "mimi_encoderv3.mlmodelc", programkit::pocket::KitModel::mimiEncoder, joint);
    // For repo/v2/english this gives repo. A trailing separator on languageRoot would use up one
    // of the two steps, so the path should end in the language's name.
    const auto repository = languageRoot.parent_path().parent_path();
    if (options.sharedEncoder)
        writeKitBundle(repository / "mimi_encoderv2.mlmodelc", programkit::pocket::KitModel::mimiEncoder, joint);
    // The size is given in bytes and divided by four to count floats, so a remainder is dropped:
    // 4098 asks for 1024 values. When unset, no file is written here.
    if (options.pinvBytes) {
        programkit::pocket::writeBytes(
            repository / "encoder_recover_pinv.bin",
            programkit::pocket::floatBytes(std::vector<float>(*options.pinvBytes / 4, 0.5f)));
    }
    programkit::pocket::writeConstants(languageRoot, options.constants);
    // Comes after the general constants, since it goes into the same constants_bin folder and the
    // size requested here should be the last one written.
    if (options.speakerProjBytes) {
        programkit::pocket::writeBytes(
            languageRoot / "constants_bin" / "speaker_proj_weight.bin",
            programkit::pocket::floatBytes(std::vector<float>(*options.speakerProjBytes / 4, 0.25f)));
    }
}

}  // namespace testsupport::pocket
