/*
 * Writes three speaker diarization models as graphs that detect tones: a speaker counts as active
 * in a frame when the mean of its own mel band minus a reference band exceeds a threshold. All
 * three share the band difference; the two Sortformer graphs then hand out output slots by order
 * of first activity, while the LS-EEND graph keeps each speaker in its own column. The streaming
 * graph also packs cached, queued and new rows together before scoring, and stores the scores
 * inside its embeddings so that they survive being fed back. A kit with more speakers than the
 * model has slots is refused before any graph is built.
 */
#include "tools/programkit/diarizer/DiarizerToneProgramWriter.hpp"

#include "tools/programkit/ProgramBuilder.hpp"
#include "tools/programkit/ProgramBundleWriter.hpp"

#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace programkit {
namespace {

using Dims = ProgramBuilder::Dims;

// Eight mel frames make one output frame in both Sortformer graphs.
constexpr int64_t kEncoderSubsampling = 8;
// The offline Sortformer's and LS-EEND's values for an active speaker and a quiet one.
constexpr double kOfflineActive = 0.9, kOfflineQuiet = 0.05;
constexpr double kStreamingActive = 0.95, kStreamingQuiet = 0.02;

// The speakers' bands minus the reference band along `axis` of `mel` (rank 3): [1, K, T] for
// band-major input, [1, T, K] for frame-major.
std::string bandDifferences(ProgramBuilder& b, const DiarizerTones& kit, const std::string& mel, int64_t axis,
                            int64_t frames) {
    const auto speakers = static_cast<int64_t>(kit.bands().size());
    std::vector<double> bands(kit.bands().begin(), kit.bands().end());
    // The indices follow the kit's order of bands, so position k along the gathered axis is
    // speaker k from here on.
    const std::string indices = b.constant("bands", tensorLiteral("int32", {speakers}, bands));
    const Dims picked = axis == 1 ? Dims{1, speakers, frames} : Dims{1, frames, speakers};
    const std::string gathered =
        b.op("band_values", picked, "gather", {{"axis", intArgument(axis)}, {"indices", arg(indices)}, {"x", arg(mel)}},
             "fp32");
    // A slice one band wide keeps its axis with size 1, so the subtraction broadcasts it over the
    // speakers. A level added equally to all bands cancels out.
    const int64_t r = kit.reference();
    const std::string reference = axis == 1 ? b.slice(mel, {0, r, 0}, {1, r + 1, frames}, "fp32")
                                            : b.slice(mel, {0, 0, r}, {1, frames, r + 1}, "fp32");
    return b.binary("sub", gathered, reference, picked, "fp32");
}

// Active speakers [rows, K] (bool) → predictions [rows, slots]: `on` where the row's active speaker
// holds the slot, `off` elsewhere. Speakers take slots in order of their first active row, ties by
// speaker: each one's slot is the number of speakers whose key (first row · K + speaker, or past
// every row for a silent one) is smaller.
std::string slotPredictions(ProgramBuilder& b, const std::string& active, int64_t rows, int64_t speakers, int64_t slots,
                            double on, double off) {
    // The reductions and the matrix product below need numbers, so true becomes 1 and false 0.
    const std::string activeValues = b.cast(active, {rows, speakers}, "fp32");
    // Among the 0s and 1s of a column the first maximum is the first active row; this relies on
    // argmax taking the earliest of equal values. A silent speaker's column is all 0 and yields
    // row 0 as well, which is why `heard` is needed.
    const std::string firstRow =
        b.op("first_row", {speakers}, "reduce_argmax",
             {{"axis", intArgument(0)}, {"keep_dims", boolArgument(false)}, {"x", arg(activeValues)}}, "int32");
    const std::string loudest =
        b.op("loudest", {speakers}, "reduce_max",
             {{"axes", arg(b.ints({0}))}, {"keep_dims", boolArgument(false)}, {"x", arg(activeValues)}}, "fp32");
    const std::string heard =
        b.op("heard", {speakers}, "greater", {{"x", arg(loudest)}, {"y", arg(b.scalar(0.5, "fp32"))}}, "bool");
    const std::string scaled =
        b.binary("mul", firstRow, b.scalar(static_cast<double>(speakers), "int32"), {speakers}, "int32");
    // Adding the speaker's number breaks ties and makes the keys distinct. With 3 speakers and 100
    // rows, speaker 0 first active in row 4 gets 12 and speaker 2 first active in row 1 gets 5.
    const std::string key = b.binary("add", scaled, b.counting({speakers}), {speakers}, "int32");
    // The largest key of a heard speaker is rows · speakers − 1, so keys from rows · speakers on
    // sort silent speakers last. In the example, a silent speaker 1 gets 301.
    const std::string silentKey = b.counting({speakers}, 1, static_cast<double>(rows * speakers));
    const std::string keys =
        b.op("keys", {speakers}, "select", {{"a", arg(key)}, {"b", arg(silentKey)}, {"cond", arg(heard)}}, "int32");
    const std::string row = b.reshape(keys, {1, speakers}, "int32");
    const std::string column = b.reshape(keys, {speakers, 1}, "int32");
    // Entry [i, j] says whether speaker j's key is smaller than speaker i's, so the sum along axis
    // 1 is speaker i's rank. Keys 12, 301, 5 give slots 1, 2, 0.
    const std::string earlier =
        b.op("earlier", {speakers, speakers}, "less", {{"x", arg(row)}, {"y", arg(column)}}, "bool");
    const std::string earlierCounts = b.cast(earlier, {speakers, speakers}, "int32");
    const std::string slot =
        b.op("slot", {speakers}, "reduce_sum",
             {{"axes", arg(b.ints({1}))}, {"keep_dims", boolArgument(false)}, {"x", arg(earlierCounts)}}, "int32");
    // Ranks run from 0 to speakers − 1, so they fit the one-hot width only because the callers
    // have checked `requireSlots`.
    const std::string slotOf = b.op("slot_of", {speakers, slots}, "one_hot",
                                    {{"axis", intArgument(-1)},
                                     {"indices", arg(slot)},
                                     {"off_value", literalArg(scalarLiteral("fp32", 0))},
                                     {"on_value", literalArg(scalarLiteral("fp32", 1))},
                                     {"one_hot_vector_size", intArgument(slots)}},
                                    "fp32");
    // The product moves each speaker's activity column to its slot. No two speakers share a slot,
    // so the entries are 0 or 1 and 0.5 splits them cleanly; slots without a speaker stay 0.
    const std::string marks =
        b.op("marks", {rows, slots}, "matmul", {{"x", arg(activeValues)}, {"y", arg(slotOf)}}, "fp32");
    const std::string marked =
        b.op("marked", {rows, slots}, "greater", {{"x", arg(marks)}, {"y", arg(b.scalar(0.5, "fp32"))}}, "bool");
    return b.op("predictions", {rows, slots}, "select",
                {{"a", arg(b.scalar(on, "fp32"))}, {"b", arg(b.scalar(off, "fp32"))}, {"cond", arg(marked)}}, "fp32");
}

// Too many speakers would give ranks beyond the last slot in the Sortformer graphs and a negative
// padding in the LS-EEND one, so each writer calls this before it builds anything.
void requireSlots(const DiarizerTones& kit, int64_t slots) {
    if (static_cast<int64_t>(kit.bands().size()) > slots)
        throw std::invalid_argument("a tone program needs a slot for every speaker");
}

}  // namespace

