/*
 * Builds small ML programs, one graph per model of a text-to-speech chain, whose results are plain
 * arithmetic on a few of their inputs. Each writer function declares its inputs on a
 * SupertonicProgram, adds operations through the builder that object holds, and ends with write,
 * which sets the output name and saves the bundle. Operations refer to inputs by name, so a name
 * in an operation must match the declared one exactly. The last function chooses the bundle paths
 * and runs the estimator writer once for each variant.
 */
#include "tools/programkit/supertonic/SupertonicProgramWriter.hpp"

#include "tools/programkit/ProgramBuilder.hpp"
#include "tools/programkit/ProgramBundleWriter.hpp"

#include <optional>
#include <random>
#include <string>
#include <vector>

namespace programkit {
namespace {

using Dims = ProgramBuilder::Dims;

constexpr int64_t kSupertonicTextLength = 128;
constexpr int64_t kSupertonicEmbeddingRows = 256;

// One function "main" over its inputs; a latent axis left open ranges from one frame up.
class SupertonicProgram {
public:
    // Members are built in declaration order: f_ comes from writer_, and b_ takes f_ and unused_,
    // so moving b_ up would hand it members not yet built.
    SupertonicProgram()
        : f_(writer_.function("main", "ios17")), b_(f_, unused_, ProgramWeightPrecision::fp16, 32, false) {}

