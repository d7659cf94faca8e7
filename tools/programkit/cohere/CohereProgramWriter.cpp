/*
 * Builds two programs without weights that act as a speech encoder and a cached decoder, and
 * writes them with their vocabulary into a folder. The encoder turns tone energy into a
 * frame-by-code grid of 0 and 1. The decoder reads the whole grid again at each step, numbers the
 * tone runs in it and answers one token. The programs keep no state of their own: the caches carry
 * a mark for each finished step, so the caller has to run the positions in order from 0 and feed
 * each step's cache outputs into the next.
 */
#include "tools/programkit/cohere/CohereProgramWriter.hpp"

#include "tools/programkit/ProgramBuilder.hpp"
#include "tools/programkit/ProgramBundleWriter.hpp"

#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace programkit::cohere_kit {
namespace {

using programkit::arg;
using programkit::countingValues;
using programkit::literalArg;
using programkit::MilFunction;
using programkit::MilType;
using programkit::ProgramBuilder;
using programkit::ProgramBundleWriter;
using programkit::programType;
using programkit::scalarLiteral;
using programkit::tensorLiteral;
using programkit::tensorType;
using programkit::WeightlessProgram;
using vocalith::CoherePipeline;
using Dims = ProgramBuilder::Dims;

constexpr int64_t kMels = 128;
constexpr int64_t kInputFrames = 3500;
constexpr int64_t kFrames = 438;
constexpr int64_t kFramesPerOutput = 8;
constexpr double kThreshold = 1.0;
constexpr int64_t kLayers = 8;
constexpr int64_t kHeads = 8;
constexpr int64_t kHeadDim = 128;
constexpr int64_t kFirstAnswer = 9;  // the position that feeds the last prompt id
constexpr int64_t kEndToken = 3;
// A multiple of 8, hence exact in float16 as well, so the mask survives its cast to float32 and
// can be compared for equality.
constexpr double kHidden = -10000.0;  // a self-mask position the step must not see

// Folds the conditions into one, starting from the first, so the list must not be empty.
std::string logicalAll(ProgramBuilder& p, const std::vector<std::string>& conditions, const Dims& dims) {
    std::string all = conditions.front();
    for (size_t i = 1; i < conditions.size(); ++i) all = p.binary("logical_and", all, conditions[i], dims, "bool");
    return all;
}

std::string logicalNot(ProgramBuilder& p, const std::string& x, const Dims& dims) {
    return p.op("not", dims, "logical_not", {{"x", arg(x)}}, "bool");
}

// Whether every element of `condition` holds, as a [1] bool.
std::string everywhere(ProgramBuilder& p, const std::string& condition, const Dims& dims) {
    // Cast to int32, the minimum over all axes is 1 only when no element is false. The axes come
    // from the rank and not from the sizes, so a flexible dimension of -1 works too.
    std::vector<double> axes;
    for (size_t a = 0; a < dims.size(); ++a) axes.push_back(static_cast<double>(a));
    const std::string least = p.reduce("reduce_min", p.cast(condition, dims, "int32"), axes, {}, "int32");
    return p.reshape(p.binary("equal", least, p.scalar(1, "int32"), {}, "bool"), {1}, "bool");
}

// tones().bands() has to yield kCodes entries: the output here is sized by the former, the
// decoder's input by the latter.
void encoderProgram(ProgramBuilder& p, MilFunction& f) {
    const auto& bands = tones().bands();
    const auto codes = static_cast<int64_t>(bands.size());
    const int64_t padded = kFrames * kFramesPerOutput;
    f.parameters = {{"input_features", tensorType("fp32", {1, kMels, kInputFrames})},
                    {"feature_length", tensorType("int32", {1})}};
    const std::string levels =
        p.gather("input_features", p.constant("bands", tensorLiteral("int32", {codes}, {bands.begin(), bands.end()})),
                 1, {1, codes, kInputFrames}, "fp32");
    // Grouping by eight needs 438 × 8 = 3504 feature frames, so four zero frames follow the 3500
    // of the input.
    const std::string tail =
        p.op("tail", {1, codes, padded - kInputFrames}, "fill",
             {{"shape", arg(p.ints({1, static_cast<double>(codes), static_cast<double>(padded - kInputFrames)}))},
              {"value", arg(p.scalar(0.0, "fp32"))}},
             "fp32");
    const std::string sums = p.reduce("reduce_sum",
                                      p.reshape(p.concat({levels, tail}, 2, {1, codes, padded}, "fp32"),
                                                {1, codes, kFrames, kFramesPerOutput}, "fp32"),
                                      {3}, {1, codes, kFrames}, "fp32");
    // The last encoder frame reads the four feature frames that remain.
    std::vector<double> counts(static_cast<size_t>(kFrames), static_cast<double>(kFramesPerOutput));
    // 3500 − 437 × 8 = 4. Dividing by 8 here would halve the last mean, and a tone at the very end
    // could miss the threshold.
    counts.back() = static_cast<double>(kInputFrames - (kFrames - 1) * kFramesPerOutput);
    const std::string mean = p.binary("real_div", sums, p.constant("counts", tensorLiteral("fp32", {kFrames}, counts)),
                                      {1, codes, kFrames}, "fp32");
    const std::string heard = p.binary("greater", mean, p.scalar(kThreshold, "fp32"), {1, codes, kFrames}, "bool");
    // Frames past ⌈length × 438 / 3500⌉ mark every code.
    const std::string length =
        p.binary("minimum", p.binary("maximum", "feature_length", p.scalar(0, "int32"), {1}, "int32"),
                 p.scalar(static_cast<double>(kInputFrames), "int32"), {1}, "int32");
    // Rounds up in integers by adding 3499 before the floor: length 800 gives (350400 + 3499) /
    // 3500, so 101 valid frames, length 0 gives 0 and length 3500 gives 438. The clamp above also
    // bounds the product at 1533000, well inside int32.
    const std::string valid =
        p.binary("floor_div",
                 p.binary("add", p.binary("mul", length, p.scalar(static_cast<double>(kFrames), "int32"), {1}, "int32"),
                          p.scalar(static_cast<double>(kInputFrames - 1), "int32"), {1}, "int32"),
                 p.scalar(static_cast<double>(kInputFrames), "int32"), {1}, "int32");
    const std::string late =
        p.binary("greater_equal", p.constant("frames", tensorLiteral("int32", {kFrames}, countingValues(0, kFrames))),
                 valid, {kFrames}, "bool");
    // If the decoder's cross mask shows a late frame, each code not already sounding there starts
    // a run, so a wrong mask changes the transcript.
    const std::string marked =
        p.cast(p.binary("logical_or", heard, late, {1, codes, kFrames}, "bool"), {1, codes, kFrames}, "fp32");
    p.named("hidden_states", {1, kFrames, codes}, "transpose", {{"perm", arg(p.ints({0, 2, 1}))}, {"x", arg(marked)}},
            "fp32");
    f.outputs = {"hidden_states"};
}

void decoderProgram(ProgramBuilder& p, MilFunction& f, const DecoderOptions& options) {
    const int64_t c = options.slots, codes = kCodes, cells = kFrames * kCodes;
    const std::string ct = programType(options.cacheType);
    const bool flexible = options.variant == CoherePipeline::DecoderVariant::v1;
    const Dims maskDims{1, 1, 1, flexible ? -1 : c};
    const Dims cacheDims{1, kHeads, c, kHeadDim};
    f.parameters = {{"input_id", tensorType("int32", {1, 1})},
                    {"position_id", tensorType("int32", {1, 1})},
                    {"encoder_hidden_states", tensorType("fp32", {1, kFrames, codes})},
                    {"cross_attention_mask", tensorType(ct, {1, 1, 1, kFrames})},
                    {"attention_mask", tensorType(ct, maskDims)}};
    std::vector<std::string> caches;
    for (int64_t i = 0; i < kLayers; ++i)
        for (const char* prefix : {"k_cache_", "v_cache_"}) {
            // Keys and values alternate layer by layer, sixteen caches in all, and the outputs at
            // the end follow the same order.
            caches.push_back(prefix + std::to_string(i));
            f.parameters.push_back({caches.back(), tensorType(ct, cacheDims)});
        }
    const std::string step = p.reshape("position_id", {1}, "int32");
    const std::string fed = p.reshape("input_id", {1}, "int32");
    const auto stepPlus = [&](int64_t k) {
        return p.binary("add", step, p.scalar(static_cast<double>(k), "int32"), {1}, "int32");
    };

    // The runs: a code active in a frame the cross mask shows, and not in the frame before; numbered
    // in frame order, then code order.
    const std::string visible = p.reshape(p.binary("equal", p.cast("cross_attention_mask", {1, 1, 1, kFrames}, "fp32"),
                                                   p.scalar(0.0, "fp32"), {1, 1, 1, kFrames}, "bool"),
                                          {kFrames, 1}, "bool");
    // A cross mask value of 0 shows a frame and any other value hides it. The mask is applied
    // before onsets are sought, so a tone already sounding where the visible part begins counts as
    // a run from there.
    const std::string active =
        p.binary("logical_and",
                 p.binary("greater", p.reshape("encoder_hidden_states", {kFrames, codes}, "fp32"),
                          p.scalar(0.5, "fp32"), {kFrames, codes}, "bool"),
                 visible, {kFrames, codes}, "bool");
    // The grid moved down by one frame, with a silent row on top so that a code active in frame 0
    // is an onset too.
    const std::string before =
        p.concat({p.constant("none_before", tensorLiteral("bool", {1, codes}, std::vector<double>(codes, 0.0))),
                  p.slice(active, {0, 0}, {kFrames - 1, codes}, "bool")},
                 0, {kFrames, codes}, "bool");
    const std::string onset = p.reshape(
        p.cast(p.binary("logical_and", active, logicalNot(p, before, {kFrames, codes}), {kFrames, codes}, "bool"),
               {kFrames, codes}, "int32"),
        {1, cells}, "int32");
    const std::string rank = p.cumsum("rank", onset, 1, {1, cells}, "int32");
    const std::string runs = p.reduce("reduce_sum", onset, {1}, {1}, "int32");
    // The cumsum keeps its value from one onset to the next, so cells that are no onset get -1.
    // Otherwise several cells could match one run and their tokens would be summed.
    const std::string onsetRank = p.select(p.binary("equal", onset, p.scalar(1, "int32"), {1, cells}, "bool"), rank,
                                           p.scalar(-1, "int32"), {1, cells}, "int32");
    std::vector<double> cellTokens(static_cast<size_t>(cells));
    for (size_t i = 0; i < cellTokens.size(); ++i) cellTokens[i] = static_cast<double>(kFirstWordToken + i % kCodes);
    const std::string tokens = p.constant("cell_tokens", tensorLiteral("int32", {1, cells}, cellTokens));
    // Runs count from 0 and ranks from 1, hence the + 1. If code 2 starts in frame 3 and code 0 in
    // frame 5, cells 3 × 8 + 2 = 26 and 40 get ranks 1 and 2, so run 0 gives token 22 and run 1
    // token 20. Run 2 is not below the total of 2 and gives the end token.
    const auto tokenOfRun = [&](const std::string& run) {
        const std::string match =
            p.binary("equal", onsetRank, p.binary("add", run, p.scalar(1, "int32"), {1}, "int32"), {1, cells}, "bool");
        const std::string token = p.reduce(
            "reduce_sum", p.select(match, tokens, p.scalar(0, "int32"), {1, cells}, "int32"), {1}, {1}, "int32");
        // The lower bound matters as much as the upper: run -2 looks for rank -1, matches every
        // cell that is no onset, and its sum has to be dropped.
        const std::string known =
            p.binary("logical_and", p.binary("greater_equal", run, p.scalar(0, "int32"), {1}, "bool"),
                     p.binary("less", run, runs, {1}, "bool"), {1}, "bool");
        return p.select(known, token, p.scalar(static_cast<double>(kEndToken), "int32"), {1}, "int32");
    };
    // Below position 9 the prompt is still being fed and a consistent step answers token 0.
    const std::string spoken =
        p.select(p.binary("greater_equal", step, p.scalar(static_cast<double>(kFirstAnswer), "int32"), {1}, "bool"),
                 tokenOfRun(stepPlus(-kFirstAnswer)), p.scalar(0, "int32"), {1}, "int32");

    // The self mask shows exactly positions 0 … step: all of the cache, or (flexible) step + 1 of them.
    const std::string selfMask = p.cast("attention_mask", maskDims, "fp32");
    // A running sum of ones, less 1, numbers the positions at run time, because a flexible mask
    // has no length yet when the program is written.
    const std::string ones = p.op("ones", maskDims, "fill_like",
                                  {{"ref_tensor", arg(selfMask)}, {"value", arg(p.scalar(1.0, "fp32"))}}, "fp32");
    const std::string positions =
        p.binary("sub", p.cumsum("positions", ones, 3, maskDims, "fp32"), p.scalar(1.0, "fp32"), maskDims, "fp32");
    const std::string shown = p.select(p.binary("less_equal", positions, p.cast(step, {1}, "fp32"), maskDims, "bool"),
                                       p.scalar(0.0, "fp32"), p.scalar(kHidden, "fp32"), maskDims, "fp32");
    const std::string maskLength =
        p.slice(p.op("mask_shape", {4}, "shape", {{"x", arg("attention_mask")}}, "int32"), {3}, {4}, "int32");
    const std::string maskFits =
        p.binary("logical_or", p.binary("equal", maskLength, p.scalar(static_cast<double>(c), "int32"), {1}, "bool"),
                 p.binary("equal", maskLength, stepPlus(1), {1}, "bool"), {1}, "bool");

    // The fed id: the prompt's at its positions, the token of run step − 10 from position 10.
    const std::vector<int> prompt = vocalith::CohereAsrConfig::Language(options.language).promptSequence();
    const auto promptLength = static_cast<int64_t>(prompt.size());
    const std::string promptIds =
        p.constant("prompt", tensorLiteral("int32", {promptLength}, {prompt.begin(), prompt.end()}));
    // The gather runs whatever the step is, so its index is clamped into the prompt; promptFed
    // ignores the result once the prompt is over.
    const std::string promptAt =
        p.gather(promptIds,
                 p.binary("minimum", p.binary("maximum", step, p.scalar(0, "int32"), {1}, "int32"),
                          p.scalar(static_cast<double>(promptLength - 1), "int32"), {1}, "int32"),
                 0, {1}, "int32");
    const std::string pastPrompt =
        p.binary("greater_equal", step, p.scalar(static_cast<double>(promptLength), "int32"), {1}, "bool");
    const std::string promptFed =
        p.binary("logical_or", pastPrompt, p.binary("equal", fed, promptAt, {1}, "bool"), {1}, "bool");
    // The id fed at a step must be the answer of the step before: step 10 brings back run 0, and
    // after the last run the end token is expected. This check starts at position 10 while
    // promptFed stops at the prompt's own length, so the two meet without a gap only for a prompt
    // of ten ids.
    const std::string runFed = p.binary(
        "logical_or", p.binary("less", step, p.scalar(static_cast<double>(kFirstAnswer + 1), "int32"), {1}, "bool"),
        p.binary("equal", fed, tokenOfRun(stepPlus(-kFirstAnswer - 1)), {1}, "bool"), {1}, "bool");

    // Each cache holds s + 1 in slot s < step (the last head's last element).
    std::vector<std::string> lasts;
    for (const auto& cache : caches)
        lasts.push_back(p.reshape(p.cast(p.slice(cache, {0, kHeads - 1, 0, kHeadDim - 1}, {1, kHeads, c, kHeadDim}, ct),
                                         {1, 1, c, 1}, "fp32"),
                                  {1, c}, "fp32"));
    const auto count = static_cast<int64_t>(caches.size());
    const std::string marks = p.concat(lasts, 0, {count, c}, "fp32");
    const std::string slots = p.constant("slots", tensorLiteral("int32", {c}, countingValues(0, c)));
    // At step 3, slots 0, 1 and 2 must hold 1, 2 and 3 in every cache, and later slots may hold
    // anything. Float16 is exact for whole numbers up to 2048, so the equality relies on cache
    // lengths within that.
    const std::string held =
        p.binary("logical_or", p.binary("greater_equal", slots, step, {c}, "bool"),
                 p.binary("equal", marks, p.constant("slot_marks", tensorLiteral("fp32", {c}, countingValues(1, c))),
                          {count, c}, "bool"),
                 {count, c}, "bool");

    const std::string inRange =
        p.binary("logical_and", p.binary("greater_equal", step, p.scalar(0, "int32"), {1}, "bool"),
                 p.binary("less", step, p.scalar(static_cast<double>(c), "int32"), {1}, "bool"), {1}, "bool");
    const std::string consistent =
        logicalAll(p,
                   {inRange, maskFits, everywhere(p, p.binary("equal", selfMask, shown, maskDims, "bool"), maskDims),
                    promptFed, runFed, everywhere(p, held, {count, c})},
                   {1});

    const std::string answer =
        p.select(consistent, spoken, p.scalar(static_cast<double>(kErrorToken), "int32"), {1}, "int32");
    const std::string lt = programType(options.logitsType);
    p.named("logits", {1, 1, kVocabularySize}, "reshape",
            {{"shape", arg(p.ints({1, 1, kVocabularySize}))},
             {"x", arg(p.oneHot(answer, kVocabularySize, -1, {1, kVocabularySize}, lt))}},
            lt);
    f.outputs = {"logits"};

    // Slot `step` of every cache handed back holds step + 1, or 0 after an inconsistent step.
    const std::string mark =
        p.cast(p.select(consistent, p.cast(stepPlus(1), {1}, "fp32"), p.scalar(0.0, "fp32"), {1}, "fp32"), {1}, ct);
    // The step is compared along the slot axis, so at most one slot is replaced, over all heads
    // and elements, and the rest pass through. The 0 left by a failed step never equals its slot's
    // mark, so every later step fed with these caches fails as well.
    const std::string atStep =
        p.binary("equal", p.constant("cache_slots", tensorLiteral("int32", {1, 1, c, 1}, countingValues(0, c))), step,
                 {1, 1, c, 1}, "bool");
    for (const auto& cache : caches) {
        p.named(cache + "_out", cacheDims, "select", {{"a", arg(mark)}, {"b", arg(cache)}, {"cond", arg(atStep)}}, ct);
        f.outputs.push_back(cache + "_out");
    }
}

}  // namespace

