/*
 * Builds ML programs piece by piece: the functions append typed statements to a ProgramBuilder and
 * hand back the name of their result, which the next piece takes as its input. The pieces cover
 * the audio front end, subsampling, a conformer layer, the LSTM prediction network and the joint
 * network. The bundle helpers run such pieces against a fresh function and gather the weight
 * records. ManifestedFolder then writes bundles into a folder and notes where their weights lie,
 * so its write calls must precede finish. Shapes are worked out here by hand and must agree from
 * one statement to the next.
 */
#include "tools/programkit/SpeechNetworkProgram.hpp"

#include "Vocalith/Shared/Audio/AudioMelSpectrogram.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <numbers>
#include <stdexcept>
#include <utility>

namespace programkit {
namespace {

using Dims = ProgramBuilder::Dims;

// y = x + scale·FF(x): layer norm, expansion, SiLU, projection.
std::string feedForward(ProgramBuilder& p, const std::string& x, const Dims& dims, int64_t inner, double scale,
                        const std::string& role) {
    const int64_t d = dims.back();
    const std::string n = p.layerNorm(x, dims, role + ".norm");
    // The linear calls take the output shape first and the input width second, so the inner width
    // stands in the shape here and in the width argument of the projection back. That projection
    // returns to dims, which the residual sum needs.
    const std::string up = p.linear(n, {dims[0], dims[1], inner}, d, role + ".linear1");
    const std::string act = p.unary("silu", up, {dims[0], dims[1], inner});
    const std::string down = p.linear(act, dims, inner, role + ".linear2");
    // The scale touches the branch and not x. At 0.5, the two feed-forward blocks around attention
    // and convolution add half a step each.
    const std::string half = p.binary("mul", down, p.scalar(scale), dims);
    return p.binary("add", x, half, dims);
}

// [1, n, D] → [1, H, n, D/H].
std::string heads(ProgramBuilder& p, const std::string& x, int64_t n, int64_t h, int64_t dh) {
    // The split has to come before the swap of axes. Reshaping [1, n, D] straight to [1, H, n,
    // D/H] would have the right size but would mix values of different frames into one head.
    const std::string split = p.reshape(x, {1, n, h, dh});
    return p.transpose(split, {1, h, n, dh}, {0, 2, 1, 3});
}

}  // namespace

// Four residual blocks run in a fixed order, each normalising its own input before adding its
// result to h. When caches is given, channel, time and past must be set beforehand; channelOut and
// timeOut are filled in as the statements are laid down. A null pointer selects the offline form.
std::string conformerLayer(ProgramBuilder& p, const ConformerShape& s, std::string h, const std::string& mask,
                           const std::string& role, ConformerCaches* caches) {
    // The width must be a multiple of the head count, because the integer division drops a
    // remainder and the reshape into heads would then lose elements. A width of 512 with 8 heads
    // gives dh = 64.
    const int64_t t = s.frames, d = s.width, k = s.kernel, heads_ = s.heads, dh = d / s.heads;
    // With 70 carried frames and 14 new ones there are 84 keys; without caches the keys are the 14
    // frames themselves. The mask must fit this key count.
    const int64_t c = caches ? caches->past : 0, keys = c + t;
    const Dims dims{1, t, d};
    h = feedForward(p, h, dims, s.feedForward, s.feedForwardScale, role + ".ff1");

    // Attention over the carried frames (layer-normed inputs of earlier chunks), if any, and these.
    const std::string n = p.layerNorm(h, dims, role + ".attention.norm");
    std::string context = n;
    if (caches) {
        context = p.concat({caches->channel, n}, 1, {1, keys, d});
        // Dropping the oldest T of the C + T frames leaves exactly C, so the cache keeps its size
        // from chunk to chunk. With C = 70 and T = 14 the slice runs from 14 to 84. The frames are
        // kept after the layer norm, so the next chunk must join them to normalised frames as
        // well.
        const std::string kept = p.slice(context, {0, t, 0}, {1, keys, d});
        caches->channelOut = p.reshape(kept, {1, 1, c, d});
    }
    // Queries come from the new frames alone, while keys and values come from the whole context.
    // The output therefore has T frames however many are carried.
    const std::string q = heads(p, p.linear(n, dims, d, role + ".attention.query"), t, heads_, dh);
    const std::string key = heads(p, p.linear(context, {1, keys, d}, d, role + ".attention.key"), keys, heads_, dh);
    const std::string value = heads(p, p.linear(context, {1, keys, d}, d, role + ".attention.value"), keys, heads_, dh);
    // Transposing y turns [1, H, T, dh] and [1, H, keys, dh] into one score per query and key, [1,
    // H, T, keys].
    const std::string raw = p.op("scores", {1, heads_, t, keys}, "matmul",
                                 {{"transpose_x", literalArg(scalarLiteral("bool", 0))},
                                  {"transpose_y", literalArg(scalarLiteral("bool", 1))},
                                  {"x", arg(q)},
                                  {"y", arg(key)}});
    // Dividing by the square root of the head width keeps the size of the scores from growing with
    // it; dh = 64 gives a factor of 0.125.
    const std::string scaled =
        p.binary("mul", raw, p.scalar(1.0 / std::sqrt(static_cast<double>(dh))), {1, heads_, t, keys});
    // The mask must be added before softmax, so that hidden keys get no weight and the visible
    // ones still sum to one. Zeroing the weights afterwards would leave the sum short.
    const std::string masked = p.binary("add", scaled, mask, {1, heads_, t, keys});
    const std::string weights = p.op("softmax", {1, heads_, t, keys}, "softmax",
                                     {{"axis", literalArg(scalarLiteral("int32", -1))}, {"x", arg(masked)}});
    const std::string mixed = p.op("mixed", {1, heads_, t, dh}, "matmul",
                                   {{"transpose_x", literalArg(scalarLiteral("bool", 0))},
                                    {"transpose_y", literalArg(scalarLiteral("bool", 0))},
                                    {"x", arg(weights)},
                                    {"y", arg(value)}});
    // Undoes the split into heads: frames go back in front of heads first, so that the reshape
    // joins the H pieces of one frame side by side.
    const std::string merged = p.reshape(p.transpose(mixed, {1, t, heads_, dh}, {0, 2, 1, 3}), dims);
    h = p.binary("add", h, p.linear(merged, dims, d, role + ".attention.output"), dims);

    // Convolution module: gated pointwise, depthwise over the carried frames and these (or over
    // these between zeros), SiLU, pointwise.
    const std::string cn = p.layerNorm(h, dims, role + ".conv.norm");
    // Twice the width, because the split below takes one half as the signal and the other as its
    // gate.
    const std::string wide = p.linear(cn, {1, t, 2 * d}, d, role + ".conv.pointwise1");
    // Both result names are derived from the name of the split's input, which keeps them apart
    // from those of other layers as long as that input's name is distinct. The split runs over the
    // last axis, so the halves have width D each.
    MilStatement glu = multiStatement(
        {{"glu_a_" + wide, tensorType("fp16", dims)}, {"glu_gate_" + wide, tensorType("fp16", dims)}}, "split",
        {{"axis", literalArg(scalarLiteral("int32", -1))},
         {"num_splits", literalArg(scalarLiteral("int32", 2))},
         {"x", arg(wide)}});
    p.push(glu);
    const std::string gated = p.binary("mul", "glu_a_" + wide, p.unary("sigmoid", "glu_gate_" + wide, dims), dims);
    // The convolution wants channels before time, whereas the linear layers work on the last axis;
    // hence this transpose and the one back after the SiLU.
    const std::string channels = p.transpose(gated, {1, d, t}, {0, 2, 1});
    std::string span;
    if (caches) {
        // K − 1 earlier columns in front of the T new ones let an unpadded kernel of K give
        // exactly T outputs, none of which looks ahead. With K = 9 and T = 14, 22 columns go in
        // and 14 come out.
        span = p.concat({caches->time, channels}, 2, {1, d, k - 1 + t});
        // The last K − 1 columns of the span become the next chunk's history. Slicing the span
        // rather than the new columns also works when T is smaller than K − 1, since older columns
        // then stay in the cache.
        caches->timeOut = p.reshape(p.slice(span, {0, 0, t}, {1, d, k - 1 + t}), {1, 1, d, k - 1});
    } else {
        // The two sides add up to K − 1, so the length stays T for an even kernel too: K = 9 pads
        // 4 and 4, K = 8 pads 3 and 4. The pad list holds a before and after pair per axis, and
        // time is the last.
        const auto before = static_cast<double>((k - 1) / 2), after = static_cast<double>(k - 1 - (k - 1) / 2);
        span = p.op("span", {1, d, k - 1 + t}, "pad",
                    {{"constant_val", literalArg(scalarLiteral("fp16", 0))},
                     {"mode", arg(p.text("constant"))},
                     {"pad", arg(p.ints({0, 0, 0, 0, before, after}))},
                     {"x", arg(channels)}});
    }
    // With as many groups as channels, each filter sees a single input channel, which is why the
    // second dimension is 1.
    const std::string depthwise = p.weight("dw", {d, 1, k}, role + ".conv.depthwise.weight", false);
    const std::string dwBias = p.vector("dwb", d, 0.0, role + ".conv.depthwise.bias");
    const std::string convolved = p.op("depthwise", {1, d, t}, "conv",
                                       {{"bias", arg(dwBias)},
                                        {"dilations", arg(p.ints({1}))},
                                        {"groups", literalArg(scalarLiteral("int32", static_cast<double>(d)))},
                                        {"pad_type", arg(p.text("valid"))},
                                        {"strides", arg(p.ints({1}))},
                                        {"weight", arg(depthwise)},
                                        {"x", arg(span)}});
    const std::string act = p.transpose(p.unary("silu", convolved, {1, d, t}), dims, {0, 2, 1});
    h = p.binary("add", h, p.linear(act, dims, d, role + ".conv.pointwise2"), dims);

    h = feedForward(p, h, dims, s.feedForward, s.feedForwardScale, role + ".ff2");
    return p.layerNorm(h, dims, role + ".norm");
}

// The state enters and leaves as one fp32 tensor over all layers, while the layers compute in fp16
// on their own slices of it. Parameters are assigned here, but outputs are left to the caller,
// which must list h_out and c_out itself.
std::string predictionNetwork(ProgramBuilder& p, MilFunction& f, int64_t hidden, int64_t layers, int64_t classes,
                              const std::string& tokenInput, const std::string& lengthInput) {
    const Dims state{layers, 1, hidden};
    f.parameters = {{tokenInput, tensorType("int32", {1, 1})},
                    {lengthInput, tensorType("int32", {1})},
                    {"h_in", tensorType("fp32", state)},
                    {"c_in", tensorType("fp32", state)}};
    // The embedding is as wide as the LSTM state, so the first layer takes the same weight shapes
    // as the later ones. Token values index its rows and must lie in 0 … classes − 1.
    const std::string table = p.weight("embedding", {classes, hidden}, "decoder.embedding.weight", false);
    std::string x =
        p.op("embedded", {1, 1, hidden}, "gather",
             {{"axis", literalArg(scalarLiteral("int32", 0))}, {"indices", arg(tokenInput)}, {"x", arg(table)}});
    const std::string h16 = p.cast("h_in", state, "fp16");
    const std::string c16 = p.cast("c_in", state, "fp16");
    std::vector<std::string> hs, cs;
    for (int64_t l = 0; l < layers; ++l) {
        // Layer l's row is cut out and its leading axis dropped, because the lstm op takes its
        // initial state as [1, hidden].
        const std::string h0 = p.reshape(p.slice(h16, {l, 0, 0}, {l + 1, 1, hidden}), {1, hidden});
        const std::string c0 = p.reshape(p.slice(c16, {l, 0, 0}, {l + 1, 1, hidden}), {1, hidden});
        const std::string role = "decoder.lstm." + std::to_string(l);
        // The factor 4 is for the LSTM's three gates and its cell candidate, whose weights are
        // stacked in one matrix; the bias is stacked alike.
        const std::string wi = p.weight("lstm_ih", {4 * hidden, hidden}, role + ".weight_ih");
        const std::string wh = p.weight("lstm_hh", {4 * hidden, hidden}, role + ".weight_hh");
        const std::string b = p.vector("lstm_b", 4 * hidden, 0.0, role + ".bias");
        // The input's name is part of the prefix and the prefix names the next input, so names
        // nest with depth: layer 1's begins with lstm1_lstm0_.
        const std::string prefix = "lstm" + std::to_string(l) + "_" + x;
        MilStatement s = multiStatement({{prefix + "_y", tensorType("fp16", {1, 1, hidden})},
                                         {prefix + "_h", tensorType("fp16", {1, hidden})},
                                         {prefix + "_c", tensorType("fp16", {1, hidden})}},
                                        "lstm",
                                        {{"bias", arg(b)},
                                         {"initial_c", arg(c0)},
                                         {"initial_h", arg(h0)},
                                         {"output_sequence", literalArg(scalarLiteral("bool", 1))},
                                         {"weight_hh", arg(wh)},
                                         {"weight_ih", arg(wi)},
                                         {"x", arg(x)}});
        s.name = prefix;
        p.push(std::move(s));
        x = prefix + "_y";
        // The leading axis is restored so that the concatenation along axis 0 rebuilds [layers, 1,
        // hidden] in layer order, the layout in which the next call passes the state in.
        hs.push_back(p.reshape(prefix + "_h", {1, 1, hidden}));
        cs.push_back(p.reshape(prefix + "_c", {1, 1, hidden}));
    }
    p.cast(p.concat(hs, 0, state), state, "fp32", "h_out");
    p.cast(p.concat(cs, 0, state), state, "fp32", "c_out");
    // The permutation moves hidden from the last place to the middle, [1, 1, hidden] to [1,
    // hidden, 1], which is the shape jointNetwork takes.
    return p.transpose(x, {1, hidden, 1}, {1, 2, 0});
}

// Encoder and decoder vectors are projected to a common width so that they can be summed, and the
// result is unnormalised scores, as no softmax follows.
std::string jointNetwork(ProgramBuilder& p, const std::string& encoder, int64_t width, const std::string& decoder,
                         int64_t hidden, int64_t jointWidth, int64_t outputs, double lastBias) {
    const int64_t j = jointWidth;
    const std::string e = p.linear(p.reshape(encoder, {1, width}), {1, j}, width, "joint.encoder");
    const std::string dp = p.linear(p.reshape(decoder, {1, hidden}), {1, j}, hidden, "joint.decoder");
    const std::string act = p.unary("relu", p.binary("add", e, dp, {1, j}), {1, j});
    return p.linear(act, {1, outputs}, j, "joint.output", lastBias);
}

void logMelFrontEnd(ProgramBuilder& p, MilFunction& f, int64_t samples, int64_t mels) {
    const int64_t n = samples, m = mels;
    // The division rounds down: 240000 samples give 1501 frames. A real transform of 512 points
    // has 257 distinct bins.
    const int64_t frames = n / kFrontEndHop + 1, bins = kFrontEndFftSize / 2 + 1;
    f.parameters = {{"audio_signal", tensorType("fp32", {1, n})}, {"audio_length", tensorType("int32", {1})}};
    const std::string x = p.reshape("audio_signal", {1, 1, n}, "fp32");
    // The weights are applied in order without flipping, so output i is x[i] − 0.97·x[i − 1]. The
    // single zero padded in front makes the first output x[0] and keeps the length at n.
    const std::string emphasis =
        p.constant("preemphasis", tensorLiteral("fp32", {1, 1, 2}, {-kFrontEndPreemphasis, 1.0}));
    const std::string emphasised = p.op(
        "emphasised", {1, 1, n}, "conv",
        {{"pad", arg(p.ints({1, 0}))}, {"pad_type", arg(p.text("custom"))}, {"weight", arg(emphasis)}, {"x", arg(x)}},
        "fp32");
    // Half a window of zeros on each side centres frame i on sample 160·i. It also makes the
    // window count (n + 512 − 512) / 160 + 1, which is the frame count computed above.
    const std::string padded = p.op("padded", {1, 1, n + kFrontEndFftSize}, "pad",
                                    {{"constant_val", literalArg(scalarLiteral("fp32", 0))},
                                     {"mode", arg(p.text("constant"))},
                                     {"pad", arg(p.ints({0, 0, 0, 0, kFrontEndFftSize / 2, kFrontEndFftSize / 2}))},
                                     {"x", arg(emphasised)}},
                                    "fp32");
    const std::string windows = p.op("windows", {1, 1, frames, kFrontEndFftSize}, "sliding_windows",
                                     {{"axis", literalArg(scalarLiteral("int32", 2))},
                                      {"size", literalArg(scalarLiteral("int32", kFrontEndFftSize))},
                                      {"stride", literalArg(scalarLiteral("int32", kFrontEndHop))},
                                      {"x", arg(padded)}},
                                     "fp32");
    const std::string framed = p.reshape(windows, {1, frames, kFrontEndFftSize}, "fp32");
    std::vector<double> cosines(static_cast<size_t>(kFrontEndFftSize * bins)), sines(cosines.size());
    // The 400-sample window sits in the middle of the 512, at positions 56 to 455, and the rest is
    // zero.
    const int64_t offset = (kFrontEndFftSize - kFrontEndWindowLength) / 2;
    for (int64_t s = 0; s < kFrontEndFftSize; ++s) {
        const int64_t w = s - offset;
        // Dividing by 399 rather than 400 makes the window symmetric, with zeros at both ends.
        const double hann = w >= 0 && w < kFrontEndWindowLength
                                ? 0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(w) /
                                                       static_cast<double>(kFrontEndWindowLength - 1))
                                : 0.0;
        for (int64_t k = 0; k < bins; ++k) {
            const double angle =
                2 * std::numbers::pi * static_cast<double>(k * s) / static_cast<double>(kFrontEndFftSize);
            // The window is multiplied into the basis, so one matmul per part does both the
            // windowing and the transform. Rows are samples and columns are bins.
            cosines[static_cast<size_t>(s * bins + k)] = hann * std::cos(angle);
            sines[static_cast<size_t>(s * bins + k)] = -hann * std::sin(angle);
        }
    }
    const auto spectrum = [&](const std::vector<double>& basis, const char* stem) {
        const std::string b = p.blob(stem, tensorLiteral("fp32", {kFrontEndFftSize, bins}, basis, true),
                                     std::string("preprocessor.dft.") + stem);
        const std::string part = p.op(stem, {1, frames, bins}, "matmul",
                                      {{"transpose_x", literalArg(scalarLiteral("bool", 0))},
                                       {"transpose_y", literalArg(scalarLiteral("bool", 0))},
                                       {"x", arg(framed)},
                                       {"y", arg(b)}},
                                      "fp32");
        // The part is squared here, so the minus sign on the sines has no effect on the power.
        return p.binary("mul", part, part, {1, frames, bins}, "fp32");
    };
    const std::string power =
        p.binary("add", spectrum(cosines, "real"), spectrum(sines, "imaginary"), {1, frames, bins}, "fp32");
    const auto bank = vocalith::AudioMelSpectrogram::createMelFilterbank(kFrontEndFftSize, m, 16000, 0, 8000);
    std::vector<double> melBasis(static_cast<size_t>(bins * m));
    for (int64_t b = 0; b < m; ++b)
        for (int64_t k = 0; k < bins; ++k)
            melBasis[static_cast<size_t>(k * m + b)] = bank.at(static_cast<size_t>(b)).at(static_cast<size_t>(k));
    const std::string melBank =
        p.blob("mel_bank", tensorLiteral("fp32", {bins, m}, melBasis, true), "preprocessor.mel_bank");
    const Dims dims{1, frames, m};
    const std::string mel = p.op("mel_power", dims, "matmul",
                                 {{"transpose_x", literalArg(scalarLiteral("bool", 0))},
                                  {"transpose_y", literalArg(scalarLiteral("bool", 0))},
                                  {"x", arg(power)},
                                  {"y", arg(melBank)}},
                                 "fp32");
    // The floor is added explicitly and the op's own epsilon is set to zero, so that nothing
    // further is added. Digital silence comes out as ln(2^-24), about −16.64.
    const std::string logMel =
        p.op("log_mel", dims, "log",
             {{"epsilon", literalArg(scalarLiteral("fp32", 0))},
              {"x", arg(p.binary("add", mel, p.scalar(kFrontEndLogFloor, "fp32"), dims, "fp32"))}},
             "fp32");

