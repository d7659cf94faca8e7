#include "tests/support/pocket/PocketProgramWriter.hpp"

#include "tests/support/standin/PocketKit.hpp"
#include "tests/support/standin/PocketSmallKit.hpp"
#include "tools/programkit/ProgramBuilder.hpp"
#include "tools/programkit/ProgramBundleWriter.hpp"

#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace testsupport::pocket {
namespace {

using Dims = ProgramBuilder::Dims;

constexpr int64_t kTwinRow = 1024;
constexpr int64_t kTwinCapacity = 512;
constexpr int64_t kTwinWindow = 256;  // the prefill conditioner's rows, and the padding behind a cache
constexpr int64_t kTwinLatent = 32;
constexpr int64_t kTwinFrame = 1920;

// One function of a bundle and the builder of its statements; the programs draw no weights.
struct PocketFunction {
    MilFunction& f;
    std::mt19937 unused;
    ProgramBuilder p;

    PocketFunction(ProgramBundleWriter& writer, const std::string& name)
        : f(writer.function(name, "ios18")), p(f, unused, ProgramWeightPrecision::fp16, 1, false) {}

    void input(const std::string& name, Dims dims) { f.parameters.push_back({name, tensorType("fp32", dims)}); }
    void state(const std::string& name) {
        f.parameters.push_back({name, MilType{"fp16", {1, kTwinCapacity, 16, 64}, true}});
    }
    std::string fill(const Dims& dims, double value, const std::string& dtype = "fp32") {
        std::vector<double> shape(dims.begin(), dims.end());
        return p.op("fill", dims, "fill",
                    {{"shape", arg(p.ints(shape))}, {"value", literalArg(scalarLiteral(dtype, value))}}, dtype);
    }
    // An fp32 input [1] read as an int32 index held to 0 … limit.
    std::string index(const std::string& input, int64_t limit) { return p.clamped(p.cast(input, {1}, "int32"), limit); }
    // x named `name` (an identity when only the name changes).
    std::string output(const std::string& name, const std::string& x, Dims dims, const std::string& dtype = "fp32") {
        std::vector<double> shape(dims.begin(), dims.end());
        p.named(name, dims, "reshape", {{"shape", arg(p.ints(shape))}, {"x", arg(x)}}, dtype);
        f.outputs.push_back(name);
        return name;
    }
    // [a, at, b] as an int32 begin for a slice along axis 1.
    std::string rowBegin(const std::string& at) { return p.concat({p.ints({0}), at, p.ints({0})}, 0, {3}, "int32"); }
    std::string rowEnd(const std::string& begin, const Dims& extent) {
        return p.binary("add", begin, p.ints({extent.begin(), extent.end()}), {3}, "int32");
    }
    std::string dynamicSlice(const std::string& x, const std::string& begin, const std::string& end, Dims dims,
                             const std::string& dtype) {
        return p.op("slice", std::move(dims), "slice_by_index",
                    {{"begin", arg(begin)}, {"end", arg(end)}, {"x", arg(x)}}, dtype);
    }
    std::string sliceUpdate(const std::string& x, const std::string& begin, const std::string& end,
                            const std::string& update, Dims dims, const std::string& dtype) {
        return p.op("written", std::move(dims), "slice_update",
                    {{"begin", arg(begin)}, {"end", arg(end)}, {"update", arg(update)}, {"x", arg(x)}}, dtype);
    }

    // `cache` [s, 512, 1024] with rows at ..< at + 256 taken from `rows` [s, 256, 1024] where `keep`
    // [1, 256, 1] holds and left as they were elsewhere (the cache padded so the window fits).
    std::string writeWindow(const std::string& cache, int64_t slabs, const std::string& at, const std::string& rows,
                            const std::string& keep, const std::string& padding) {
        const Dims padded{slabs, kTwinCapacity + kTwinWindow, kTwinRow}, window{slabs, kTwinWindow, kTwinRow};
        const std::string wide = p.concat({cache, padding}, 1, padded, "fp32");
        const std::string begin = rowBegin(at);
        const std::string end = rowEnd(begin, window);
        const std::string old = dynamicSlice(wide, begin, end, window, "fp32");
        const std::string update = p.select(keep, rows, old, window, "fp32");
        const std::string written = sliceUpdate(wide, begin, end, update, padded, "fp32");
        return p.slice(written, {0, 0, 0}, {slabs, kTwinCapacity, kTwinRow}, "fp32");
    }

