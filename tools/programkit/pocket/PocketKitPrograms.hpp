#pragma once
// The Pocket kit's models written as ML programs that the runtime runs: the bundle names, functions,
// features, shapes and types of the tests' stand-in bundles (tests/support/pocket/PocketPackWriter.hpp
// writeKitBundle) and the behaviour of their kinds (tests/support/standin/PocketKit.hpp), so that the
// engine speaks the same frames through either backend.
//
//   conditioner  writes the first "valid_len" rows of "conditioning" (one row for a step conditioner)
//                into keys and values at the layer's position through slice_update, into a cache
//                padded by 256 rows so that the window never leaves it; answers position + rows.
//   flow-LM step writes 3.0 into element 0 of the key and value rows at the position; the transformer
//                output is the sequence ("bos_emb" when it holds a NaN, joint layout only), then
//                the position, then zeros; the end-of-speech logit compares the 3.0 rows of layer 0's
//                keys with k × its 1.0 rows (counted through equal and reduce_sum).
//   flow decoder latent_init + transformer_out[0 ..< 32].
//   Mimi decoder the latent tiled over 1,920 samples, the last one the first state's element 0;
//                every state output its input + 1.
//   state model  "prefill" and "generate" of the above over the float16 states "k_cache<i>" and
//                "v_cache<i>" (read_state, slice_update, write_state); "generate" answers
//                latent_init + sequence and the logit as the step does.
// The Mimi encoders have no twin here; a pack of programs leaves them out.
#include "tools/programkit/ProgramBuilder.hpp"
#include "tools/programkit/ProgramBundleWriter.hpp"
#include "tools/programkit/pocket/PocketPackFiles.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace programkit::pocket {

// The kit's models, and the switches of their stand-ins; a program twin refuses the switches it has
// no form for: the encoder, failing predictions, renamed outputs, state strides and a "prefill"
// without "new_position".
enum class KitModel { condStep, condPrefill, flowLMStep, flowDecoder, mimiDecoder, state, mimiEncoder };
struct KitOptions {
    int layers = 6;
    bool split = false;
    std::int64_t eosAfter = 3;                            // the flow LM's k
    std::optional<double> quietLogit = std::nullopt;      // before the end of speech (kit default −10)
    std::optional<double> speechEndLogit = std::nullopt;  // from it on (kit default +10)
    bool halfAudio = false;
    std::vector<std::pair<std::string, std::optional<std::string>>> outputChanges = {};  // none: left out
    std::optional<std::int64_t> failingPrediction = std::nullopt;
    bool stateNewPosition = true;                                          // "prefill" declares "new_position"
    std::optional<std::vector<std::int64_t>> stateStrides = std::nullopt;  // of every state buffer
    bool halfLatent = false;                                               // "latent_final" in float16
    std::int64_t encoderWidth = 1024;                                      // D
    bool halfConditioning = false;
    bool transposedConditioning = false;  // storage by strides [125 D, 1, 125]
};

// The Mimi state inputs of the kit's decoder with their shapes, in canonical order.
const std::vector<std::pair<std::string, std::vector<std::int64_t>>>& kitMimiStates();

// The program twin of the kit's model `model` with `options`.
void writeKitProgram(const std::filesystem::path& bundle, KitModel model, const KitOptions& options = {});

// What the twins share with the small packs' twins (SmallPacks.hpp).
inline constexpr int64_t kTwinRow = 1024;
inline constexpr int64_t kTwinCapacity = 512;
inline constexpr int64_t kTwinWindow = 256;  // the prefill conditioner's rows, and the padding behind a cache
inline constexpr int64_t kTwinLatent = 32;
inline constexpr int64_t kTwinFrame = 1920;

// One function of a bundle and the builder of its statements; the programs draw no weights.
struct PocketFunction {
    MilFunction& f;
    std::mt19937 unused;
    ProgramBuilder p;

    PocketFunction(ProgramBundleWriter& writer, const std::string& name)
        : f(writer.function(name, "ios18")), p(f, unused, ProgramWeightPrecision::fp16, 1, false) {}