    // Valid frames: the count of the centred framing for audio_length samples, clamped to the input.
    const std::string count = p.binary(
        "minimum",
        p.binary("maximum",
                 p.binary("add", p.binary("floor_div", "audio_length", p.scalar(kFrontEndHop, "int32"), {1}, "int32"),
                          p.scalar(1, "int32"), {1}, "int32"),
                 p.scalar(1, "int32"), {1}, "int32"),
        p.scalar(static_cast<double>(frames), "int32"), {1}, "int32");
    p.named("mel_length", {1}, "identity", {{"x", arg(count)}}, "int32");
    std::vector<double> positions(static_cast<size_t>(frames));
    for (size_t i = 0; i < positions.size(); ++i) positions[i] = static_cast<double>(i);
    const std::string place = p.constant("frame_positions", tensorLiteral("int32", {frames}, positions));
    const std::string validBool = p.binary("less", place, count, {frames}, "bool");
    // Ones and zeros shaped [1, frames, 1] broadcast over the mels, so the same tensor masks the
    // sums and blanks the padded frames at the end.
    const std::string valid = p.reshape(p.cast(validBool, {frames}, "fp32"), {1, frames, 1}, "fp32");
    const std::string validCount = p.op(
        "valid_count", {1, 1, 1}, "reduce_sum",
        {{"axes", arg(p.ints({1}))}, {"keep_dims", literalArg(scalarLiteral("bool", 1))}, {"x", arg(valid)}}, "fp32");
    // Averages over valid frames alone: padded frames are multiplied away in the sum and are
    // absent from the divisor.
    const auto meanOver = [&](const std::string& v) {
        const std::string sum = p.op("sum", {1, 1, m}, "reduce_sum",
                                     {{"axes", arg(p.ints({1}))},
                                      {"keep_dims", literalArg(scalarLiteral("bool", 1))},
                                      {"x", arg(p.binary("mul", v, valid, dims, "fp32"))}},
                                     "fp32");
        return p.binary("real_div", sum, validCount, {1, 1, m}, "fp32");
    };
    const std::string mean = meanOver(logMel);
    const std::string centred = p.binary("sub", logMel, mean, dims, "fp32");
    // This is the mean of the squares, divided by the count and not the count less one, so a
    // single valid frame gives zero instead of a division by zero.
    const std::string variance = meanOver(p.binary("mul", centred, centred, dims, "fp32"));
    // The epsilon is added after the root. A feature that is constant over the valid frames then
    // gives 0 / 1e-5 = 0 rather than 0 / 0.
    const std::string deviation = p.binary("add", p.op("deviation", {1, 1, m}, "sqrt", {{"x", arg(variance)}}, "fp32"),
                                           p.scalar(kFrontEndNormalisationEpsilon, "fp32"), {1, 1, m}, "fp32");
    const std::string normalised =
        p.binary("mul", p.binary("real_div", centred, deviation, dims, "fp32"), valid, dims, "fp32");
    p.named("mel", {1, m, frames}, "transpose", {{"perm", arg(p.ints({0, 2, 1}))}, {"x", arg(normalised)}}, "fp32");
    f.outputs = {"mel", "mel_length"};
}