    // `cache` [s, 512, 1024] of `dtype` with element 0 of row `at` (at most 511) set to the step tag.
    std::string tagRow(const std::string& cache, int64_t slabs, const std::string& at, const std::string& dtype) {
        const std::string begin = rowBegin(at);
        const std::string end = rowEnd(begin, {slabs, 1, 1});
        return sliceUpdate(cache, begin, end, fill({slabs, 1, 1}, coreml::standin::kPocketStepTag, dtype),
                           {slabs, kTwinCapacity, kTwinRow}, dtype);
    }

    // The logit of keys [1, 512, 1024] (slab 0 of the first layer): `after` once the step rows
    // reach k × the text rows, else `before`.
    std::string logit(const std::string& keys, const KitOptions& options) {
        const double before = options.quietLogit.value_or(-10.0);
        const double after = options.speechEndLogit.value_or(10.0);
        if (options.eosAfter == 0) return fill({1}, before);
        const std::string tags =
            p.reshape(p.slice(keys, {0, 0, 0}, {1, kTwinCapacity, 1}, "fp32"), {kTwinCapacity}, "fp32");
        const auto count = [&](double tag) {
            const std::string hit = p.binary("equal", tags, p.scalar(tag, "fp32"), {kTwinCapacity}, "bool");
            return p.reduce("reduce_sum", p.cast(hit, {kTwinCapacity}, "fp32"), {0}, {}, "fp32");
        };
        const std::string own = count(coreml::standin::kPocketStepTag);
        const std::string text = count(coreml::standin::kPocketTextTag);
        const std::string needed =
            p.binary("mul", text, p.scalar(static_cast<double>(options.eosAfter), "fp32"), {}, "fp32");
        const std::string reached = p.binary("greater_equal", own, needed, {}, "bool");
        return p.reshape(p.select(reached, p.scalar(after, "fp32"), p.scalar(before, "fp32"), {}, "fp32"), {1}, "fp32");
    }
};

[[noreturn]] void refuseTwin(const std::string& what) {
    throw std::invalid_argument("the Pocket program twin has no form for " + what);
}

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