void writeOfflineSortformerProgram(const DiarizerTones& kit, const std::filesystem::path& bundle, double threshold) {
    // The input is fixed at 3072 mel frames, which makes 384 output frames.
    constexpr int64_t mels = 128, melFrames = 3072, frames = melFrames / kEncoderSubsampling, slots = 4;
    requireSlots(kit, slots);
    const auto speakers = static_cast<int64_t>(kit.bands().size());
    ProgramBundleWriter writer;
    MilFunction& f = writer.function("main", "ios17");
    f.parameters = {{"mel", tensorType("fp32", {1, mels, melFrames})}, {"mel_length", tensorType("int32", {1})}};
    std::mt19937 unused(0);
    ProgramBuilder b(f, unused, ProgramWeightPrecision::fp16, 32, false);

    const std::string differences = bandDifferences(b, kit, "mel", 1, melFrames);
    // The time axis is last here, so splitting it into groups of 8 keeps neighbouring mel frames
    // together. Frame-major input could not be reshaped to this form without a transpose.
    const std::string perFrame = b.reshape(differences, {speakers, frames, kEncoderSubsampling}, "fp32");
    // The mean covers all 8 mel frames of a group whatever the length input says; the length only
    // decides, further down, which whole rows may be active.
    const std::string means =
        b.op("means", {speakers, frames}, "reduce_mean",
             {{"axes", arg(b.ints({-1}))}, {"keep_dims", boolArgument(false)}, {"x", arg(perFrame)}}, "fp32");
    const std::string scores = b.transpose(means, {frames, speakers}, {1, 0}, "fp32");
    const std::string length = b.clamped("mel_length", melFrames);
    // Adding 7 before the division rounds up, so a partly filled last group still counts: a length
    // of 17 gives 24 / 8 = 3 frames.
    const std::string rounded = b.binary("add", length, b.scalar(kEncoderSubsampling - 1, "int32"), {1}, "int32");
    const std::string valid = b.binary("floor_div", rounded, b.scalar(kEncoderSubsampling, "int32"), {1}, "int32");
    const std::string inside =
        b.op("inside", {frames}, "less", {{"x", arg(b.counting({frames}))}, {"y", arg(valid)}}, "bool");
    const std::string rowInside = b.reshape(inside, {frames, 1}, "bool");
    const std::string above = b.op("above", {frames, speakers}, "greater",
                                   {{"x", arg(scores)}, {"y", arg(b.scalar(threshold, "fp32"))}}, "bool");
    // Rows past the valid length are cleared before slots are handed out, so that padding can
    // neither claim a slot nor change the order of arrival.
    const std::string active =
        b.op("active", {frames, speakers}, "logical_and", {{"x", arg(above)}, {"y", arg(rowInside)}}, "bool");
    const std::string predictions = slotPredictions(b, active, frames, speakers, slots, kOfflineActive, kOfflineQuiet);
    // These sizes are compile-time constants, so they convert to double inside braces; the
    // run-time sizes in the other writers need a cast there.
    b.named("speaker_preds", {1, frames, slots}, "reshape",
            {{"shape", arg(b.ints({1, frames, slots}))}, {"x", arg(predictions)}}, "fp32");
    f.outputs = {"speaker_preds"};
    writer.write(bundle, MilSpelling::v1_0);
}