    void input(const std::string& name, ProgramBuilder::Dims dims) {
        f.parameters.push_back({name, tensorType("fp32", dims)});
    }
    void state(const std::string& name) {
        f.parameters.push_back({name, MilType{"fp16", {1, kTwinCapacity, 16, 64}, true}});
    }
    std::string fill(const ProgramBuilder::Dims& dims, double value, const std::string& dtype = "fp32") {
        std::vector<double> shape(dims.begin(), dims.end());
        return p.op("fill", dims, "fill",
                    {{"shape", arg(p.ints(shape))}, {"value", literalArg(scalarLiteral(dtype, value))}}, dtype);
    }
    // An fp32 input [1] read as an int32 index held to 0 … limit.
    std::string index(const std::string& input, int64_t limit) { return p.clamped(p.cast(input, {1}, "int32"), limit); }
    // x named `name` (an identity when only the name changes).
    std::string output(const std::string& name, const std::string& x, ProgramBuilder::Dims dims,
                       const std::string& dtype = "fp32") {
        std::vector<double> shape(dims.begin(), dims.end());
        p.named(name, dims, "reshape", {{"shape", arg(p.ints(shape))}, {"x", arg(x)}}, dtype);
        f.outputs.push_back(name);
        return name;
    }
    // [a, at, b] as an int32 begin for a slice along axis 1.
    std::string rowBegin(const std::string& at) { return p.concat({p.ints({0}), at, p.ints({0})}, 0, {3}, "int32"); }
    std::string rowEnd(const std::string& begin, const ProgramBuilder::Dims& extent) {
        return p.binary("add", begin, p.ints({extent.begin(), extent.end()}), {3}, "int32");
    }
    std::string dynamicSlice(const std::string& x, const std::string& begin, const std::string& end,
                             ProgramBuilder::Dims dims, const std::string& dtype) {
        return p.op("slice", std::move(dims), "slice_by_index",
                    {{"begin", arg(begin)}, {"end", arg(end)}, {"x", arg(x)}}, dtype);
    }
    std::string sliceUpdate(const std::string& x, const std::string& begin, const std::string& end,
                            const std::string& update, ProgramBuilder::Dims dims, const std::string& dtype) {
        return p.op("written", std::move(dims), "slice_update",
                    {{"begin", arg(begin)}, {"end", arg(end)}, {"update", arg(update)}, {"x", arg(x)}}, dtype);
    }

    // `cache` [s, 512, 1024] with rows at ..< at + 256 taken from `rows` [s, 256, 1024] where `keep`
    // [1, 256, 1] holds and left as they were elsewhere (the cache padded so the window fits).
    std::string writeWindow(const std::string& cache, int64_t slabs, const std::string& at, const std::string& rows,
                            const std::string& keep, const std::string& padding) {
        const ProgramBuilder::Dims padded{slabs, kTwinCapacity + kTwinWindow, kTwinRow},
            window{slabs, kTwinWindow, kTwinRow};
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
        return sliceUpdate(cache, begin, end, fill({slabs, 1, 1}, kKitStepTag, dtype), {slabs, kTwinCapacity, kTwinRow},
                           dtype);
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
        const std::string own = count(kKitStepTag);
        const std::string text = count(kKitTextTag);
        const std::string needed =
            p.binary("mul", text, p.scalar(static_cast<double>(options.eosAfter), "fp32"), {}, "fp32");
        const std::string reached = p.binary("greater_equal", own, needed, {}, "bool");
        return p.reshape(p.select(reached, p.scalar(after, "fp32"), p.scalar(before, "fp32"), {}, "fp32"), {1}, "fp32");
    }
};

// Throws std::invalid_argument: the twin has no form for `what`.
[[noreturn]] void refuseTwin(const std::string& what);
// Writes `data` into the state `state`.
void writeTwinState(ProgramBuilder& p, const std::string& state, const std::string& data);

}  // namespace programkit::pocket