    const std::string n = prefill ? fn.index("valid_len", kTwinWindow) : p.ints({1});
    const std::string keep = p.binary("less", p.counting({1, kTwinWindow, 1}), n, {1, kTwinWindow, 1}, "bool");
    std::string rows = "conditioning";
    if (!prefill)
        rows = p.concat({rows, fn.fill({1, kTwinWindow - 1, kTwinRow}, 0.0)}, 1, {1, kTwinWindow, kTwinRow}, "fp32");
    const std::string both = slabs == 2 ? p.concat({rows, rows}, 0, {2, kTwinWindow, kTwinRow}, "fp32") : rows;
    const std::string padding = fn.fill({slabs, kTwinWindow, kTwinRow}, 0.0);
    for (int i = 0; i < options.layers; ++i) {
        const std::string index = std::to_string(i);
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

    std::string firstKeys;
    std::string firstPosition;
    for (int i = 0; i < options.layers; ++i) {
        const std::string index = std::to_string(i);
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
        const std::string start =
            p.binary("greater", p.reduce("reduce_max", missing, {0}, {}, "fp32"), p.scalar(0.0, "fp32"), {}, "bool");
        sequence = p.select(start, "bos_emb", sequence, {kTwinLatent}, "fp32");
    }
    const std::string transformer =
        p.concat({sequence, firstPosition, fn.fill({kTwinRow - kTwinLatent - 1}, 0.0)}, 0, {kTwinRow}, "fp32");
    fn.output("transformer_out", transformer, {1, 1, kTwinRow});
    fn.output(options.split ? "is_eos" : "eos_logit", fn.logit(firstKeys, options), {1, 1, 1});
}

void flowDecoderProgram(ProgramBundleWriter& writer) {
    PocketFunction fn(writer, "main");
    fn.input("transformer_out", {1, kTwinRow});
    fn.input("latent_init", {1, kTwinLatent});
    const std::string head = fn.p.slice("transformer_out", {0, 0}, {1, kTwinLatent}, "fp32");
    fn.output("latent_final", fn.p.binary("add", "latent_init", head, {1, kTwinLatent}, "fp32"), {1, kTwinLatent});
}

void mimiDecoderProgram(ProgramBundleWriter& writer, const KitOptions& options) {
    PocketFunction fn(writer, "main");
    auto& p = fn.p;
    fn.input("latent", {1, kTwinLatent});
    for (const auto& [name, shape] : kitMimiStates()) fn.input(name, shape);
    const auto& [first, firstShape] = kitMimiStates().front();
    const std::string tiled =
        p.op("tile", {1, kTwinFrame}, "tile",
             {{"reps", arg(p.ints({1, kTwinFrame / kTwinLatent}))}, {"x", arg("latent")}}, "fp32");
    const std::string head = p.slice(tiled, {0, 0}, {1, kTwinFrame - 1}, "fp32");
    const Dims origin(firstShape.size(), 0);
    const Dims one(firstShape.size(), 1);
    const std::string last = p.reshape(p.slice(first, origin, one, "fp32"), {1, 1}, "fp32");
    std::string audio = p.concat({head, last}, 1, {1, kTwinFrame}, "fp32");
    if (options.halfAudio) audio = p.cast(audio, {1, kTwinFrame}, "fp16");
    fn.output("audio", audio, {1, 1, kTwinFrame}, options.halfAudio ? "fp16" : "fp32");
    int k = 1;
    for (const auto& [name, shape] : kitMimiStates())
        fn.output("var_" + std::to_string(k++), p.binary("add", name, p.scalar(1.0, "fp32"), shape, "fp32"), shape);
}

void writeTwinState(ProgramBuilder& p, const std::string& state, const std::string& data) {
    MilStatement write = opStatement("", {}, "write_state", {{"data", arg(data)}, {"input", arg(state)}});
    write.results.clear();
    write.name = "write_" + state;
    p.push(std::move(write));
}

void stateProgram(ProgramBundleWriter& writer, const KitOptions& options) {
    if (!options.stateNewPosition) refuseTwin("a \"prefill\" without outputs");
    const Dims stateShape{1, kTwinCapacity, 16, 64}, flat{1, kTwinCapacity, kTwinRow};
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
            const std::string held = p.op("held", stateShape, "read_state", {{"input", arg(name)}}, "fp16");
            const std::string cache = p.reshape(p.cast(held, stateShape, "fp32"), flat, "fp32");
            const std::string written = fn.writeWindow(cache, 1, at, "conditioning", keep, padding);
            writeTwinState(p, name, p.cast(p.reshape(written, stateShape, "fp32"), stateShape, "fp16"));
        }
        fn.output("new_position", p.cast(p.binary("add", at, n, {1}, "int32"), {1}, "fp32"), {1});
    }
    {
        PocketFunction fn(writer, "generate");
        auto& p = fn.p;
        fn.input("sequence", {1, 1, kTwinLatent});
        fn.input("latent_init", {1, kTwinLatent});
        fn.input("position", {1});
        for (const auto& name : buffers) fn.state(name);
        const std::string at = fn.index("position", kTwinCapacity - 1);
        std::string firstKeys;
        for (const auto& name : buffers) {
            const std::string held = p.op("held", stateShape, "read_state", {{"input", arg(name)}}, "fp16");
            const std::string tagged = fn.tagRow(p.reshape(held, flat, "fp16"), 1, at, "fp16");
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
    writer.defaultFunctionName = "prefill";
}

// The small pack's programs: caches [1, L, heads, headDim] seen as [L, W], a slot one row.
struct SmallTwin {
    const SmallPackOptions& o;
    int64_t slots, width;
    double before = -10.0, after = 10.0, eosFactor = 3.0;
    bool echoLatent = false;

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
        for (const auto* params : {&o.generateParams, &o.mimiParams})
            if (params->contains("echoLatent")) echoLatent = params->at("echoLatent").get<bool>();
        if (o.frameSize < o.ldim + coreml::standin::kPocketSmallAudioFields)
            refuseTwin("a frame shorter than its fields");
    }

    std::vector<std::string> caches() const {
        std::vector<std::string> names;
        for (int64_t i = 0; i < o.numLayers; ++i)
            for (const std::string kind : {"k_cache", "v_cache"}) names.push_back(kind + std::to_string(i));
        return names;
    }
    Dims cacheShape() const { return {1, slots, o.numKvHeads, o.headDim}; }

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
        const std::string padding = fn.fill({rows, 1}, 0.0);
        for (int64_t i = 0; i < o.numLayers; ++i) {
            const std::string written =
                p.binary("add", tags, p.scalar(static_cast<double>(i), "fp32"), {rows, 1}, "fp32");
            for (const std::string kind : {"k_cache", "v_cache"}) {
                const std::string name = kind + std::to_string(i);
                const std::string held = p.op("held", cacheShape(), "read_state", {{"input", arg(name)}}, "fp16");
                const std::string flat = p.cast(p.reshape(held, {slots, width}, "fp16"), {slots, width}, "fp32");
                const std::string column = p.slice(flat, {0, 0}, {slots, 1}, "fp32");
                const std::string wide = p.concat({column, padding}, 0, {slots + rows, 1}, "fp32");
                const std::string old = fn.dynamicSlice(wide, begin, end, {rows, 1}, "fp32");
                const std::string update = p.select(keep, written, old, {rows, 1}, "fp32");
                const std::string newColumn = p.slice(
                    fn.sliceUpdate(wide, begin, end, update, {slots + rows, 1}, "fp32"), {0, 0}, {slots, 1}, "fp32");
                std::string next = newColumn;
                if (width > 1)
                    next =
                        p.concat({newColumn, p.slice(flat, {0, 1}, {slots, width}, "fp32")}, 1, {slots, width}, "fp32");
                writeTwinState(p, name, p.cast(p.reshape(next, cacheShape(), "fp32"), cacheShape(), "fp16"));
            }
        }
        fn.output("new_position", p.cast(p.binary("add", at, n, {1}, "int32"), {1}, "fp32"), {1});
    }

    // "latent_final" and "is_eos"; the latent, the position and the sum of the slot heads for a frame.
    struct Step {
        std::string latent, position, checksum;
    };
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
            if (keys0.empty()) keys0 = heads;
            checksum = p.binary("add", checksum, p.reduce("reduce_sum", heads, {0}, {}, "fp32"), {1}, "fp32");
        }
        const std::string text = count(fn, keys0, coreml::standin::kPocketSmallTextTag);
        const std::string tagged =
            p.binary("add", text, count(fn, keys0, coreml::standin::kPocketSmallVoiceTag), {}, "fp32");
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
        const std::string any =
            p.binary("greater", p.reduce("reduce_max", on, {1}, {1}, "fp32"), p.scalar(0.0, "fp32"), {1}, "bool");
        const std::string index = p.cast(p.argMax(on, 1, {1}), {1}, "fp32");
        const std::string phase = p.select(any, index, p.scalar(-1.0, "fp32"), {1}, "fp32");
        const auto& [firstConv, firstShape] = *o.mimiConvIO.begin();
        const std::string conv = first(fn, firstConv, firstShape, "fp32");
        const int64_t fields = coreml::standin::kPocketSmallAudioFields;
        std::vector<std::string> parts;
        int64_t filled = fields;
        if (echoLatent) {
            parts.push_back(latent);
            filled += o.ldim;
        }
        parts.push_back(fn.fill({1, o.frameSize - filled}, 0.5));
        for (const auto& field : {position, phase, conv, counter, checksum})
            parts.push_back(p.reshape(field, {1, 1}, "fp32"));
        fn.output("audio", p.concat(parts, 1, {1, o.frameSize}, "fp32"), {1, 1, o.frameSize});
        for (const auto& [name, shape] : o.mimiConvIO)
            fn.output(name + "_out", p.binary("add", name, p.scalar(1.0, "fp32"), shape, "fp32"), shape);
    }
    void frameInputs(PocketFunction& fn) const {
        fn.input("phase", {1, o.mimiPhases});
        for (const auto& [name, shape] : o.mimiConvIO) fn.input(name, shape);
    }

    void generate(ProgramBundleWriter& writer, bool fused) const {
        PocketFunction fn(writer, fused ? "generate_decode" : "generate");
        const Step s = step(fn);
        if (fused) frameInputs(fn);
        declareStates(fn);
        if (!fused) return;
        // The Mimi counter: element 0 of the first other state, advanced by one.
        auto& p = fn.p;
        const auto& [mimi, shape] = *o.mimiState.begin();
        const std::string held = p.op("held", shape, "read_state", {{"input", arg(mimi)}}, "fp16");
        const std::string counter = first(fn, held, shape, "fp16");
        const Dims ones(shape.size(), 1);
        const std::string bumped =
            p.cast(p.reshape(p.binary("add", counter, p.scalar(1.0, "fp32"), {1}, "fp32"), ones, "fp32"), ones, "fp16");
        std::vector<double> origin(shape.size(), 0.0), unit(shape.size(), 1.0);
        writeTwinState(p, mimi, fn.sliceUpdate(held, p.ints(origin), p.ints(unit), bumped, shape, "fp16"));
        frame(fn, s.latent, s.position, counter, s.checksum);
    }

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