std::string subsampling(ProgramBuilder& p, const std::string& mel, int64_t mels, int64_t width, int64_t kernel,
                        int64_t encoderFrames, std::optional<std::pair<int64_t, int64_t>> pad) {
    // The mel bands are the convolution's input channels, so each filter spans all of them and
    // slides over time alone.
    const std::string w = p.weight("sub_w", {width, mels, kernel}, "encoder.subsampling.weight");
    const std::string b = p.vector("sub_b", width, 0.0, "encoder.subsampling.bias");
    ProgramBuilder::Arguments arguments{
        {"bias", arg(b)}, {"dilations", arg(p.ints({1}))}, {"groups", literalArg(scalarLiteral("int32", 1))}};
    // Explicit padding goes with the custom pad type and its absence with valid. The caller's
    // encoderFrames must equal (frames + padding − kernel) / 8 + 1, rounded down: 1501 frames with
    // a kernel of 8 give 187, or 188 with 4 and 3 frames of padding.
    if (pad)
        arguments.emplace_back("pad", arg(p.ints({static_cast<double>(pad->first), static_cast<double>(pad->second)})));
    arguments.emplace_back("pad_type", arg(p.text(pad ? "custom" : "valid")));
    arguments.emplace_back("strides", arg(p.ints({static_cast<double>(kEncoderSubsampling)})));
    arguments.emplace_back("weight", arg(w));
    arguments.emplace_back("x", arg(mel));
    const std::string sub = p.op("subsampled", {1, width, encoderFrames}, "conv", std::move(arguments));
    return p.transpose(sub, {1, encoderFrames, width}, {0, 2, 1});
}

