/*
 * Makes a miniature model pack whose programs compute predictable numbers instead of running a
 * model. Element 0 of a text table row or voice row is a tag; prefill carries it into the caches,
 * and the step counts tags there to decide when speech ends. The frame then exposes position,
 * phase, a convolution input, a counter and a cache checksum as its last audio samples. SmallTwin
 * checks the options first, and JSON, data files and programs take their shapes from the same
 * SmallPackOptions.
 */
#include "tools/programkit/pocket/SmallPacks.hpp"

#include "tools/programkit/ProgramBuilder.hpp"
#include "tools/programkit/ProgramBundleWriter.hpp"
#include "tools/programkit/pocket/PocketKitPrograms.hpp"
#include "tools/programkit/pocket/SentencePieceModelWriter.hpp"

#include <algorithm>
#include <random>
#include <stdexcept>

namespace programkit::pocket {
namespace {

using Dims = ProgramBuilder::Dims;

std::string smallPackText(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::vector<float> smallTable(std::int64_t rows, std::int64_t columns, float (*value)(std::int64_t, std::int64_t)) {
    std::vector<float> values;
    for (std::int64_t r = 0; r < rows; ++r)
        for (std::int64_t c = 0; c < columns; ++c) values.push_back(value(r, c));
    return values;
}

// The small pack's programs: caches [1, L, heads, headDim] seen as [L, W], a slot one row.
struct SmallTwin {
    // Held by reference, so the options must outlive the twin.
    const SmallPackOptions& o;
    int64_t slots, width;
    // By default the two is_eos answers lie on either side of the eos_threshold of -4 in
    // arch.json; eosFactor is the number of steps granted per text slot.
    double before = -10.0, after = 10.0, eosFactor = 3.0;
    bool echoLatent = false;

    // Hands refuseTwin the options that the programs below have no way to honour. generate and
    // frame dereference the first Mimi tensors without a check of their own and rely on the
    // emptiness test here.
    explicit SmallTwin(const SmallPackOptions& options)
        : o(options), slots(options.kvCacheLen), width(options.numKvHeads * options.headDim) {
        if (o.failingPrediction) refuseTwin("a failing prediction");
        if (!o.missingOutputs.empty() || !o.outputShapes.empty()) refuseTwin("missing or reshaped outputs");
        if (o.cacheStrides || !o.bundleMimiState.empty()) refuseTwin("state strides or shapes of its own");
        if (!o.prefillParams.empty()) refuseTwin("prefill parameters");
        if (!o.newPositionOutput) refuseTwin("a \"prefill\" without outputs");
        if (o.numLayers < 1 || slots < 1 || width < 1 || o.mimiState.empty() || o.mimiConvIO.empty())
            refuseTwin("a pack without layers, slots or Mimi tensors");
        const auto number = [&](const char* key, double& value) {
            if (!o.generateParams.contains(key)) return;
            if (!o.generateParams.at(key).is_number()) refuseTwin(std::string("a non-numeric \"") + key + "\"");
            value = o.generateParams.at(key).get<double>();
        };
        number("before", before);
        number("after", after);
        number("eosFactor", eosFactor);
        // mimiParams is read last and wins when both carry the key; get throws on a value that is
        // not a boolean.
        for (const auto* params : {&o.generateParams, &o.mimiParams})
            if (params->contains("echoLatent")) echoLatent = params->at("echoLatent").get<bool>();
        if (o.frameSize < o.ldim + kSmallAudioFields) refuseTwin("a frame shorter than its fields");
    }

    // The order matters: step takes the first name, k_cache0, as the keys of layer 0.
    std::vector<std::string> caches() const {
        std::vector<std::string> names;
        for (int64_t i = 0; i < o.numLayers; ++i)
            for (const std::string kind : {"k_cache", "v_cache"}) names.push_back(kind + std::to_string(i));
        return names;
    }
    // Slots come before heads, so a reshape to [slots, width] puts one slot in each row without a
    // transpose.
    Dims cacheShape() const { return {1, slots, o.numKvHeads, o.headDim}; }

    // The three functions of the state bundle declare the same full set, Mimi states included,
    // although prefill and plain generate leave those alone.
    void declareStates(PocketFunction& fn) const {
        for (const auto& name : caches()) fn.f.parameters.push_back({name, MilType{"fp16", cacheShape(), true}});
        for (const auto& [name, shape] : o.mimiState) fn.f.parameters.push_back({name, MilType{"fp16", shape, true}});
    }
    // Element 0 of every slot of a cache, as fp32 [L].
    std::string slotHeads(PocketFunction& fn, const std::string& cache) const {
        auto& p = fn.p;
        const std::string held = p.op("held", cacheShape(), "read_state", {{"input", arg(cache)}}, "fp16");
        const std::string column = p.slice(p.reshape(held, {slots, width}, "fp16"), {0, 0}, {slots, 1}, "fp16");
        return p.cast(p.reshape(column, {slots}, "fp16"), {slots}, "fp32");
    }
    // Counts the slots whose head equals the tag. The comparison is exact, so a tag must pass
    // through float16 unchanged to be found.
    std::string count(PocketFunction& fn, const std::string& heads, double tag) const {
        const std::string hit = fn.p.binary("equal", heads, fn.p.scalar(tag, "fp32"), {slots}, "bool");
        return fn.p.reduce("reduce_sum", fn.p.cast(hit, {slots}, "fp32"), {0}, {}, "fp32");
    }
    // Element 0 of a tensor of `shape`, as fp32 [1].
    static std::string first(PocketFunction& fn, const std::string& x, const Dims& shape, const std::string& dtype) {
        const std::string head =
            fn.p.reshape(fn.p.slice(x, Dims(shape.size(), 0), Dims(shape.size(), 1), dtype), {1}, dtype);
        return dtype == "fp32" ? head : fn.p.cast(head, {1}, "fp32");
    }

    // Changes only element 0 of a slot: the first column of conditioning plus the layer number,
    // for keys and values alike. The other columns go back as read. With valid_len 2, position 3
    // and a window of 4 rows, slots 3 and 4 get new tags while 5 and 6 get their old values back.
    void prefill(ProgramBundleWriter& writer) const {
        PocketFunction fn(writer, "prefill");
        auto& p = fn.p;
        const int64_t rows = o.condPrefillTMax;
        fn.input("conditioning", {1, rows, o.dModel});
        fn.input("valid_len", {1});
        fn.input("position", {1});
        declareStates(fn);
        const std::string n = fn.index("valid_len", rows);
        const std::string at = fn.index("position", slots);
        const std::string keep = p.binary("less", p.counting({rows, 1}), n, {rows, 1}, "bool");
        const std::string tags = p.reshape(p.slice("conditioning", {0, 0, 0}, {1, rows, 1}, "fp32"), {rows, 1}, "fp32");
        const std::string begin = p.concat({at, p.ints({0})}, 0, {2}, "int32");
        const std::string end = p.binary("add", begin, p.ints({static_cast<double>(rows), 1}), {2}, "int32");
        // One window of extra rows lets a write near the cache's end run past it: with 8 slots, 4
        // rows and position 6 the window covers rows 6 to 9 of 12, and rows 8 and 9 are cut off
        // again below.
        const std::string padding = fn.fill({rows, 1}, 0.0);
        for (int64_t i = 0; i < o.numLayers; ++i) {
            // The layer number tells the layers apart and matches what smallKvValue puts in a
            // cached voice.
            const std::string written =
                p.binary("add", tags, p.scalar(static_cast<double>(i), "fp32"), {rows, 1}, "fp32");
            for (const std::string kind : {"k_cache", "v_cache"}) {
                const std::string name = kind + std::to_string(i);
                const std::string held = p.op("held", cacheShape(), "read_state", {{"input", arg(name)}}, "fp16");
                const std::string flat = p.cast(p.reshape(held, {slots, width}, "fp16"), {slots, width}, "fp32");
                const std::string column = p.slice(flat, {0, 0}, {slots, 1}, "fp32");
                const std::string wide = p.concat({column, padding}, 0, {slots + rows, 1}, "fp32");
                // The window has a fixed size whatever valid_len says, so its old content is read
                // first and rows at or past valid_len are written back unchanged.
                const std::string old = fn.dynamicSlice(wide, begin, end, {rows, 1}, "fp32");
                const std::string update = p.select(keep, written, old, {rows, 1}, "fp32");
                const std::string newColumn = p.slice(
                    fn.sliceUpdate(wide, begin, end, update, {slots + rows, 1}, "fp32"), {0, 0}, {slots, 1}, "fp32");
                std::string next = newColumn;
                // A slot of one value has no further columns to append.
                if (width > 1)
                    next =
                        p.concat({newColumn, p.slice(flat, {0, 1}, {slots, width}, "fp32")}, 1, {slots, width}, "fp32");
                writeTwinState(p, name, p.cast(p.reshape(next, cacheShape(), "fp32"), cacheShape(), "fp16"));
            }
        }
        // Only valid rows advance the position: 3 with valid_len 2 answers 5, even if the window
        // is 4 rows.
        fn.output("new_position", p.cast(p.binary("add", at, n, {1}, "int32"), {1}, "fp32"), {1});
    }

    // "latent_final" and "is_eos"; the latent, the position and the sum of the slot heads for a frame.
    struct Step {
        std::string latent, position, checksum;
    };
    // Reads the caches but writes none, so the tag counts stay fixed while the caller advances
    // position. With 5 text slots, 3 voice slots and a factor of 3, is_eos turns at position 23,
    // since 23 - 8 = 5 * 3. Without text slots it turns as soon as position reaches the voice
    // count.
    Step step(PocketFunction& fn) const {
        auto& p = fn.p;
        fn.input("sequence", {1, 1, o.ldim});
        fn.input("latent_init", {1, o.ldim});
        fn.input("position", {1});
        const std::string latent =
            p.binary("add", p.reshape("sequence", {1, o.ldim}, "fp32"), "latent_init", {1, o.ldim}, "fp32");
        fn.output("latent_final", latent, {1, o.ldim});
        std::string checksum = fn.fill({1}, 0.0);
        std::string keys0;
        for (const auto& name : caches()) {
            const std::string heads = slotHeads(fn, name);
            // Only in layer 0 do the tags carry no added layer number, so count can compare them
            // directly.
            if (keys0.empty()) keys0 = heads;
            checksum = p.binary("add", checksum, p.reduce("reduce_sum", heads, {0}, {}, "fp32"), {1}, "fp32");
        }
        const std::string text = count(fn, keys0, kSmallTextTag);
        const std::string tagged = p.binary("add", text, count(fn, keys0, kSmallVoiceTag), {}, "fp32");
        const std::string reached =
            p.binary("greater_equal", p.binary("sub", "position", tagged, {1}, "fp32"),
                     p.binary("mul", text, p.scalar(eosFactor, "fp32"), {}, "fp32"), {1}, "bool");
        fn.output("is_eos", p.select(reached, p.scalar(after, "fp32"), p.scalar(before, "fp32"), {1}, "fp32"), {1});
        return {latent, "position", checksum};
    }

    // "audio" and the convolution outputs from "phase" and the convolution inputs.
    void frame(PocketFunction& fn, const std::string& latent, const std::string& position, const std::string& counter,
               const std::string& checksum) const {
        auto& p = fn.p;
        const int64_t phases = o.mimiPhases;
        const std::string on =
            p.cast(p.binary("equal", "phase", p.scalar(1.0, "fp32"), {1, phases}, "bool"), {1, phases}, "fp32");
        // An all-zero phase has a maximum too, so argmax alone could not tell it from a real
        // index. Such an input reports -1, while [0, 0, 1, 0] reports 2.
        const std::string any =
            p.binary("greater", p.reduce("reduce_max", on, {1}, {1}, "fp32"), p.scalar(0.0, "fp32"), {1}, "bool");
        const std::string index = p.cast(p.argMax(on, 1, {1}), {1}, "fp32");
        const std::string phase = p.select(any, index, p.scalar(-1.0, "fp32"), {1}, "fp32");
        const auto& [firstConv, firstShape] = *o.mimiConvIO.begin();
        const std::string conv = first(fn, firstConv, firstShape, "fp32");
        const int64_t fields = kSmallAudioFields;
        std::vector<std::string> parts;
        // The frame is the latent (with echoLatent), a filler of 0.5, then the five fields. A
        // frame of 32 with ldim 4 splits into 4 + 23 + 5 samples. kSmallAudioFields has to match
        // the number of fields listed below, or the parts no longer add up to frameSize.
        int64_t filled = fields;
        if (echoLatent) {
            parts.push_back(latent);
            filled += o.ldim;
        }
        parts.push_back(fn.fill({1, o.frameSize - filled}, 0.5));
        for (const auto& field : {position, phase, conv, counter, checksum})
            parts.push_back(p.reshape(field, {1, 1}, "fp32"));
        fn.output("audio", p.concat(parts, 1, {1, o.frameSize}, "fp32"), {1, 1, o.frameSize});
        // Each output is its input plus one, so a caller that feeds the outputs back sees the
        // tensors count its frames.
        for (const auto& [name, shape] : o.mimiConvIO)
            fn.output(name + "_out", p.binary("add", name, p.scalar(1.0, "fp32"), shape, "fp32"), shape);
    }
    void frameInputs(PocketFunction& fn) const {
        fn.input("phase", {1, o.mimiPhases});
        for (const auto& [name, shape] : o.mimiConvIO) fn.input(name, shape);
    }

    // GCC 12 takes the vectors freed at the end for ones that do not start where they were allocated: a
    // false alarm.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
    void generate(ProgramBundleWriter& writer, bool fused) const {
        // Both variants share step, so they compute the latent and the end of speech alike; the
        // fused one also makes the audio frame in the same call and needs the extra inputs for it.
        PocketFunction fn(writer, fused ? "generate_decode" : "generate");
        const Step s = step(fn);
        if (fused) frameInputs(fn);
        declareStates(fn);
        if (!fused) return;
        // The Mimi counter: element 0 of the first other state, advanced by one.
        auto& p = fn.p;
        const auto& [mimi, shape] = *o.mimiState.begin();
        const std::string held = p.op("held", shape, "read_state", {{"input", arg(mimi)}}, "fp16");
        // The frame reports the value from before the increment: a zeroed state gives 0 on the
        // first frame.
        const std::string counter = first(fn, held, shape, "fp16");
        const Dims ones(shape.size(), 1);
        const std::string bumped =
            p.cast(p.reshape(p.binary("add", counter, p.scalar(1.0, "fp32"), {1}, "fp32"), ones, "fp32"), ones, "fp16");
        // The region from origin to unit covers a single element, so the rest of the state is
        // written back as read. Float16 holds whole numbers exactly up to 2048, which bounds the
        // count.
        std::vector<double> origin(shape.size(), 0.0), unit(shape.size(), 1.0);
        writeTwinState(p, mimi, fn.sliceUpdate(held, p.ints(origin), p.ints(unit), bumped, shape, "fp16"));
        frame(fn, s.latent, s.position, counter, s.checksum);
    }
#pragma GCC diagnostic pop

    // Declares no states: the counter comes from the last convolution input, which grows only if
    // the caller passes the outputs back in. Position and checksum are not available here and read
    // 0.
    void mimiDecoder(ProgramBundleWriter& writer) const {
        PocketFunction fn(writer, "main");
        fn.input("latent", {1, o.ldim});
        frameInputs(fn);
        const auto& [lastConv, lastShape] = *o.mimiConvIO.rbegin();
        const std::string counter = first(fn, lastConv, lastShape, "fp32");
        const std::string unknown = fn.fill({1}, 0.0);
        frame(fn, "latent", unknown, counter, unknown);
    }
};

}  // namespace

// Many entries are fixed figures that do not follow the options, such as 4 heads whatever
// numKvHeads says. attn_dim and kv_dim equal the width SmallTwin uses.
nlohmann::json smallArchJson(const SmallPackOptions& o) {
    nlohmann::json arch{{"model_id", "small-test"},
                        {"d_model", o.dModel},
                        {"num_layers", o.numLayers},
                        {"num_heads", 4},
                        {"num_kv_heads", o.numKvHeads},
                        {"head_dim", o.headDim},
                        {"attn_dim", o.numKvHeads * o.headDim},
                        {"kv_dim", o.numKvHeads * o.headDim},
                        {"ff_dim", 4 * o.dModel},
                        {"z_dim", 16},
                        {"ldim", o.ldim},
                        {"flow_type", "lsd"},
                        {"rope_max_period", 10000.0},
                        {"eos_threshold", -4.0},
                        {"temperature", 0.7},
                        {"min_frames_before_eos", 3},
                        {"text_vocab", o.textVocab},
                        {"insert_bos_before_voice", o.insertBosBeforeVoice},
                        {"sample_rate", o.sampleRate},
                        {"frame_size", o.frameSize},
                        {"upsample_stride", 16},
                        {"mimi_decoder_dim", 512},
                        {"mimi_decoder_layers", 2},
                        {"mimi_decoder_heads", 8},
                        {"mimi_decoder_head_dim", 64},
                        {"mimi_decoder_context", 250}};
    // An unset option leaves its key out altogether, so a reader meets a missing key and not a
    // null.
    if (o.eosTailExtra) arch["eos_tail_extra"] = *o.eosTailExtra;
    if (o.fadeIn) arch["fade_in"] = *o.fadeIn;
    if (o.fadeInMs) arch["fade_in_ms"] = *o.fadeInMs;
    if (o.fadeInShape) arch["fade_in_shape"] = *o.fadeInShape;
    return arch;
}

// Describes the shapes that SmallTwin declares, from the same options. The functions entry is
// copied as given and does not alter which functions writeSmallProgramPack builds.
nlohmann::json smallStateJson(const SmallPackOptions& o) {
    return {{"functions", o.functions},
            {"kv_cache_len", o.kvCacheLen},
            {"cond_prefill_t_max", o.condPrefillTMax},
            {"mimi_phases", o.mimiPhases},
            {"mimi_capacity", o.mimiCapacity},
            {"mimi_tokens_per_frame", o.mimiTokensPerFrame},
            {"mimi_conv_io", o.mimiConvIO},
            {"mimi_state", o.mimiState}};
}

// Row and column can be told from a value: row 12, column 34 gives 12.034. Column 0 gives up that
// scheme for the tag that prefill copies into the caches.
float smallTableValue(std::int64_t row, std::int64_t column) {
    if (column == 0) return kSmallTextTag;
    return static_cast<float>(row) + static_cast<float>(column) / 1000.0f;
}

// The index runs over one half of a layer's cache, keys or values, in slot order. With slots of 4
// values, layer 1 and index 7 give 1.0007 as a key and -1.0007 as a value; index 8 opens a slot
// and gives the voice tag plus 1 in both halves.
float smallKvValue(std::int64_t layer, std::int64_t index, bool value, std::int64_t slotWidth) {
    if (index % slotWidth == 0) return kSmallVoiceTag + static_cast<float>(layer);
    const float key = static_cast<float>(layer) + static_cast<float>(index) / 1e4f;
    return value ? -key : key;
}

std::vector<SafetensorsEntry> smallKvVoiceEntries(std::int64_t layers, std::int64_t length, std::int64_t heads,
                                                  std::int64_t headDim) {
    std::vector<SafetensorsEntry> entries;
    // Keys fill the first half and values the second, matching the leading 2 of the shape. 3
    // positions of 2 heads of 4 values make 24 per half and 48 per layer.
    const std::int64_t half = length * heads * headDim;
    for (std::int64_t layer = 0; layer < layers; ++layer) {
        std::vector<float> cache;
        for (int part = 0; part < 2; ++part)
            for (std::int64_t k = 0; k < half; ++k) cache.push_back(smallKvValue(layer, k, part == 1, heads * headDim));
        const std::string prefix = "transformer.layers." + std::to_string(layer) + ".self_attn/";
        entries.push_back({prefix + "cache", "F32", {2, 1, length, heads, headDim}, floatBytes(cache)});
        // A scalar, hence the empty shape; it holds the number of cached positions.
        entries.push_back({prefix + "offset", "I64", {}, int64Bytes(length)});
    }
    return entries;
}

// The base of 100 keeps these rows apart from text table rows below 100: row 2, column 5 gives
// 102.005. Column 0 holds the plain voice tag, as prefill adds the layer number itself.
float smallConditioningValue(std::int64_t row, std::int64_t column) {
    if (column == 0) return kSmallVoiceTag;
    return 100.0f + static_cast<float>(row) + static_cast<float>(column) / 1000.0f;
}

std::vector<SafetensorsEntry> smallConditioningEntries(std::int64_t rows, std::int64_t dModel) {
    return {{"emb", "F32", {1, rows, dModel}, floatBytes(smallTable(rows, dModel, smallConditioningValue))}};
}

// Returns paths relative to the pack folder with their contents, and writes nothing itself. The
// separator and speaker projection appear only when their options are set.
std::vector<std::pair<std::string, std::string>> smallPackDataFiles(const SmallPackOptions& o) {
    std::vector<std::pair<std::string, std::string>> files;
    files.emplace_back("arch.json", smallArchJson(o).dump(2));
    files.emplace_back("pocket_state.json", smallStateJson(o).dump(2));
    std::vector<float> bos;
    for (std::int64_t i = 0; i < o.ldim; ++i) bos.push_back(static_cast<float>(i) / 10.0f);
    files.emplace_back("constants_bin/bos_emb.bin", smallPackText(floatBytes(bos)));
    files.emplace_back("constants_bin/text_embed_table.bin",
                       smallPackText(floatBytes(smallTable(o.textVocab, o.dModel, smallTableValue))));
    if (o.bosBeforeVoice) {
        std::vector<float> separator;
        for (std::int64_t c = 0; c < o.dModel; ++c) separator.push_back(-static_cast<float>(c));
        files.emplace_back("constants_bin/bos_before_voice.bin", smallPackText(floatBytes(separator)));
    }
    if (o.speakerProjRows) {
        // Without captures the lambda converts to the plain function pointer that smallTable
        // takes.
        const auto projection = smallTable(*o.speakerProjRows, o.dModel, [](std::int64_t r, std::int64_t c) {
            return static_cast<float>(r) - static_cast<float>(c) / 1000.0f;
        });
        files.emplace_back("constants_bin/speaker_proj_weight.bin", smallPackText(floatBytes(projection)));
    }
    files.emplace_back("constants_bin/tokenizer.model",
                       smallPackText(o.tokenizerModel ? *o.tokenizerModel : characterModel()));
    // These voices differ by name only; their contents are identical.
    for (const auto& voice : o.kvVoices) {
        files.emplace_back(
            "constants_bin/" + voice + ".safetensors",
            smallPackText(safetensorsFile(smallKvVoiceEntries(o.numLayers, o.kvVoiceLength, o.numKvHeads, o.headDim))));
    }
    for (const auto& voice : o.conditioningVoices) {
        files.emplace_back("voices/" + voice + ".safetensors",
                           smallPackText(safetensorsFile(smallConditioningEntries(o.conditioningRows, o.dModel))));
    }
    return files;
}

void writeText(const std::filesystem::path& path, const std::string& text) {
    writeBytes(path, std::vector<std::uint8_t>(text.begin(), text.end()));
}

void writeSmallProgramPack(const std::filesystem::path& packFolder, const SmallPackOptions& options) {
    // Built before the first file is written, so the options are checked first, even for a pack
    // that stops after its data files.
    const SmallTwin twin(options);
    for (const auto& [path, content] : smallPackDataFiles(options)) writeText(packFolder / path, content);
    if (!options.bundles) return;
    ProgramBundleWriter state;
    twin.prefill(state);
    twin.generate(state, false);
    twin.generate(state, true);
    state.defaultFunctionName = "prefill";
    state.write(packFolder / "pocket_state.mlmodelc", MilSpelling::v1_3);
    // Reached only with bundles set, so mimiDecoderBundle alone has no effect.
    if (!options.mimiDecoderBundle) return;
    ProgramBundleWriter mimi;
    twin.mimiDecoder(mimi);
    mimi.write(packFolder / "mimi_decoder.mlmodelc", MilSpelling::v1_3);
}

}  // namespace programkit::pocket