void writeKitProgram(const std::filesystem::path& bundle, KitModel model, const KitOptions& options) {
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

void writeProgramPack(const std::filesystem::path& languageRoot, const StandInPackOptions& options) {
    if (options.packEncoder || options.sharedEncoder) refuseTwin("the Mimi encoders");
    if (!options.flowOutputs) refuseTwin("a flow step without its outputs");
    KitOptions joint = options.kit;
    joint.layers = options.layers;
    joint.split = false;
    KitOptions split = joint;
    split.split = true;
    writeKitProgram(languageRoot / "cond_prefill.mlmodelc", KitModel::condPrefill, joint);
    writeKitProgram(languageRoot / "cond_prefill_ane.mlmodelc", KitModel::condPrefill, split);
    for (const auto* bundle : {"flowlm_step.mlmodelc", "flowlm_stepv2.mlmodelc"})
        writeKitProgram(languageRoot / bundle, KitModel::flowLMStep, joint);
    writeKitProgram(languageRoot / "flowlm_step_ane.mlmodelc", KitModel::flowLMStep, split);
    writeKitProgram(languageRoot / "flow_decoder_fused.mlmodelc", KitModel::flowDecoder, joint);
    writeKitProgram(languageRoot / "mimi_decoder.mlmodelc", KitModel::mimiDecoder, joint);
    if (options.stateModel) writeKitProgram(languageRoot / "pocket_state.mlmodelc", KitModel::state, joint);
    const auto repository = languageRoot.parent_path().parent_path();
    if (options.pinvBytes)
        writeBytes(repository / "encoder_recover_pinv.bin",
                   floatBytes(std::vector<float>(*options.pinvBytes / 4, 0.5f)));
    writeConstants(languageRoot, options.constants);
    if (options.speakerProjBytes)
        writeBytes(languageRoot / "constants_bin" / "speaker_proj_weight.bin",
                   floatBytes(std::vector<float>(*options.speakerProjBytes / 4, 0.25f)));
}

void writeSmallProgramPack(const std::filesystem::path& packFolder, const SmallPackOptions& options) {
    const SmallTwin twin(options);
    for (const auto& [path, content] : smallPackFiles(options))
        if (!path.starts_with("pocket_state.mlmodelc/") && !path.starts_with("mimi_decoder.mlmodelc/"))
            writeText(packFolder / path, content);
    if (!options.bundles) return;
    ProgramBundleWriter state;
    twin.prefill(state);
    twin.generate(state, false);
    twin.generate(state, true);
    state.defaultFunctionName = "prefill";
    state.write(packFolder / "pocket_state.mlmodelc", MilSpelling::v1_3);
    if (!options.mimiDecoderBundle) return;
    ProgramBundleWriter mimi;
    twin.mimiDecoder(mimi);
    mimi.write(packFolder / "mimi_decoder.mlmodelc", MilSpelling::v1_3);
}

}  // namespace testsupport::pocket
