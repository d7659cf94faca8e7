/*
 * Builds a one-function program that scores option slots by the byte values they share with a
 * context. Both texts pass through heldBytes, which turns rows of ids into 0/1 sets; the product
 * of two sets is their intersection and its sum the count. The slot mask then chooses between that
 * count and a filler, once for the logits and once for the softmax input. Each builder call
 * returns the name of its result, which later calls take as input, so the calls must stay in data
 * order.
 */
#include "tools/programkit/CuaProgramWriter.hpp"

#include "tools/programkit/PackageWriter.hpp"
#include "tools/programkit/ProgramBuilder.hpp"
#include "tools/programkit/ProgramBundleWriter.hpp"

#include <random>
#include <string>

namespace programkit {
namespace {

using Dims = ProgramBuilder::Dims;

constexpr int64_t kContextBytes = 224;
constexpr int64_t kSlots = 32;
constexpr int64_t kOptionBytes = 96;
constexpr int64_t kByteValues = 257;  // 0 for no byte, then each byte + 1
constexpr double kEmptySlotLogit = -30;
constexpr double kExcludedScore = -30000;  // a softmax input that gives exactly 0, finite in fp16

// Which of the 256 byte values the rows of byte ids [..., n] hold: [..., 256] of 0 and 1 in fp16
// (ids outside 1 … 256 hold none).
std::string heldBytes(ProgramBuilder& p, const std::string& ids, const Dims& dims) {
    const std::string low = p.binary("greater_equal", ids, p.scalar(1, "int32"), dims, "bool");
    const std::string high = p.binary("less_equal", ids, p.scalar(256, "int32"), dims, "bool");
    // Ids outside 1 … 256 become 0 before the one_hot, so that each index fits its 257 classes:
    // 300 and −5 both land in class 0.
    const std::string byte = p.op("byte", dims, "select",
                                  {{"a", arg(ids)},
                                   {"b", arg(p.scalar(0, "int32"))},
                                   {"cond", arg(p.binary("logical_and", low, high, dims, "bool"))}},
                                  "int32");
    // For the options the shapes run [1, 32, 96, 257] for the one_hot, [1, 32, 257] after the
    // maximum and [1, 32, 256] after the slice.
    Dims hot = dims, held = dims, bytes = dims;
    hot.push_back(kByteValues);
    held.back() = kByteValues;
    bytes.back() = kByteValues - 1;
    const std::string oneHot = p.op("one_hot", hot, "one_hot",
                                    {{"axis", literalArg(scalarLiteral("int32", -1))},
                                     {"indices", arg(byte)},
                                     {"off_value", arg(p.scalar(0))},
                                     {"on_value", arg(p.scalar(1))},
                                     {"one_hot_vector_size", arg(p.scalar(kByteValues, "int32"))}});
    // A maximum over the text, not a sum, so a byte that occurs three times still counts as 1.
    const std::string any = p.op("held", held, "reduce_max",
                                 {{"axes", arg(p.ints({static_cast<double>(dims.size() - 1)}))},
                                  {"keep_dims", boolArgument(false)},
                                  {"x", arg(oneHot)}});
    // Drops class 0, or the padding of a context and an option would count as a shared value.
    // Column k then stands for byte k: id 98 is byte 97.
    Dims begin(held.size(), 0), end = held;
    begin.back() = 1;
    return p.slice(any, begin, end);
}

}  // namespace

void writeCuaProgramBundle(const std::filesystem::path& bundle) {
    ProgramBundleWriter writer;
    MilFunction& f = writer.function("main", "ios17");
    f.parameters = {{"context_ids", tensorType("int32", {1, kContextBytes})},
                    {"option_ids", tensorType("int32", {1, kSlots, kOptionBytes})},
                    {"option_mask", tensorType("int32", {1, kSlots})}};
    std::mt19937 unused;
    ProgramBuilder p(f, unused, ProgramWeightPrecision::fp16, 1, false);
    // The extra axis of 1 lets the one context set broadcast against all 32 slots in the product.
    const std::string context = p.reshape(heldBytes(p, "context_ids", {1, kContextBytes}), {1, 1, kByteValues - 1});
    const std::string options = heldBytes(p, "option_ids", {1, kSlots, kOptionBytes});
    const std::string shared = p.binary("mul", options, context, {1, kSlots, kByteValues - 1});
    const std::string counts =
        p.op("counts", {1, kSlots}, "reduce_sum",
             {{"axes", arg(p.ints({2}))}, {"keep_dims", boolArgument(false)}, {"x", arg(shared)}});
    const std::string live = p.binary("equal", "option_mask", p.scalar(1, "int32"), {1, kSlots}, "bool");
    // Only a mask value of exactly 1 makes a slot live; the select works slot by slot.
    const auto unlessLive = [&](const std::string& value, const std::string& otherwise) {
        return p.op("live", {1, kSlots}, "select", {{"a", arg(value)}, {"b", arg(otherwise)}, {"cond", arg(live)}});
    };
    const std::string logits = unlessLive(counts, p.scalar(kEmptySlotLogit));
    // The softmax needs its own filler, far below kEmptySlotLogit, so that empty slots take no
    // share from live ones: live counts 3 and 1 give about 0.88 and 0.12.
    const std::string scores = unlessLive(counts, p.scalar(kExcludedScore));
    const std::string softmax =
        p.op("softmax", {1, kSlots}, "softmax", {{"axis", literalArg(scalarLiteral("int32", -1))}, {"x", arg(scores)}});
    // With no live slot all the scores are equal and the softmax gives 1/32 each; this select
    // turns those into 0.
    const std::string probabilities = unlessLive(softmax, p.scalar(0));
    p.cast(logits, {1, kSlots}, "fp32", "logits");
    p.cast(probabilities, {1, kSlots}, "fp32", "probabilities");
    f.outputs = {"logits", "probabilities"};
    if (bundle.extension() == ".mlpackage")
        writePackage(writer, bundle);
    else
        writer.write(bundle, MilSpelling::v1_0);
}

}  // namespace programkit