std::string clampedCount(ProgramBuilder& p, const std::string& count, int64_t high) {
    // With high = 40, a count of −3 becomes 0 and one of 50 becomes 40.
    return p.binary("minimum", p.binary("maximum", count, p.scalar(0, "int32"), {1}, "int32"),
                    p.scalar(static_cast<double>(high), "int32"), {1}, "int32");
}

// The comparison decides which end is visible. For five keys and a bound of 3, less gives 0, 0, 0,
// −30000, −30000, while greater_equal hides the first three instead. The result has shape [keys]
// and broadcasts over heads and queries.
std::string keyMask(ProgramBuilder& p, int64_t keys, const std::string& comparison, const std::string& bound) {
    std::vector<double> positions(static_cast<size_t>(keys));
    for (size_t i = 0; i < positions.size(); ++i) positions[i] = static_cast<double>(i);
    const std::string place = p.constant("positions", tensorLiteral("int32", {keys}, positions));
    const std::string valid = p.binary(comparison, place, bound, {keys}, "bool");
    return p.op("mask", {keys}, "select",
                {{"a", arg(p.scalar(0.0))}, {"b", arg(p.scalar(kEncoderMaskedScore))}, {"cond", arg(valid)}});
}

// Appends to the bundle and adds to its count, so several builders can feed one bundle. The
// records are moved out of the builder, so take them once, after its last weight is made.
void takeWeights(ProgramBundle& bundle, ProgramBuilder& p) {
    for (auto& record : p.takeRecords()) bundle.weights.push_back(std::move(record));
    bundle.parameters += p.parameters();
}