void writeStreamingSortformerProgram(const DiarizerTones& kit, const std::filesystem::path& bundle,
                                     const DiarizerTones::StreamingSortformerModel& model, double threshold) {
    constexpr int64_t mels = 128;
    const int64_t melFrames = model.chunkMelFrames, dims = model.preEncoderDims, slots = model.numSpeakers;
    // Rounded up, so a chunk of 100 mel frames makes 13 embedding frames, the last from only 4.
    const int64_t embFrames = (melFrames + kEncoderSubsampling - 1) / kEncoderSubsampling;
    const int64_t cacheRows = model.spkcacheLen, fifoRows = model.fifoLen;
    // The graph has room for a full cache, a full FIFO and a full chunk; how many rows are really
    // in use is worked out from the three length inputs.
    const int64_t rows = cacheRows + fifoRows + embFrames;
    const auto speakers = static_cast<int64_t>(kit.bands().size());
    requireSlots(kit, slots);
    // Score k is stored in dimension k of an embedding, so there must be at least as many
    // dimensions as speakers.
    if (speakers > dims) throw std::invalid_argument("a tone program needs a dimension for every speaker");
    // The suffix applies to the output names only; the inputs are called the same in both forms.
    const std::string suffix = model.outNames ? "_out" : "";

    ProgramBundleWriter writer;
    MilFunction& f = writer.function("main", "ios17");
    f.parameters = {
        {"chunk", tensorType("fp32", {1, melFrames, mels})},    {"chunk_lengths", tensorType("int32", {1})},
        {"spkcache", tensorType("fp32", {1, cacheRows, dims})}, {"spkcache_lengths", tensorType("int32", {1})},
        {"fifo", tensorType("fp32", {1, fifoRows, dims})},      {"fifo_lengths", tensorType("int32", {1})}};
    writer.userDefinedMetadata = model.creatorDefined;
    std::mt19937 unused(0);
    ProgramBuilder b(f, unused, ProgramWeightPrecision::fp16, 32, false);

    // The chunk's embedding frames: score_k over each frame's valid mel frames.
    const std::string length = b.clamped("chunk_lengths", melFrames);
    const std::string inside =
        b.op("mel_inside", {melFrames}, "less", {{"x", arg(b.counting({melFrames}))}, {"y", arg(length)}}, "bool");
    const std::string weights = b.reshape(b.cast(inside, {melFrames}, "fp32"), {1, melFrames, 1}, "fp32");
    const std::string differences = bandDifferences(b, kit, "chunk", 2, melFrames);
    // Mel frames past the chunk's length are zeroed here and left out of the count as well, so
    // that they don't pull down the mean of a partly filled group.
    std::string masked = b.binary("mul", differences, weights, {1, melFrames, speakers}, "fp32");
    std::string counted = weights;
    // The grouping below needs a multiple of 8 frames. For 100 mel frames, 4 zero frames are
    // appended to both the values and the weights, so the added frames count for nothing.
    if (embFrames * kEncoderSubsampling != melFrames) {
        const int64_t missing = embFrames * kEncoderSubsampling - melFrames;
        // The padding is given as before and after pairs for the last two axes: `missing` goes at
        // the end of the time axis and the speaker axis is left as it is.
        masked = b.op("masked_padded", {1, embFrames * kEncoderSubsampling, speakers}, "pad",
                      {{"constant_val", literalArg(scalarLiteral("fp32", 0))},
                       {"mode", arg(b.text("constant"))},
                       {"pad", arg(b.ints({0, static_cast<double>(missing), 0, 0}))},
                       {"x", arg(masked)}},
                      "fp32");
        counted = b.op("weights_padded", {1, embFrames * kEncoderSubsampling, 1}, "pad",
                       {{"constant_val", literalArg(scalarLiteral("fp32", 0))},
                        {"mode", arg(b.text("constant"))},
                        {"pad", arg(b.ints({0, static_cast<double>(missing), 0, 0}))},
                        {"x", arg(counted)}},
                       "fp32");
    }
    const std::string grouped = b.reshape(masked, {1, embFrames, kEncoderSubsampling, speakers}, "fp32");
    const std::string sums =
        b.op("sums", {1, embFrames, speakers}, "reduce_sum",
             {{"axes", arg(b.ints({2}))}, {"keep_dims", boolArgument(false)}, {"x", arg(grouped)}}, "fp32");
    const std::string groupedCounts = b.reshape(counted, {1, embFrames, kEncoderSubsampling, 1}, "fp32");
    const std::string counts =
        b.op("counts", {1, embFrames, 1}, "reduce_sum",
             {{"axes", arg(b.ints({2}))}, {"keep_dims", boolArgument(false)}, {"x", arg(groupedCounts)}}, "fp32");
    // A group without a valid mel frame has sum 0 and count 0; dividing by at least 1 gives a
    // score of 0 instead of a NaN.
    const std::string divisors = b.binary("maximum", counts, b.scalar(1, "fp32"), {1, embFrames, 1}, "fp32");
    const std::string means = b.binary("real_div", sums, divisors, {1, embFrames, speakers}, "fp32");
    const std::string rounded = b.binary("add", length, b.scalar(kEncoderSubsampling - 1, "int32"), {1}, "int32");
    const std::string valid = b.binary("floor_div", rounded, b.scalar(kEncoderSubsampling, "int32"), {1}, "int32");
    // The means fill the first dimensions and zeros the rest. The cache and FIFO scores are read
    // from those same dimensions below, so rows saved from this output keep their meaning when
    // they are passed in again.
    const std::string embeddings = b.op("embeddings", {1, embFrames, dims}, "pad",
                                        {{"constant_val", literalArg(scalarLiteral("fp32", 0))},
                                         {"mode", arg(b.text("constant"))},
                                         {"pad", arg(b.ints({0, static_cast<double>(dims - speakers)}))},
                                         {"x", arg(means)}},
                                        "fp32");
    // Only the output is narrowed. The predictions below use the fp32 means, so a score very close
    // to the threshold may compare differently once it comes back as a rounded cache or FIFO row.
    if (model.float16Embeddings)
        b.cast(embeddings, {1, embFrames, dims}, "fp16", "chunk_pre_encoder_embs" + suffix);
    else
        b.named("chunk_pre_encoder_embs" + suffix, {1, embFrames, dims}, "identity", {{"x", arg(embeddings)}}, "fp32");
    // The identity changes no value; it gives the result the name that the output list asks for.
    b.named("chunk_pre_encoder_lengths" + suffix, {1}, "identity", {{"x", arg(valid)}}, "int32");

    // Every row's scores: the cache's and the FIFO's dimensions k, then the chunk's frames; the
    // valid rows of each gathered to the front in that order.
    const std::string cacheScores = b.slice("spkcache", {0, 0, 0}, {1, cacheRows, speakers}, "fp32");
    const std::string fifoScores = b.slice("fifo", {0, 0, 0}, {1, fifoRows, speakers}, "fp32");
    // In this joined table each part starts at a fixed row: the cache at 0, the FIFO at
    // `cacheRows`, the chunk at `cacheRows` + `fifoRows`, with unused rows in between when a part
    // is not full.
    const std::string joined = b.concat({cacheScores, fifoScores, means}, 1, {1, rows, speakers}, "fp32");
    const std::string scores = b.reshape(joined, {rows, speakers}, "fp32");
    const std::string cached = b.clamped("spkcache_lengths", cacheRows);
    const std::string queued = b.clamped("fifo_lengths", fifoRows);
    const std::string row = b.counting({rows});
    const std::string cacheEnd = cached;
    // The ends are running totals of the valid rows and mark where each part stops in the packed
    // order.
    const std::string fifoEnd = b.binary("add", cached, queued, {1}, "int32");
    const std::string chunkEnd = b.binary("add", fifoEnd, valid, {1}, "int32");
    // Maps a packed row back to the joined table. With room for 10 cache, 5 FIFO and 3 chunk rows,
    // of which 4, 2 and 3 are valid, packed row 4 reads row 4 − 4 + 10 = 10, the first of the
    // FIFO.
    const std::string fifoSource = b.binary("add", b.binary("sub", row, cacheEnd, {rows}, "int32"),
                                            b.scalar(static_cast<double>(cacheRows), "int32"), {rows}, "int32");
    // In the same example packed row 6 reads 6 − 6 + 15 = 15, the chunk's first row.
    const std::string chunkSource =
        b.binary("add", b.binary("sub", row, fifoEnd, {rows}, "int32"),
                 b.scalar(static_cast<double>(cacheRows + fifoRows), "int32"), {rows}, "int32");
    const std::string inCache = b.op("in_cache", {rows}, "less", {{"x", arg(row)}, {"y", arg(cacheEnd)}}, "bool");
    const std::string inFifo = b.op("in_fifo", {rows}, "less", {{"x", arg(row)}, {"y", arg(fifoEnd)}}, "bool");
    const std::string inRows = b.op("in_rows", {rows}, "less", {{"x", arg(row)}, {"y", arg(chunkEnd)}}, "bool");
    // `inFifo` is also true for the cache's rows, so this choice holds only after them; the select
    // that follows must test `inCache` last to override it.
    const std::string later = b.op("later_source", {rows}, "select",
                                   {{"a", arg(fifoSource)}, {"b", arg(chunkSource)}, {"cond", arg(inFifo)}}, "int32");
    const std::string source =
        b.op("source", {rows}, "select", {{"a", arg(row)}, {"b", arg(later)}, {"cond", arg(inCache)}}, "int32");
    // Packed rows past the valid ones can point beyond the table: row 9 of the example gives 18
    // where the last row is 17. The bound keeps the gather in range, and `inRows` then clears
    // whatever such rows picked up.
    const std::string bounded =
        b.binary("minimum", source, b.scalar(static_cast<double>(rows - 1), "int32"), {rows}, "int32");
    const std::string packed = b.op("packed", {rows, speakers}, "gather",
                                    {{"axis", intArgument(0)}, {"indices", arg(bounded)}, {"x", arg(scores)}}, "fp32");
    const std::string above = b.op("above", {rows, speakers}, "greater",
                                   {{"x", arg(packed)}, {"y", arg(b.scalar(threshold, "fp32"))}}, "bool");
    const std::string active = b.op("active", {rows, speakers}, "logical_and",
                                    {{"x", arg(above)}, {"y", arg(b.reshape(inRows, {rows, 1}, "bool"))}}, "bool");
    // Slots are worked out anew on each run from the packed rows. Cache rows come first, so
    // speakers active in them take the lower slots, ahead of those first heard in the FIFO or the
    // chunk.
    const std::string predictions =
        slotPredictions(b, active, rows, speakers, slots, kStreamingActive, kStreamingQuiet);
    b.named(
        "speaker_preds" + suffix, {1, rows, slots}, "reshape",
        {{"shape", arg(b.ints({1, static_cast<double>(rows), static_cast<double>(slots)}))}, {"x", arg(predictions)}},
        "fp32");
    f.outputs = {"speaker_preds" + suffix, "chunk_pre_encoder_lengths" + suffix, "chunk_pre_encoder_embs" + suffix};
    writer.write(bundle, MilSpelling::v1_3);
}