    ProgramBuilder& b() { return b_; }
    // `dims` must not be empty, and only its last axis may be open (-1). {1, 4, -1} gets the
    // default shape {1, 4, 1} and the ranges 1..1, 4..4 and 1 upwards; a fixed shape needs no
    // metadata and returns early.
    void input(const std::string& name, const std::string& dtype, const Dims& dims) {
        f_.parameters.push_back({name, tensorType(dtype, dims)});
        if (dims.back() != -1) return;
        Dims shape = dims;
        shape.back() = 1;
        std::vector<std::pair<int64_t, int64_t>> ranges;
        for (size_t a = 0; a + 1 < dims.size(); ++a) ranges.emplace_back(dims[a], dims[a]);
        ranges.emplace_back(1, -1);
        writer_.inputMetadata[name] = {shape, {}, ranges};
    }
    void textInputs() {
        input("text_ids", "int32", {1, kSupertonicTextLength});
        input("text_mask", "fp32", {1, 1, kSupertonicTextLength});
    }
    // `output` must be the name given to an operation through named, since the function's result
    // is looked up by it.
    void write(const std::filesystem::path& bundle, const std::string& output) {
        f_.outputs = {output};
        writer_.write(bundle, MilSpelling::v1_3);
    }

private:
    ProgramBundleWriter writer_;
    MilFunction& f_;
    std::mt19937 unused_{0};
    ProgramBuilder b_;
};

void writeSupertonicDuration(const std::filesystem::path& bundle, const SupertonicProgramShape& shape) {
    SupertonicProgram p;
    p.textInputs();
    p.input("style_dp", "fp32", {1, 8, 16});
    ProgramBuilder& b = p.b();
    // Only values equal to 1 count; a mask value of 0.5 adds nothing.
    const std::string ones = b.binary("equal", "text_mask", b.scalar(1, "fp32"), {1, 1, kSupertonicTextLength}, "bool");
    // The flags are cast first because reduce_sum takes numbers, not bools. Fifty ones at 100
    // units per second give 0.5.
    const std::string count =
        b.reduce("reduce_sum", b.cast(ones, {1, 1, kSupertonicTextLength}, "fp32"), {1, 2}, {1}, "fp32");
    // A division, rounded once as the kit's float64 product is.
    b.named("duration", {1}, "real_div", {{"x", arg(count)}, {"y", arg(b.scalar(shape.unitsPerSecond, "fp32"))}},
            "fp32");
    p.write(bundle, "duration");
}

void writeSupertonicTextEncoder(const std::filesystem::path& bundle) {
    SupertonicProgram p;
    p.textInputs();
    p.input("style_ttl", "fp32", {1, 50, 256});
    ProgramBuilder& b = p.b();
    const std::string ids =
        b.reshape(b.cast("text_ids", {1, kSupertonicTextLength}, "fp32"), {1, 1, kSupertonicTextLength}, "fp32");
    // Multiplying the ids by 0 gives a zero row already in the right shape and type for the tile.
    const std::string zero = b.binary("mul", ids, b.scalar(0, "fp32"), {1, 1, kSupertonicTextLength}, "fp32");
    // 255 zero rows, which with the id row make up the 256 of "text_emb".
    const std::string rest =
        b.op("rest", {1, kSupertonicEmbeddingRows - 1, kSupertonicTextLength}, "tile",
             {{"reps", arg(b.ints({1, kSupertonicEmbeddingRows - 1, 1}))}, {"x", arg(zero)}}, "fp32");
    b.named("text_emb", {1, kSupertonicEmbeddingRows, kSupertonicTextLength}, "concat",
            {{"axis", literalArg(scalarLiteral("int32", 1))},
             {"interleave", literalArg(scalarLiteral("bool", 0))},
             {"values", tupleArg({ids, rest})}},
            "fp32");
    p.write(bundle, "text_emb");
}

// `bucket` none: the dynamic estimator.
void writeSupertonicEstimator(const std::filesystem::path& bundle, const SupertonicProgramShape& shape,
                              std::optional<int64_t> bucket) {
    // -1 opens the frame axis of both latent inputs and of the output together, so that they keep
    // agreeing.
    const int64_t frames = bucket.value_or(-1);
    SupertonicProgram p;
    p.input("noisy_latent", "fp32", {1, shape.channels, frames});
    p.input("text_emb", "fp32", {1, kSupertonicEmbeddingRows, kSupertonicTextLength});
    p.input("style_ttl", "fp32", {1, 50, 256});
    p.input("latent_mask", "fp32", {1, 1, frames});
    p.input("text_mask", "fp32", {1, 1, kSupertonicTextLength});
    p.input("current_step", "fp32", {1});
    p.input("total_step", "fp32", {1});
    // The one-channel mask broadcasts over every channel, so where it is 1 each call adds 1: five
    // steps turn a noise value x into x + 5.
    p.b().named("denoised_latent", {1, shape.channels, frames}, "add",
                {{"x", arg(std::string("noisy_latent"))}, {"y", arg(std::string("latent_mask"))}}, "fp32");
    p.write(bundle, "denoised_latent");
}

void writeSupertonicVocoder(const std::filesystem::path& bundle, const SupertonicProgramShape& shape) {
    SupertonicProgram p;
    p.input("latent", "fp32", {1, shape.channels, -1});
    ProgramBuilder& b = p.b();
    // The end mask is set for the last axis, so its end index 0 is ignored and the slice runs
    // through the last frame of channel 0.
    const std::string row = b.op("row", {1, 1, -1}, "slice_by_index",
                                 {{"begin", arg(b.ints({0, 0, 0}))},
                                  {"end", arg(b.ints({1, 1, 0}))},
                                  {"end_mask", literalArg(tensorLiteral("bool", {3}, {0, 0, 1}))},
                                  {"x", arg(std::string("latent"))}},
                                 "fp32");
    // Frames must stand in a column before the tile: with three samples a frame, a and b become
    // the rows aaa and bbb, which flatten to aaabbb. Tiling the row itself would give ababab.
    const std::string column = b.reshape(row, {-1, 1}, "fp32");
    const std::string held =
        b.op("held", {-1, shape.samplesPerFrame}, "tile",
             {{"reps", arg(b.ints({1, static_cast<double>(shape.samplesPerFrame)}))}, {"x", arg(column)}}, "fp32");
    b.named("wav", {1, -1}, "reshape", {{"shape", arg(b.ints({1, -1}))}, {"x", arg(held)}}, "fp32");
    p.write(bundle, "wav");
}

}  // namespace

void writeSupertonicPrograms(const std::filesystem::path& repo, const SupertonicProgramShape& shape) {
    writeSupertonicTextEncoder(repo / "TextEncoder_v2.mlmodelc");
    writeSupertonicDuration(repo / "DurationPredictor_v2.mlmodelc", shape);
    writeSupertonicVocoder(repo / "Vocoder.mlmodelc", shape);
    writeSupertonicEstimator(repo / "VectorEstimator_v2.mlmodelc", shape, std::nullopt);
    const std::filesystem::path variants = repo / "VectorEstimatorVariants";
    for (const std::string q : {"int8", "int6", "int4"}) {
        // `q` appears in the file name alone; the program is the same for each value. With the
        // plain one above, this makes 1 + 3 × 4 = 13 estimators.
        writeSupertonicEstimator(variants / ("VectorEstimator_v2_" + q + ".mlmodelc"), shape, std::nullopt);
        for (const int64_t bucket : {128, 256, 512})
            writeSupertonicEstimator(
                variants / ("VectorEstimator_v2_L" + std::to_string(bucket) + "_" + q + ".mlmodelc"), shape, bucket);
    }
}

}  // namespace programkit