ProgramBundle predictionBundle(uint32_t seed, int64_t blockSize, bool countOnly, int64_t hidden, int64_t layers,
                               int64_t classes, const PredictionNames& names) {
    return programBundle(
        seed, ProgramWeightPrecision::fp16, blockSize, countOnly, [&](ProgramBuilder& p, MilFunction& f) {
            const std::string decoded = predictionNetwork(p, f, hidden, layers, classes, names.token, names.length);
            // The network's fp16 output is widened under the name the caller chose, since
            // f.outputs refers to values by name.
            p.cast(decoded, {1, hidden, 1}, "fp32", names.output);
            f.outputs = {names.output, "h_out", "c_out"};
        });
}

ProgramBundle frontEndBundle(int64_t samples, int64_t mels) {
    // The front end draws no weights.
    return programBundle(0, ProgramWeightPrecision::fp16, 1, false,
                         [&](ProgramBuilder& p, MilFunction& f) { logMelFrontEnd(p, f, samples, mels); });
}

// Reads the same constants that the builders above use, so a changed figure reaches the manifest
// without a second edit.
nlohmann::json speechNetworkFigures() {
    return {{"subsampling", kEncoderSubsampling},
            {"feed_forward_scale", kEncoderFeedForwardScale},
            {"layer_norm_epsilon", kEncoderLayerNormEpsilon},
            {"masked_score", kEncoderMaskedScore},
            {"fft_size", kFrontEndFftSize},
            {"window_length", kFrontEndWindowLength},
            {"hop", kFrontEndHop},
            {"preemphasis", kFrontEndPreemphasis},
            {"log_floor", kFrontEndLogFloor},
            {"normalisation_epsilon", kFrontEndNormalisationEpsilon}};
}