void writeLseendProgram(const DiarizerTones& kit, const std::filesystem::path& bundle, const nlohmann::json& config,
                        double threshold) {
    // A key that is absent or not numeric makes this throw, before any bundle is written.
    const auto value = [&](const char* key) { return config.at(key).get<int64_t>(); };
    const int64_t chunk = value("chunk_size"), subsampling = value("subsampling"), context = value("context_size");
    const int64_t mels = value("n_mels"), units = value("n_units"), heads = value("n_heads"),
                  slots = value("max_speakers");
    const int64_t head = units / heads;
    // With 10 output frames, a subsampling of 5 and a context of 7 this is 9 · 5 + 14 + 1 = 60 mel
    // frames.
    const int64_t melFrames = (chunk - 1) * subsampling + 2 * context + 1;
    const auto speakers = static_cast<int64_t>(kit.bands().size());
    requireSlots(kit, slots);
    // This list drives both the state inputs and the matching "_new" outputs, so a state added or
    // reshaped here changes on both sides.
    const std::vector<std::pair<std::string, Dims>> states = {
        {"enc_kv", {value("enc_n_layers"), 1, heads, head, head}},
        {"enc_scale", {value("enc_n_layers"), 1}},
        {"enc_conv_cache", {value("enc_n_layers"), 1, value("conv_kernel_size"), units}},
        {"cnn_window", {1, units, 2 * value("conv_delay")}},
        {"dec_kv", {value("dec_n_layers"), value("max_nspks"), heads, head, head}},
        {"dec_scale", {value("dec_n_layers"), 1}},
    };

    ProgramBundleWriter writer;
    MilFunction& f = writer.function("main", "ios17");
    f.parameters = {{"features", tensorType("fp32", {1, melFrames, mels})},
                    {"valid_mask", tensorType("fp32", {chunk})}};
    for (const auto& [name, shape] : states) f.parameters.emplace_back(name, tensorType("fp32", shape));
    // The whole configuration travels with the model as JSON text under the "config" key.
    writer.userDefinedMetadata["config"] = config.dump();
    std::mt19937 unused(0);
    ProgramBuilder b(f, unused, ProgramWeightPrecision::fp16, 32, false);

    // Output frame r reads the `subsampling` mel frames from context + r · subsampling on.
    const std::string differences = bandDifferences(b, kit, "features", 2, melFrames);
    // In the example above this takes mel frames 7 to 56 of 60. The window fits the input only
    // while the subsampling is at most the context plus 1.
    const std::string window =
        b.slice(differences, {0, context, 0}, {1, context + chunk * subsampling, speakers}, "fp32");
    // Time comes before the speakers in this layout, so the time axis splits directly into chunk
    // and subsampling without a transpose.
    const std::string grouped = b.reshape(window, {1, chunk, subsampling, speakers}, "fp32");
    const std::string means =
        b.op("means", {1, chunk, speakers}, "reduce_mean",
             {{"axes", arg(b.ints({2}))}, {"keep_dims", boolArgument(false)}, {"x", arg(grouped)}}, "fp32");
    // Each chunk is judged on its own features and speaker k stays in column k, so no order of
    // arrival has to be carried between chunks.
    const std::string active = b.op("active", {1, chunk, speakers}, "greater",
                                    {{"x", arg(means)}, {"y", arg(b.scalar(threshold, "fp32"))}}, "bool");
    const std::string heard = b.op("heard", {1, chunk, speakers}, "select",
                                   {{"a", arg(b.scalar(kOfflineActive, "fp32"))},
                                    {"b", arg(b.scalar(kOfflineQuiet, "fp32"))},
                                    {"cond", arg(active)}},
                                   "fp32");
    // Slots past the kit's speakers stay quiet.
    b.named("probs", {1, chunk, slots}, "pad",
            {{"constant_val", literalArg(scalarLiteral("fp32", kOfflineQuiet))},
             {"mode", arg(b.text("constant"))},
             {"pad", arg(b.ints({0, static_cast<double>(slots - speakers)}))},
             {"x", arg(heard)}},
            "fp32");
    f.outputs = {"probs"};
    // The states pass through but for the encoder's scale, which counts the chunks it has seen.
    for (const auto& [name, shape] : states) {
        // Fed back from 0, this state reads 3 after three chunks, which shows whether the caller
        // really passes the new states on.
        if (name == "enc_scale")
            b.named(name + "_new", shape, "add", {{"x", arg(name)}, {"y", arg(b.scalar(1, "fp32"))}}, "fp32");
        else
            b.named(name + "_new", shape, "identity", {{"x", arg(name)}}, "fp32");
        // The new states follow "probs" in the same order as the state inputs follow the features
        // and the mask.
        f.outputs.push_back(name + "_new");
    }
    writer.write(bundle, MilSpelling::v1_3);
}

}  // namespace programkit