// Built on first use and kept until the process ends, so the returned reference stays valid and
// all users share one set of tones.
const DiarizerTones& tones() {
    static const DiarizerTones kit({10, 18, 26, 34, 42, 50, 58, 66}, 80);
    return kit;
}

nlohmann::json vocabulary() {
    nlohmann::json vocabulary = nlohmann::json::object();
    // Every id gets a special piece first, then the lines below overwrite ids 20 to 27 and 40, so
    // this loop has to come first.
    for (int id = 0; id < kVocabularySize; ++id)
        vocabulary[std::to_string(id)] = "<|special" + std::to_string(id) + "|>";
    for (int k = 0; k < kCodes; ++k)
        vocabulary[std::to_string(kFirstWordToken + k)] = "\xE2\x96\x81w" + std::to_string(k);
    vocabulary[std::to_string(kErrorToken)] = "\xE2\x96\x81<ERR>";
    return vocabulary;
}

void writeProgramFolder(const std::filesystem::path& folder, const DecoderOptions& options) {
    // Checked before anything is written, so a refused kind leaves the folder untouched.
    if (options.kind != "cohere-decoder")
        throw std::invalid_argument("the \"" + options.kind + "\" decoder belongs to the stand-ins, not to programs");
    {
        WeightlessProgram encoder;
        encoderProgram(*encoder.p, *encoder.f);
        encoder.writer.write(folder / "cohere_encoder.mlmodelc", programkit::MilSpelling::v1_3);
    }
    WeightlessProgram decoder;
    decoderProgram(*decoder.p, *decoder.f, options);
    // Has to be set before the write. The last dimension may run from 1 to the slot count, which
    // covers both lengths maskFits accepts: step + 1 and the full cache.
    if (options.variant == CoherePipeline::DecoderVariant::v1)
        decoder.writer.inputMetadata["attention_mask"] = {
            {1, 1, 1, 1}, {}, {{1, 1}, {1, 1}, {1, 1}, {1, static_cast<int64_t>(options.slots)}}};
    decoder.writer.write(folder / CoherePipeline::compiledFileName(options.variant), programkit::MilSpelling::v1_3);
    std::ofstream(folder / "vocab.json") << vocabulary().dump();
}

}  // namespace programkit::cohere_kit