// Joins two lists: the records know a weight's role and statement, the writer's placements know
// its offset. The statement and parameter names together form the key.
nlohmann::json weightsManifest(const ProgramBundle& bundle, const std::filesystem::path& relative) {
    // The map below holds pointers into this vector, so it must outlive the map and must not grow.
    const std::vector<BlobPlacement> placements = bundle.writer.blobPlacements();
    std::map<std::pair<std::string, std::string>, const BlobPlacement*> at;
    for (const auto& placement : placements) at[{placement.statement, placement.parameter}] = &placement;
    const auto placed = [&](const WeightRecord& record, const char* parameter) -> const BlobPlacement& {
        const auto found = at.find({record.statement, parameter});
        if (found == at.end()) throw std::logic_error("no blob holds " + record.role);
        return *found->second;
    };
    const auto describe = [](const BlobPlacement& placement) {
        return nlohmann::json{
            {"dtype", placement.type.dtype}, {"shape", placement.type.dims}, {"offset", placement.dataOffset}};
    };
    nlohmann::json weights = nlohmann::json::object();
    std::string file;
    for (const auto& record : bundle.weights) {
        // A quantised weight lies in two blobs, its values under data and its scale under scale; a
        // plain one lies under val.
        const BlobPlacement& value = placed(record, record.quantised ? "data" : "val");
        nlohmann::json entry = describe(value);
        if (record.quantised) entry["scale"] = describe(placed(record, "scale"));
        // Checked before the assignment, which would otherwise replace the earlier weight
        // silently.
        if (weights.contains(record.role)) throw std::logic_error("two weights named " + record.role);
        weights[record.role] = std::move(entry);
        // The manifest names a single weight file per bundle, so offsets into a second one would
        // be meaningless.
        if (!file.empty() && value.file != file) throw std::logic_error("a bundle's weights in two files");
        file = value.file;
    }
    nlohmann::json out = {{"bundle", relative.generic_string()}, {"weights", std::move(weights)}};
    // A bundle with no weight records gets no weight_file entry, so a reader must not count on
    // finding one.
    if (!file.empty()) out["weight_file"] = (relative / "weights" / file).generic_string();
    return out;
}

