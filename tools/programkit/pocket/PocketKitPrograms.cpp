/*
 * Writes weightless programs that mimic the interfaces of a speech model's parts and make their
 * data flow traceable. The conditioner copies rows into per-layer caches at a position, the flow
 * step tags one cache row and derives its end signal from the first layer's keys, the flow decoder
 * adds a latent to its start, and the Mimi decoder turns latents into audio while counting in its
 * states. Caches travel as inputs and outputs, joined or split into keys and values, or live in
 * state buffers shared by "prefill" and "generate". writeKitProgram refuses unsupported options,
 * picks one builder and writes the bundle last.
 */
#include "tools/programkit/pocket/PocketKitPrograms.hpp"

#include <stdexcept>

namespace programkit::pocket {

// The order is part of the contract: mimiDecoderProgram numbers its outputs by it and reads the
// audio's last sample from the first entry. The table is static, so references into it stay valid.
const std::vector<std::pair<std::string, std::vector<std::int64_t>>>& kitMimiStates() {
    static const std::vector<std::pair<std::string, std::vector<std::int64_t>>> states{
        {"upsample_partial", {1, 512, 16}},
        {"attn0_cache", {2, 1, 8, 250, 64}},
        {"attn0_offset", {1}},
        {"conv0_prev", {1, 512, 6}},
        {"res0_conv0_prev", {1, 512, 6}}};
    return states;
}

// Marked noreturn because it always throws, which lets a switch case end in it without a break.
[[noreturn]] void refuseTwin(const std::string& what) {
    throw std::invalid_argument("the Pocket program twin has no form for " + what);
}

// write_state yields no value, so the statement's results are cleared before it is pushed. Its
// name comes from the state alone; the callers write each state once per function.
void writeTwinState(ProgramBuilder& p, const std::string& state, const std::string& data) {
    MilStatement write = opStatement("", {}, "write_state", {{"data", arg(data)}, {"input", arg(state)}});
    write.results.clear();
    write.name = "write_" + state;
    p.push(std::move(write));
}

namespace {

using Dims = ProgramBuilder::Dims;

// Runs before anything is built. At least one layer is needed because the end signal and the
// reported position are taken from layer 0.
void checkTwinOptions(const KitOptions& options) {
    if (options.failingPrediction) refuseTwin("a failing prediction");
    if (!options.outputChanges.empty()) refuseTwin("renamed or missing outputs");
    if (options.stateStrides) refuseTwin("state strides");
    if (options.layers < 1) refuseTwin("a model without layers");
}

// The conditioner: "conditioning" [1, rows, 1024] (with "valid_len" for 256 rows).
void conditionerProgram(ProgramBundleWriter& writer, const KitOptions& options, bool prefill) {
    PocketFunction fn(writer, "main");
    auto& p = fn.p;
    // Split caches hold keys and values in separate tensors of one slab; a joined cache holds both
    // along a leading axis of 2. The 16 × 64 axes are flattened to rows of 1024 for writing and
    // restored in the outputs.
    const int64_t slabs = options.split ? 1 : 2;
    const int64_t given = prefill ? kTwinWindow : 1;
    const Dims cacheShape = options.split ? Dims{1, kTwinCapacity, 16, 64} : Dims{2, 1, kTwinCapacity, 16, 64};
    for (int i = 0; i < options.layers; ++i) {
        const std::string index = std::to_string(i);
        if (options.split) {
            fn.input("k_cache" + index, cacheShape);
            fn.input("v_cache" + index, cacheShape);
        } else {
            fn.input("cache" + index, cacheShape);
        }
        fn.input("position" + index, {1});
    }
    fn.input("conditioning", {1, given, kTwinRow});
    if (prefill) fn.input("valid_len", {1});

    // The number of rows that count: "valid_len" for a prefill, 1 for a step. It sets both the
    // mask and how far each position advances.
    const std::string n = prefill ? fn.index("valid_len", kTwinWindow) : p.ints({1});
    // True for the window's rows below n: with 3 valid rows the first three are kept and the
    // others are not.
    const std::string keep = p.binary("less", p.counting({1, kTwinWindow, 1}), n, {1, kTwinWindow, 1}, "bool");
    std::string rows = "conditioning";
    // A step's single row is filled up with zero rows to the full window, so both forms go through
    // the same writeWindow call; with n = 1 the mask leaves the added rows out.
    if (!prefill)
        rows = p.concat({rows, fn.fill({1, kTwinWindow - 1, kTwinRow}, 0.0)}, 1, {1, kTwinWindow, kTwinRow}, "fp32");
    // A joined cache gets the same rows in its key slab and its value slab, so the window is
    // doubled along axis 0.
    const std::string both = slabs == 2 ? p.concat({rows, rows}, 0, {2, kTwinWindow, kTwinRow}, "fp32") : rows;
    const std::string padding = fn.fill({slabs, kTwinWindow, kTwinRow}, 0.0);
    for (int i = 0; i < options.layers; ++i) {
        const std::string index = std::to_string(i);
        // Each layer follows its own position input, although all of them store the same rows.
        const std::string at = fn.index("position" + index, kTwinCapacity);
        const std::string next = p.cast(p.binary("add", at, n, {1}, "int32"), {1}, "fp32");
        if (options.split) {
            for (const std::string kind : {"k", "v"}) {
                const std::string cache = p.reshape(kind + "_cache" + index, {1, kTwinCapacity, kTwinRow}, "fp32");
                fn.output("new_" + kind + "_cache" + index, fn.writeWindow(cache, 1, at, both, keep, padding),
                          cacheShape);
            }
            fn.output("new_position" + index, next, {1});
        } else {
            const std::string cache = p.reshape("cache" + index, {2, kTwinCapacity, kTwinRow}, "fp32");
            // Two outputs a layer, numbered from 1: layer 0 gives new_cache_1_kv and
            // new_cache_2_len, layer 1 gives new_cache_3_kv and new_cache_4_len. flowStepProgram
            // uses the same numbering.
            fn.output("new_cache_" + std::to_string(2 * i + 1) + "_kv",
                      fn.writeWindow(cache, 2, at, both, keep, padding), cacheShape);
            fn.output("new_cache_" + std::to_string(2 * i + 2) + "_len", fn.fill({1, 1}, 0.0), {1, 1});
            fn.output("pos_" + index, next, {1});
        }
    }
}

void flowStepProgram(ProgramBundleWriter& writer, const KitOptions& options) {
    PocketFunction fn(writer, "main");
    auto& p = fn.p;
    const Dims cacheShape = options.split ? Dims{1, kTwinCapacity, 16, 64} : Dims{2, 1, kTwinCapacity, 16, 64};
    for (int i = 0; i < options.layers; ++i) {
        const std::string index = std::to_string(i);
        if (options.split) {
            fn.input("k_cache" + index, cacheShape);
            fn.input("v_cache" + index, cacheShape);
        } else {
            fn.input("cache" + index, cacheShape);
        }
        fn.input("position" + index, {1});
    }
    fn.input("sequence", {1, 1, kTwinLatent});
    // A split step starts from a latent, never from NaN: it takes no start embedding.
    if (!options.split) fn.input("bos_emb", {kTwinLatent});

    // Set in the loop's first pass and read after it: the keys feed the end logit, the position
    // goes into "transformer_out".
    std::string firstKeys;
    std::string firstPosition;
    for (int i = 0; i < options.layers; ++i) {
        const std::string index = std::to_string(i);
        // The bound is the index of the last row, since a step marks exactly one row at this
        // position.
        const std::string at = fn.index("position" + index, kTwinCapacity - 1);
        const std::string next = p.cast(p.binary("add", at, p.ints({1}), {1}, "int32"), {1}, "fp32");
        if (i == 0) firstPosition = p.cast(at, {1}, "fp32");
        if (options.split) {
            for (const std::string kind : {"k", "v"}) {
                const std::string cache = p.reshape(kind + "_cache" + index, {1, kTwinCapacity, kTwinRow}, "fp32");
                const std::string tagged = fn.tagRow(cache, 1, at, "fp32");
                if (i == 0 && kind == "k") firstKeys = tagged;
                fn.output("new_" + kind + "_cache" + index, tagged, cacheShape);
            }
            fn.output("new_position" + index, next, {1});
        } else {
            const std::string cache = p.reshape("cache" + index, {2, kTwinCapacity, kTwinRow}, "fp32");
            const std::string tagged = fn.tagRow(cache, 2, at, "fp32");
            // Slab 0 of the joined cache holds the keys, so the logit reads the same data as in
            // the split form.
            if (i == 0) firstKeys = p.slice(tagged, {0, 0, 0}, {1, kTwinCapacity, kTwinRow}, "fp32");
            fn.output("new_cache_" + std::to_string(2 * i + 1) + "_kv", tagged, cacheShape);
            fn.output("new_cache_" + std::to_string(2 * i + 2) + "_len", fn.fill({1, 1}, 0.0), {1, 1});
            fn.output("pos_" + index, next, {1});
        }
    }
    std::string sequence = p.reshape("sequence", {kTwinLatent}, "fp32");
    if (!options.split) {
        // One NaN anywhere marks the start: the whole sequence is the start embedding then.
        const std::string missing =
            p.cast(p.binary("not_equal", sequence, sequence, {kTwinLatent}, "bool"), {kTwinLatent}, "fp32");
        // Only NaN differs from itself, so `missing` is 1 at NaN elements and 0 elsewhere; its
        // maximum exceeds 0 as soon as one element is NaN.
        const std::string start =
            p.binary("greater", p.reduce("reduce_max", missing, {0}, {}, "fp32"), p.scalar(0.0, "fp32"), {}, "bool");
        sequence = p.select(start, "bos_emb", sequence, {kTwinLatent}, "fp32");
    }
    // The layout is the latent, then layer 0's position before the step, then zeros up to the row
    // width. The latent has to stay in front because flowDecoderProgram reads it from there.
    const std::string transformer =
        p.concat({sequence, firstPosition, fn.fill({kTwinRow - kTwinLatent - 1}, 0.0)}, 0, {kTwinRow}, "fp32");
    fn.output("transformer_out", transformer, {1, 1, kTwinRow});
    fn.output(options.split ? "is_eos" : "eos_logit", fn.logit(firstKeys, options), {1, 1, 1});
}

void flowDecoderProgram(ProgramBundleWriter& writer) {
    PocketFunction fn(writer, "main");
    fn.input("transformer_out", {1, kTwinRow});
    fn.input("latent_init", {1, kTwinLatent});
    // Takes back the latent that flowStepProgram put at the front, so the two programs together
    // yield "latent_init" + sequence, the sum "generate" computes in one function.
    const std::string head = fn.p.slice("transformer_out", {0, 0}, {1, kTwinLatent}, "fp32");
    fn.output("latent_final", fn.p.binary("add", "latent_init", head, {1, kTwinLatent}, "fp32"), {1, kTwinLatent});
}

void mimiDecoderProgram(ProgramBundleWriter& writer, const KitOptions& options) {
    PocketFunction fn(writer, "main");
    auto& p = fn.p;
    fn.input("latent", {1, kTwinLatent});
    for (const auto& [name, shape] : kitMimiStates()) fn.input(name, shape);
    const auto& [first, firstShape] = kitMimiStates().front();
    // Repeats the latent over the frame, which fills it exactly when the frame length is a
    // multiple of the latent's.
    const std::string tiled =
        p.op("tile", {1, kTwinFrame}, "tile",
             {{"reps", arg(p.ints({1, kTwinFrame / kTwinLatent}))}, {"x", arg("latent")}}, "fp32");
    const std::string head = p.slice(tiled, {0, 0}, {1, kTwinFrame - 1}, "fp32");
    // Zeros as the begin and ones as the end select the state's very first element, whatever its
    // rank.
    const Dims origin(firstShape.size(), 0);
    const Dims one(firstShape.size(), 1);
    const std::string last = p.reshape(p.slice(first, origin, one, "fp32"), {1, 1}, "fp32");
    // The last sample is the first state's leading value. As each call returns its states plus
    // one, states that start at zero and are passed back make successive frames end in 0, 1, 2; a
    // caller that drops them keeps getting 0.
    std::string audio = p.concat({head, last}, 1, {1, kTwinFrame}, "fp32");
    if (options.halfAudio) audio = p.cast(audio, {1, kTwinFrame}, "fp16");
    fn.output("audio", audio, {1, 1, kTwinFrame}, options.halfAudio ? "fp16" : "fp32");
    int k = 1;
    // Numbered in table order: "upsample_partial" comes back as "var_1" and "res0_conv0_prev" as
    // "var_5".
    for (const auto& [name, shape] : kitMimiStates())
        fn.output("var_" + std::to_string(k++), p.binary("add", name, p.scalar(1.0, "fp32"), shape, "fp32"), shape);
}

void stateProgram(ProgramBundleWriter& writer, const KitOptions& options) {
    if (!options.stateNewPosition) refuseTwin("a \"prefill\" without outputs");
    const Dims stateShape{1, kTwinCapacity, 16, 64}, flat{1, kTwinCapacity, kTwinRow};
    // Keys come before values within each layer, so the first name is "k_cache0", on which
    // "generate" relies for its end logit. Both functions declare the same names, so they address
    // the same buffers.
    const auto buffers = [&] {
        std::vector<std::string> names;
        for (int i = 0; i < options.layers; ++i)
            for (const std::string kind : {"k", "v"}) names.push_back(kind + "_cache" + std::to_string(i));
        return names;
    }();
    {
        PocketFunction fn(writer, "prefill");
        auto& p = fn.p;
        fn.input("conditioning", {1, kTwinWindow, kTwinRow});
        fn.input("valid_len", {1});
        fn.input("position", {1});
        for (const auto& name : buffers) fn.state(name);
        const std::string n = fn.index("valid_len", kTwinWindow);
        const std::string at = fn.index("position", kTwinCapacity);
        const std::string keep = p.binary("less", p.counting({1, kTwinWindow, 1}), n, {1, kTwinWindow, 1}, "bool");
        const std::string padding = fn.fill({1, kTwinWindow, kTwinRow}, 0.0);
        for (const auto& name : buffers) {
            // The buffers are fp16 while the window is written in fp32, hence a cast on each side.
            // The whole cache is read, changed and written back.
            const std::string held = p.op("held", stateShape, "read_state", {{"input", arg(name)}}, "fp16");
            const std::string cache = p.reshape(p.cast(held, stateShape, "fp32"), flat, "fp32");
            const std::string written = fn.writeWindow(cache, 1, at, "conditioning", keep, padding);
            writeTwinState(p, name, p.cast(p.reshape(written, stateShape, "fp32"), stateShape, "fp16"));
        }
        // The position is not held in a state: the caller gets it here and passes it to the next
        // call.
        fn.output("new_position", p.cast(p.binary("add", at, n, {1}, "int32"), {1}, "fp32"), {1});
    }
    {
        PocketFunction fn(writer, "generate");
        auto& p = fn.p;
        fn.input("sequence", {1, 1, kTwinLatent});
        fn.input("latent_init", {1, kTwinLatent});
        fn.input("position", {1});
        for (const auto& name : buffers) fn.state(name);
        // "generate" returns no position, so advancing it by one row a step is left to the caller.
        const std::string at = fn.index("position", kTwinCapacity - 1);
        std::string firstKeys;
        for (const auto& name : buffers) {
            const std::string held = p.op("held", stateShape, "read_state", {{"input", arg(name)}}, "fp16");
            const std::string tagged = fn.tagRow(p.reshape(held, flat, "fp16"), 1, at, "fp16");
            // Empty only in the first pass, so this keeps layer 0's keys, as tagged by this very
            // step. The cast is for the logit alone; the buffer itself stays in fp16.
            if (firstKeys.empty()) firstKeys = p.cast(tagged, flat, "fp32");
            writeTwinState(p, name, p.reshape(tagged, stateShape, "fp16"));
        }
        const std::string latent =
            p.binary("add", "latent_init", p.reshape("sequence", {1, kTwinLatent}, "fp32"), {1, kTwinLatent}, "fp32");
        if (options.halfLatent)
            fn.output("latent_final", p.cast(latent, {1, kTwinLatent}, "fp16"), {1, kTwinLatent}, "fp16");
        else
            fn.output("latent_final", latent, {1, kTwinLatent});
        fn.output("is_eos", fn.logit(firstKeys, options), {1});
    }
    // Neither function is called "main", so the default has to be named explicitly.
    writer.defaultFunctionName = "prefill";
}

}  // namespace

void writeKitProgram(const std::filesystem::path& bundle, KitModel model, const KitOptions& options) {
    // A refusal, here or from a builder below, is thrown before `writer.write` is reached, so the
    // bundle is not written.
    checkTwinOptions(options);
    ProgramBundleWriter writer;
    switch (model) {
        case KitModel::condStep: conditionerProgram(writer, options, false); break;
        case KitModel::condPrefill: conditionerProgram(writer, options, true); break;
        case KitModel::flowLMStep: flowStepProgram(writer, options); break;
        case KitModel::flowDecoder: flowDecoderProgram(writer); break;
        case KitModel::mimiDecoder: mimiDecoderProgram(writer, options); break;
        case KitModel::state: stateProgram(writer, options); break;
        case KitModel::mimiEncoder: refuseTwin("the Mimi encoder");
    }
    writer.write(bundle, MilSpelling::v1_3);
}

}  // namespace programkit::pocket