// Returns true for the folder itself as well as for paths below it. Neither path has to exist,
// since the canonical form resolves what exists and normalises the rest.
bool liesWithin(const std::filesystem::path& folder, const std::filesystem::path& file) {
    const auto base = std::filesystem::weakly_canonical(std::filesystem::absolute(folder));
    const auto path = std::filesystem::weakly_canonical(std::filesystem::absolute(file));
    // Compares whole path components, not characters: /a/model2/x is not inside /a/model although
    // the text begins alike.
    const auto [inBase, inPath] = std::mismatch(base.begin(), base.end(), path.begin(), path.end());
    // A folder written with a trailing separator can end in an empty component, which a file's
    // path does not match; that last component is disregarded.
    return inBase == base.end() || (std::next(inBase) == base.end() && inBase->empty());
}

ManifestedFolder::ManifestedFolder(std::filesystem::path folder, std::optional<std::filesystem::path> manifest)
    : folder_(std::move(folder)), manifest_(std::move(manifest)) {
    // The members are tested because the parameters have been moved from. The check comes before a
    // bundle is written, so a misplaced manifest path leaves nothing half done.
    if (manifest_ && liesWithin(folder_, *manifest_))
        throw std::invalid_argument("the weights manifest belongs outside the model folder");
}

// The bundle is taken by value, so a caller that moves it in gives up its weights when the call
// ends. A repeated key replaces the earlier manifest entry, though both bundles are written.
void ManifestedFolder::write(const char* key, const std::filesystem::path& relative, ProgramBundle bundle) {
    bundle.writer.write(folder_ / relative, MilSpelling::v1_3);
    if (manifest_) bundles_[key] = weightsManifest(bundle, relative);
}

// The collected bundles are moved into the document, so call this once, after the last write.
// Without a manifest path it does nothing.
void ManifestedFolder::finish(const nlohmann::json& figures) {
    if (manifest_)
        writeWholeFile(*manifest_, nlohmann::json{{"figures", figures}, {"bundles", std::move(bundles_)}}.dump(1));
}

}  // namespace programkit
