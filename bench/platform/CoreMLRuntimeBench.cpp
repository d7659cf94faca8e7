// The Core ML runtime on a speech recogniser's shape, beside PyTorch in the same run. The benchmark writes
// a synthetic conformer encoder as a compiled bundle with fp16 weights (two 3×3 stride-2 convolutions
// over 80 mel bins to 256 channels, then 17 blocks of width 512, 8 heads, feed-forward 2048 and a
// depthwise kernel of 31; or, with --wide, 24 blocks of width 1024, 16 heads, feed-forward 4096), and a
// decoder-sized step (an LSTM of 640 and a linear head). The peer script next to this file reads the
// same weight file and the same 10 s of features (1,000 frames) and runs the same graph in fp32.
// At one thread and at all the CPUs of the affinity mask (ours in a child process bound to that many CPUs,
// since the runtime's pool sizes itself by them whatever the compute units), one table: time per prediction, the ratio
// to PyTorch, times faster than real time, resident memory of the weights and the peak, heap allocations and arrays per
// prediction, and how far the two encoders' outputs differ.
//
//   platform_coreml_runtime_bench [--wide] [--runs N] [--no-peer] [--ops] [--keep]
//
// --no-peer runs this runtime alone (for a profiler); --ops times instead each kind of op of the encoder,
// each at its shape in a program of its own, then the reductions at one thread in CPU time; --keep leaves
// the written bundles in place.
#include "bench/platform/BenchRun.hpp"
#include "platform/accel/BLAS.hpp"
#include "platform/coreml/Half.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLFeatureValue.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"
#include "platform/coreml/MLMultiArray.hpp"
#include "platform/coreml/MLPredictionOptions.hpp"
#include "tools/harness/ProcessStatus.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <malloc.h>
#include <map>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#ifndef CORE_ML_RUNTIME_PEER
#error "CORE_ML_RUNTIME_PEER names the peer script"
#endif

// Every heap allocation of the process, counted so that a prediction's own can be told.
namespace {
// The count only grows, so a reader takes it before and after a call and subtracts. It is atomic
// because worker threads may allocate while a prediction runs. Relaxed order is enough, since no
// other data is published through it.
std::atomic<uint64_t> gHeapAllocations{0};

// Shared body of the replaced operators. An alignment of 0 means the caller asked for none, so
// malloc serves it, as it does any alignment up to that of max_align_t. Larger alignments go to
// aligned_alloc with the size rounded up to a multiple: 100 bytes at alignment 64 become (100 +
// 63) / 64 * 64 = 128.
void* countedAllocation(std::size_t size, std::size_t alignment) {
    gHeapAllocations.fetch_add(1, std::memory_order_relaxed);
    // operator new must return a non-null pointer even for zero bytes, while malloc(0) may return
    // null, which the check below would take for exhaustion.
    if (size == 0) size = 1;
    void* p = alignment <= alignof(std::max_align_t)
                  ? std::malloc(size)
                  : std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
    // The throwing forms of operator new may not return null, so exhaustion has to leave here as
    // an exception.
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
}  // namespace

// Replacing these at global scope routes the whole program's new expressions through the counter.
// The standard library's nothrow forms call the throwing ones by default, so they are counted as
// well. Code that calls malloc directly does not pass here and adds nothing to the count.
void* operator new(std::size_t size) { return countedAllocation(size, 0); }
void* operator new[](std::size_t size) { return countedAllocation(size, 0); }
void* operator new(std::size_t size, std::align_val_t a) {
    return countedAllocation(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a) {
    return countedAllocation(size, static_cast<std::size_t>(a));
}
// The deletes must be replaced together with the news: memory here comes from malloc or
// aligned_alloc, and free releases both. The size and alignment arguments of the other overloads
// are therefore ignored.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

using coreml::MLComputeUnits;
using coreml::MLFeatureValue;
using coreml::MLModel;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using Dims = std::vector<int64_t>;
using Clock = std::chrono::steady_clock;

// Must stay divisible by 4, since the two stride-2 convolutions halve it twice: 1000 → 500 → 250
// time steps, and array shapes are computed as kFrames / 4.
constexpr int64_t kFrames = 1000;  // 10 s at a 10 ms hop
// Also halved twice, 80 → 40 → 20. With 256 channels this gives the 20 * 256 = 5120 inputs of the
// projection after the front, a number that encoderOpCases also spells out literally in a label
// and a PyTorch expression.
constexpr int64_t kMels = 80;
constexpr int64_t kFrontChannels = 256;
// Has to agree with kFrames at a 10 ms hop (1000 * 0.01 s). The real-time factors in the table
// divide by it, so changing one without the other makes them wrong.
constexpr double kAudioSeconds = 10.0;
// Serves both as the size of the step's input and as the size of the LSTM state, so the
// input-to-hidden and hidden-to-hidden weights have the same shape.
constexpr int64_t kDecoderWidth = 640;
constexpr int64_t kDecoderVocabulary = 1025;  // 1,024 tokens and the blank
// Number of timed decoder steps. It is also passed to the peer on its command line, so that both
// sides make as many calls.
constexpr int kDecoderCalls = 300;

// Two rules hold for these figures: width must be a multiple of heads, because attention reshapes
// width into heads * (width / heads), and kernel must be odd, because the padding is (kernel - 1)
// / 2 on both sides. Both shapes below give 64 values per head (512 / 8 and 1024 / 16) and a
// padding of 15.
struct EncoderShape {
    const char* label;
    int64_t width, heads, feedForward, kernel, blocks;
};
constexpr EncoderShape kNarrowEncoder{"17 blocks of 512", 512, 8, 2048, 31, 17};
constexpr EncoderShape kWideEncoder{"24 blocks of 1024", 1024, 16, 4096, 31, 24};

// An empty list gives 1, the element count of a scalar.
int64_t countOf(const Dims& d) {
    int64_t n = 1;
    for (int64_t v : d) n *= v;
    return n;
}

// Writes dimensions in the program text's list syntax: {1, 250, 512} becomes "[1, 250, 512]", and
// an empty list "[]".
std::string dimsText(const Dims& d) {
    std::string text = "[";
    for (size_t i = 0; i < d.size(); ++i) text += (i ? ", " : "") + std::to_string(d[i]);
    return text + "]";
}

std::string fp32Type(const Dims& d) { return "tensor<fp32, " + dimsText(d) + ">"; }

// A one-dimensional int32 constant whose declared length is taken from the list, so the two cannot
// disagree: {2, 2} gives "tensor<int32, [2]>([2, 2])".
std::string int32List(const Dims& values) {
    return "tensor<int32, [" + std::to_string(values.size()) + "]>(" + dimsText(values) + ")";
}

// The value is rounded to float first and then printed in hexadecimal, so the text holds exactly
// the float meant, with no decimal rounding when it is parsed. For example, 0.5 becomes
// "fp32(0x1p-1)".
std::string fp32Scalar(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "fp32(%a)", static_cast<double>(static_cast<float>(value)));
    return buffer;
}

// Deterministic uniform values (splitmix64), one stream per tensor.
class WeightStream {
public:
    // The seed is scrambled so that neighbouring seeds (1, 2, 3, as BundleText hands them out)
    // start from states far apart.
    explicit WeightStream(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull) {}
    // Uniform in [centre − spread, centre + spread).
    float next(float centre, float spread) {
        // The state advances by a fixed odd constant, and the shifts and multiplications below mix
        // a copy of it. The state itself stays a plain counter, and unsigned wrap-around is part
        // of the method.
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        // Keeps the top 24 bits, as many as a float's significand holds, so the conversion is
        // exact and the quotient stays below 1.
        const float unit = static_cast<float>(z >> 40) / static_cast<float>(1ull << 24);
        // Maps [0, 1) onto the range about the centre: with centre 1 and spread 0.1, a unit of
        // 0.75 gives 1 + 0.1 * (1.5 - 1) = 1.05.
        return centre + spread * (2.0f * unit - 1.0f);
    }

private:
    uint64_t state_;
};

// A compiled bundle written as a program text and one weight file of fp16 blobs, streamed to disk so
// that even the wide encoder's 0.6 billion weights never sit in memory here; and an index of where
// each weight lies, for the peer.
class BundleText {
public:
    // Opens the weight file and reserves its first 64 bytes as zeros. The number of blobs is not
    // known yet, so finish() comes back to fill in the start of that space, and the first record
    // begins at offset 64.
    explicit BundleText(std::filesystem::path bundle) : bundle_(std::move(bundle)) {
        std::filesystem::create_directories(bundle_ / "weights");
        blobs_.open(bundle_ / "weights" / "weight.bin", std::ios::binary | std::ios::trunc);
        blobs_.write(std::string(64, '\0').data(), 64);
        written_ = 64;
    }

    // A constant of fp16 values centre ± spread; its name.
    std::string weight(const std::string& name, const Dims& dims, float centre, float spread) {
        // Appends one record: a 64-byte header, the fp16 values, then zeros up to the next
        // multiple of 64. A vector of 1025 values whose record starts at 64 has its data at 128,
        // ends at 128 + 2050 = 2178 and is padded to 2240, where the next record starts. The name
        // becomes an identifier of the program and a key of the index, so it must be unique within
        // the bundle.
        const int64_t count = countOf(dims);
        const uint64_t record = written_;
        unsigned char header[64] = {};
        // Stores a number byte by byte, lowest byte first, so the header's layout does not depend
        // on the machine's byte order or on struct padding.
        const auto put = [&](size_t at, uint64_t v, int bytes) {
            for (int i = 0; i < bytes; ++i)
                header[at + static_cast<size_t>(i)] = static_cast<unsigned char>(v >> (8 * i));
        };
        put(0, 0xDEADBEEFu, 4);
        put(4, 1, 4);  // fp16
        // The size is in bytes, two for each fp16 value, not in elements.
        put(8, static_cast<uint64_t>(count) * 2, 8);
        // The header holds the absolute position of the data in the file, just behind these 64
        // bytes.
        put(16, record + 64, 8);
        blobs_.write(reinterpret_cast<const char*>(header), 64);
        // The blob's ordinal, counted from 1, is the seed. The values therefore depend on the
        // order in which weights are requested: inserting a weight in the middle of a model
        // changes the ones after it, though the same model still comes out the same in each run.
        WeightStream stream(++blobCount_);
        std::vector<uint16_t> chunk;
        // The chunk is flushed when its size reaches its capacity, so it does not grow past this
        // reservation. At 65,536 values it takes 128 KiB, however large the tensor is.
        chunk.reserve(1 << 16);
        for (int64_t i = 0; i < count; ++i) {
            // The values are rounded to fp16 as they are written, so this runtime and the peer
            // both start from the same rounded numbers in the file.
            chunk.push_back(platform::floatToHalfBits(stream.next(centre, spread)));
            // The second condition flushes the last, usually partial, chunk. Without it the tail
            // of a tensor whose count is not a multiple of the chunk would be lost.
            if (chunk.size() == chunk.capacity() || i + 1 == count) {
                blobs_.write(reinterpret_cast<const char*>(chunk.data()),
                             static_cast<std::streamsize>(chunk.size() * 2));
                chunk.clear();
            }
        }
        written_ = record + 64 + static_cast<uint64_t>(count) * 2;
        // Rounds up to a multiple of 64. When the data already ends on one, the padding is empty
        // and the write below adds nothing.
        const uint64_t padded = (written_ + 63) / 64 * 64;
        blobs_.write(std::string(padded - written_, '\0').data(), static_cast<std::streamsize>(padded - written_));
        written_ = padded;
        parameters_ += count;
        // The peer gets the offset of the values themselves, while the program text below gets the
        // offset of the record's header, 64 bytes earlier. Mixing the two up would shift the
        // tensor by 32 values.
        index_[name] = {{"offset", record + 64}, {"shape", dims}};
        // The constant is declared fp16 although the ops that use it declare fp32 results; the
        // text contains no cast between them.
        body_ += "            tensor<fp16, " + dimsText(dims) + "> " + name + " = const()[name = string(\"" + name +
                 "\"), val = tensor<fp16, " + dimsText(dims) +
                 ">(BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), offset = uint64(" +
                 std::to_string(record) + ")))];\n";
        return name;
    }
    // A linear-layer weight [out, in] (uniform with the variance of 1/(3·in)) and its bias.
    std::string matrix(const std::string& name, const Dims& dims, int64_t fanIn) {
        // Uniform values in ± spread have variance spread² / 3, so this spread gives the variance
        // stated above. A fan-in of 512 gives weights within about ±0.044, which keeps activations
        // from growing from layer to layer.
        return weight(name, dims, 0.0f, 1.0f / std::sqrt(static_cast<float>(fanIn)));
    }
    std::string bias(const std::string& name, int64_t n) { return weight(name, {n}, 0.0f, 0.05f); }

    // `result` = op(arguments); the result's declared type given whole (a tuple of results too).
    void statement(const std::string& results, const std::string& name, const std::string& call) {
        // `results` carries types and names together, which lets one statement declare several
        // results, as split and lstm need. Statements are appended in call order, so an op has to
        // be written after the ones whose results it reads.
        body_ += "            " + results + " = " + call + "[name = string(\"" + name + "\")];\n";
    }
    // For an op with one result, the result's name doubles as the op's name. Returning it lets the
    // helpers below pass it on as the next op's input.
    std::string op(const std::string& result, const Dims& dims, const std::string& call) {
        statement(fp32Type(dims) + " " + result, result, call);
        return result;
    }

    // Writes model.mil, coremldata.bin and the weight file's header; the index for the peer.
    nlohmann::json finish(const std::string& parameters, const std::string& outputs) {
        // Must be called once, after the last weight and statement: it wraps the collected body
        // into a program and closes the weight file. `parameters` is the typed input list and
        // `outputs` the names returned, which are also the keys under which predictions deliver
        // them.
        const std::string program =
            "program(1.3)\n[buildInfo = dict<string, string>({{\"coremlc-version\", \"3500.32.1\"}, {\"writer\", "
            "\"bench\"}})]\n"
            "{\n    func main<ios17>(" +
            parameters + ") {\n" + body_ + "        } -> (" + outputs + ");\n}\n";
        std::ofstream(bundle_ / "model.mil", std::ios::binary | std::ios::trunc) << program;
        std::ofstream(bundle_ / "coremldata.bin", std::ios::binary | std::ios::trunc) << "written by the benchmark";
        // Goes back to the space the constructor reserved, now that the number of blobs is known.
        // The count takes the first four bytes, lowest byte first, and the rest of the 64 bytes
        // stays zero apart from the one value set here.
        blobs_.seekp(0);
        const unsigned char header[8] = {static_cast<unsigned char>(blobCount_),
                                         static_cast<unsigned char>(blobCount_ >> 8),
                                         static_cast<unsigned char>(blobCount_ >> 16),
                                         static_cast<unsigned char>(blobCount_ >> 24),
                                         2,
                                         0,
                                         0,
                                         0};
        blobs_.write(reinterpret_cast<const char*>(header), 8);
        blobs_.close();
        // Checked after close(), so that a failure in the final flush is seen too. Stream errors
        // persist, so a weight write that failed earlier, for instance on a full disk, also ends
        // here.
        if (!blobs_) throw std::runtime_error("cannot write " + (bundle_ / "weights").string());
        return {{"file", (bundle_ / "weights" / "weight.bin").string()}, {"tensors", index_}};
    }

    int64_t parameters() const { return parameters_; }
    const std::filesystem::path& bundle() const { return bundle_; }

private:
    std::filesystem::path bundle_;
    std::ofstream blobs_;
    // Offset at which the next record will start, a multiple of 64 between calls of weight().
    uint64_t written_ = 0;
    // Counts the records for the file header and at the same time supplies the seeds of the weight
    // streams.
    uint32_t blobCount_ = 0;
    int64_t parameters_ = 0;
    std::string body_;
    // Starts as an object rather than null, so that the peer finds a map of tensors even if no
    // weight is written.
    nlohmann::json index_ = nlohmann::json::object();
};

// layer_norm over the last axis with its own gamma and beta.
std::string layerNorm(BundleText& b, const std::string& p, const std::string& x, const Dims& dims) {
    // Gamma is drawn around 1 and beta around 0, so the layer stays close to a plain
    // normalisation. Both have one value per feature of the last axis.
    const int64_t d = dims.back();
    const std::string gamma = b.weight(p + "_gamma", {d}, 1.0f, 0.1f), beta = b.weight(p + "_beta", {d}, 0.0f, 0.1f);
    return b.op(p, dims,
                "layer_norm(axes = " + int32List({-1}) + ", beta = " + beta + ", epsilon = " + fp32Scalar(1e-5) +
                    ", gamma = " + gamma + ", x = " + x + ")");
}

// Takes `dims` by value because the last axis is replaced to form the result's shape: an input of
// {1, 250, 512} with out = 2048 gets a weight of [2048, 512] and the result {1, 250, 2048}.
std::string linear(BundleText& b, const std::string& p, const std::string& x, Dims dims, int64_t out) {
    const int64_t in = dims.back();
    const std::string w = b.matrix(p + "_weight", {out, in}, in), bias = b.bias(p + "_bias", out);
    dims.back() = out;
    return b.op(p, dims, "linear(bias = " + bias + ", weight = " + w + ", x = " + x + ")");
}

// conv over [1, C, T] or [1, C, H, W] with a bias.
std::string convolution(BundleText& b, const std::string& p, const std::string& x, const Dims& weightDims,
                        const Dims& outDims, const Dims& strides, const Dims& pads, int64_t groups) {
    // The weight is [out, in / groups, kernel...], so the inputs feeding one output value are the
    // product of its axes from the second on: {256, 1, 3, 3} gives 9, and a depthwise {512, 1, 31}
    // gives 31.
    int64_t fanIn = weightDims[1];
    for (size_t i = 2; i < weightDims.size(); ++i) fanIn *= weightDims[i];
    const std::string w = b.matrix(p + "_weight", weightDims, fanIn), bias = b.bias(p + "_bias", weightDims[0]);
    // One dilation per spatial axis, their number taken from the strides. `pads` needs two entries
    // per axis, before and after, and the caller must pass an `outDims` that fits: 1000 frames
    // with kernel 3, stride 2 and padding 1 give (1000 + 2 - 3) / 2 + 1 = 500.
    const Dims ones(strides.size(), 1);
    return b.op(p, outDims,
                "conv(bias = " + bias + ", dilations = " + int32List(ones) + ", groups = int32(" +
                    std::to_string(groups) + "), pad = " + int32List(pads) +
                    ", pad_type = string(\"custom\"), strides = " + int32List(strides) + ", weight = " + w +
                    ", x = " + x + ")");
}

// x + 0.5·W₂ silu(W₁ LN(x)).
std::string feedForward(BundleText& b, const std::string& p, const std::string& x, const Dims& dims, int64_t ff) {
    // The prefix `p` keeps the names apart when the module is written twice in a block. The
    // residual adds the input as it was before the normalisation, so `x` is read again at the end.
    const std::string ln = layerNorm(b, p + "_ln", x, dims);
    const std::string up = linear(b, p + "_up", ln, dims, ff);
    const std::string act = b.op(p + "_silu", {dims[0], dims[1], ff}, "silu(x = " + up + ")");
    const std::string down = linear(b, p + "_down", act, {dims[0], dims[1], ff}, dims.back());
    // Halves the branch because a block holds two feed-forward modules, one at its start and one
    // at its end, which together count as one full step.
    const std::string half = b.op(p + "_half", dims, "mul(x = " + down + ", y = " + fp32Scalar(0.5) + ")");
    return b.op(p + "_out", dims, "add(x = " + x + ", y = " + half + ")");
}

// x + Wₒ·attention(LN(x)), the heads split and joined by reshape and transpose.
std::string selfAttention(BundleText& b, const std::string& p, const std::string& x, const Dims& dims, int64_t heads) {
    // `dk` is the width of one head, 512 / 8 = 64. The division must be exact, or the reshapes
    // below would not preserve the element count.
    const int64_t t = dims[1], d = dims[2], dk = d / heads;
    const std::string ln = layerNorm(b, p + "_ln", x, dims);
    const Dims split{1, t, heads, dk}, headsFirst{1, heads, t, dk};
    // Projects and rearranges one of query, key and value: [1, 250, 512] → [1, 250, 8, 64] → [1,
    // 8, 250, 64]. Moving the heads ahead of time lets matmul treat them as a batch of independent
    // matrices.
    const auto headsOf = [&](const std::string& which) {
        const std::string projected = linear(b, p + "_" + which, ln, dims, d);
        const std::string r =
            b.op(p + "_" + which + "_split", split, "reshape(shape = " + int32List(split) + ", x = " + projected + ")");
        return b.op(p + "_" + which + "_heads", headsFirst,
                    "transpose(perm = " + int32List({0, 2, 1, 3}) + ", x = " + r + ")");
    };
    const std::string q = headsOf("q"), k = headsOf("k"), v = headsOf("v");
    // Scaling the query by 1 / sqrt(dk) gives the same scores as scaling the product, but touches
    // fewer values: 250 * 512 = 128,000 instead of 8 * 250 * 250 = 500,000.
    const std::string qs = b.op(p + "_q_scaled", headsFirst,
                                "mul(x = " + q + ", y = " + fp32Scalar(1.0 / std::sqrt(static_cast<double>(dk))) + ")");
    const std::string scores =
        b.op(p + "_scores", {1, heads, t, t},
             "matmul(transpose_x = bool(false), transpose_y = bool(true), x = " + qs + ", y = " + k + ")");
    const std::string weights = b.op(p + "_softmax", {1, heads, t, t}, "softmax(axis = int32(-1), x = " + scores + ")");
    const std::string context =
        b.op(p + "_context", headsFirst,
             "matmul(transpose_x = bool(false), transpose_y = bool(false), x = " + weights + ", y = " + v + ")");
    // Swapping axes 1 and 2 is its own inverse, so the permutation that put the heads first also
    // puts time first again. It has to come before the reshape, which would otherwise join values
    // of different time steps.
    const std::string back =
        b.op(p + "_context_t", split, "transpose(perm = " + int32List({0, 2, 1, 3}) + ", x = " + context + ")");
    const std::string joined = b.op(p + "_joined", dims, "reshape(shape = " + int32List(dims) + ", x = " + back + ")");
    const std::string out = linear(b, p + "_out", joined, dims, d);
    return b.op(p + "_residual", dims, "add(x = " + x + ", y = " + out + ")");
}

// x + the convolution module: pointwise to 2d, GLU, depthwise, batch norm, silu, pointwise.
std::string convolutionModule(BundleText& b, const std::string& p, const std::string& x, const Dims& dims,
                              int64_t kernel) {
    // Works channels-first, as conv expects, and so transposes on entry and on exit. The time
    // length stays `t` throughout, which the final residual needs.
    const int64_t t = dims[1], d = dims[2];
    const std::string ln = layerNorm(b, p + "_ln", x, dims);
    const std::string channels =
        b.op(p + "_channels", {1, d, t}, "transpose(perm = " + int32List({0, 2, 1}) + ", x = " + ln + ")");
    // Produces twice the channels because the gated unit below uses one half as values and the
    // other as gates.
    const std::string wide = convolution(b, p + "_pw1", channels, {2 * d, d, 1}, {1, 2 * d, t}, {1}, {0, 0}, 1);
    // Written with statement() because split has two results: `p`_a and `p`_gate, each with d
    // channels. They are referred to by those names further down.
    b.statement(fp32Type({1, d, t}) + " " + p + "_a, " + fp32Type({1, d, t}) + " " + p + "_gate", p + "_glu",
                "split(axis = int32(1), num_splits = int32(2), x = " + wide + ")");
    const std::string sig = b.op(p + "_sigmoid", {1, d, t}, "sigmoid(x = " + p + "_gate)");
    const std::string gated = b.op(p + "_gated", {1, d, t}, "mul(x = " + p + "_a, y = " + sig + ")");
    // With as many groups as channels, each channel has a filter of its own, hence the 1 in the
    // weight's second axis. Padding (31 - 1) / 2 = 15 on both sides keeps 250 steps at 250.
    const std::string depthwise =
        convolution(b, p + "_dw", gated, {d, 1, kernel}, {1, d, t}, {1}, {(kernel - 1) / 2, (kernel - 1) / 2}, d);
    // The variances lie between 0.75 and 1.25. They have to be positive, since batch_norm divides
    // by their square root.
    const std::string mean = b.weight(p + "_bn_mean", {d}, 0.0f, 0.1f),
                      variance = b.weight(p + "_bn_var", {d}, 1.0f, 0.25f);
    const std::string gamma = b.weight(p + "_bn_gamma", {d}, 1.0f, 0.1f),
                      beta = b.weight(p + "_bn_beta", {d}, 0.0f, 0.1f);
    const std::string normed =
        b.op(p + "_bn", {1, d, t},
             "batch_norm(beta = " + beta + ", epsilon = " + fp32Scalar(1e-5) + ", gamma = " + gamma +
                 ", mean = " + mean + ", variance = " + variance + ", x = " + depthwise + ")");
    const std::string act = b.op(p + "_silu", {1, d, t}, "silu(x = " + normed + ")");
    const std::string narrow = convolution(b, p + "_pw2", act, {d, d, 1}, {1, d, t}, {1}, {0, 0}, 1);
    const std::string back =
        b.op(p + "_time", dims, "transpose(perm = " + int32List({0, 2, 1}) + ", x = " + narrow + ")");
    return b.op(p + "_residual", dims, "add(x = " + x + ", y = " + back + ")");
}

// What a writer hands to runBench: where the bundle lies, the weight index that goes into
// index.json, and the number of weights for the heading.
struct WrittenModel {
    std::filesystem::path bundle;
    nlohmann::json index;
    int64_t parameters = 0;
};

WrittenModel writeEncoder(const std::filesystem::path& folder, const EncoderShape& shape) {
    BundleText b(folder / "Encoder.mlmodelc");
    // Sizes after the first and the second stride-2 convolution: time 1000 → 500 → 250, mel bins
    // 80 → 40 → 20. From there on the model works on 250 steps.
    const int64_t c = kFrontChannels, t1 = kFrames / 2, f1 = kMels / 2, t = kFrames / 4, f2 = kMels / 4,
                  d = shape.width;
    const std::string c1 =
        convolution(b, "front_conv1", "features", {c, 1, 3, 3}, {1, c, t1, f1}, {2, 2}, {1, 1, 1, 1}, 1);
    const std::string r1 = b.op("front_relu1", {1, c, t1, f1}, "relu(x = " + c1 + ")");
    const std::string c2 = convolution(b, "front_conv2", r1, {c, c, 3, 3}, {1, c, t, f2}, {2, 2}, {1, 1, 1, 1}, 1);
    const std::string r2 = b.op("front_relu2", {1, c, t, f2}, "relu(x = " + c2 + ")");
    // Brings time ahead of the channels, so that the reshape below collects the 256 * 20 = 5120
    // values of one time step into one row.
    const std::string tr =
        b.op("front_time", {1, t, c, f2}, "transpose(perm = " + int32List({0, 2, 1, 3}) + ", x = " + r2 + ")");
    const std::string flat =
        b.op("front_flat", {1, t, c * f2}, "reshape(shape = " + int32List({1, t, c * f2}) + ", x = " + tr + ")");
    std::string x = linear(b, "front_out", flat, {1, t, c * f2}, d);
    const Dims dims{1, t, d};
    for (int64_t i = 0; i < shape.blocks; ++i) {
        // The block number goes into the prefix of the names, which keeps the same module's
        // weights distinct from block to block.
        std::string p = "b";
        p += std::to_string(i);
        // Each module takes the previous one's result through `x`. The counts in encoderProducts
        // and encoderOpCases are written out by hand from this sequence, so a module added or
        // removed here has to be reflected there.
        x = feedForward(b, p + "_ff1", x, dims, shape.feedForward);
        x = selfAttention(b, p + "_att", x, dims, shape.heads);
        x = convolutionModule(b, p + "_conv", x, dims, shape.kernel);
        x = feedForward(b, p + "_ff2", x, dims, shape.feedForward);
        x = layerNorm(b, p + "_ln", x, dims);
    }
    // Gives the last block's result the fixed name "encoded", under which oursEncoder and
    // twoStreams set their output backing, whatever the number of blocks.
    b.op("encoded", dims, "identity(x = " + x + ")");
    WrittenModel model{folder / "Encoder.mlmodelc", b.finish(fp32Type({1, 1, kFrames, kMels}) + " features", "encoded"),
                       0};
    model.parameters = b.parameters();
    // The sizes the peer needs to rebuild the graph from the index, beside the tensor offsets that
    // finish() returned.
    model.index["shape"] = {{"width", d},
                            {"heads", shape.heads},
                            {"feed_forward", shape.feedForward},
                            {"kernel", shape.kernel},
                            {"blocks", shape.blocks},
                            {"channels", c},
                            {"frames", kFrames},
                            {"mels", kMels}};
    return model;
}

// One LSTM step and a linear head. The program's inputs are y, h and c; the new state leaves as
// h_out and c_out, so that a caller can feed it back. With width 640 it has 2 * 2560 * 640 + 2560
// weights in the LSTM and 1025 * 640 + 1025 in the head, 3,936,385 together.
WrittenModel writeDecoder(const std::filesystem::path& folder) {
    BundleText b(folder / "Decoder.mlmodelc");
    const int64_t h = kDecoderWidth;
    // Gates in the program's order: input, forget, output, cell.
    const std::string wi = b.matrix("lstm_weight_ih", {4 * h, h}, h), wh = b.matrix("lstm_weight_hh", {4 * h, h}, h);
    const std::string bias = b.bias("lstm_bias", 4 * h);
    // The first result, "step", is the output for this one time step and feeds the linear head.
    // The other two are the state after it.
    b.statement(fp32Type({1, 1, h}) + " step, " + fp32Type({1, h}) + " h_out, " + fp32Type({1, h}) + " c_out", "lstm",
                "lstm(activation = string(\"tanh\"), bias = " + bias +
                    ", cell_activation = string(\"tanh\"), direction = string(\"forward\"), "
                    "initial_c = c, initial_h = h, output_sequence = bool(false), recurrent_activation = "
                    "string(\"sigmoid\"), weight_hh = " +
                    wh + ", weight_ih = " + wi + ", x = y)");
    linear(b, "logits", "step", {1, 1, h}, kDecoderVocabulary);
    WrittenModel model{folder / "Decoder.mlmodelc",
                       b.finish(fp32Type({1, 1, h}) + " y, " + fp32Type({1, h}) + " h, " + fp32Type({1, h}) + " c",
                                "logits, h_out, c_out"),
                       0};
    model.parameters = b.parameters();
    model.index["shape"] = {{"width", h}, {"vocabulary", kDecoderVocabulary}};
    return model;
}

// Log-mel-like features: smooth in time and frequency, about ±2.
std::vector<float> benchFeatures() {
    // Frame by frame with the mel bins adjacent, the memory order of the [1, 1, 1000, 80] input.
    // The values come from a formula, so each run gets the same ones.
    std::vector<float> x(static_cast<size_t>(kFrames * kMels));
    for (int64_t f = 0; f < kFrames; ++f)
        for (int64_t m = 0; m < kMels; ++m)
            x[static_cast<size_t>(f * kMels + m)] =
                static_cast<float>(std::sin(0.013 * static_cast<double>(f * (m + 1))) +
                                   std::cos(0.37 * static_cast<double>(m) + 0.05 * static_cast<double>(f)));
    return x;
}

std::vector<float> decoderInput() {
    // Three stretches of 640 values in one vector: the step's input, then the initial h, then the
    // initial c. oursDecoder cuts it at those offsets, and the peer's copy in decoder-input.f32
    // has the same layout.
    std::vector<float> v(static_cast<size_t>(3 * kDecoderWidth));
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(0.5 * std::sin(0.11 * static_cast<double>(i)));
    return v;
}

// Raw floats with no header or count, so the reader infers the length from the file's size.
void writeFloats(const std::filesystem::path& path, const std::vector<float>& values) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(values.data()),
              static_cast<std::streamsize>(values.size() * sizeof(float)));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// A missing file gives an empty vector, which relativeDifference turns into NaN and the table into
// "-". Bytes left over at the end that do not fill a float are dropped.
std::vector<float> readFloats(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<float> values;
    float v = 0;
    while (in.read(reinterpret_cast<char*>(&v), sizeof v)) values.push_back(v);
    return values;
}

// With null `values` nothing is copied in, which suits output backings. Otherwise `values` must
// hold as many floats as the shape has elements, and they may be released after the call.
std::shared_ptr<MLMultiArray> arrayOf(const Dims& shape, const float* values) {
    auto a = MLMultiArray::make(shape, MLMultiArrayDataType::float32);
    if (values) std::memcpy(a->dataAs<float>(), values, static_cast<size_t>(countOf(shape)) * sizeof(float));
    return a;
}

// One side's measurements. NaN stands for "not measured" and is printed as "-". The struct travels
// from the child process to the parent as raw bytes in a file, so its members must stay plain
// numbers: a string or a pointer would not survive that.
struct SideFigures {
    double milliseconds = NAN;  // median per prediction (per call for the decoder)
    double weightsMegabytes = NAN;
    double peakMegabytes = NAN;
    double workingMegabytes = NAN;  // peak while predicting above the loaded model
    double allocations = NAN;       // heap allocations per prediction
    double arrays = NAN;            // MLMultiArray instances per prediction
    double cpuMilliseconds = NAN;   // median CPU time of the process per prediction (encoder)
};

// Sorts a copy of its own, so the caller's list keeps its order. An even count averages the two
// middle values ({4, 1, 3, 2} gives 2.5), and an empty list gives NaN.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? NAN : (v.size() % 2 ? v[v.size() / 2] : 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]));
}

// Sums the CPU time of the process's threads, so work done by the pool counts too. At several
// threads it can exceed the wall time.
double processCpuMilliseconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The encoder's matrix products (convolutions as their im2col products, attention per head): m, n, k and
// how often one prediction makes each.
struct ProductShape {
    // A product of an m×k by a k×n matrix, m * n * k multiply-adds. The count is a double because
    // it only serves as a weight.
    int64_t m, n, k;
    double count;
};
// The list mirrors writeEncoder by hand: per block, two feed-forward pairs, four square
// projections (query, key, value, output) and the two pointwise convolutions, with attention
// counted per head. The depthwise convolution is not among them. For the 512-wide encoder the sum
// is about 30.4 GMAC.
std::vector<ProductShape> encoderProducts(const EncoderShape& s) {
    const int64_t c = kFrontChannels, t = kFrames / 4, d = s.width, f = s.feedForward, h = s.heads;
    const auto blocks = static_cast<double>(s.blocks);
    return {{kFrames / 2 * kMels / 2, c, 9, 1},
            {t * kMels / 4, c, 9 * c, 1},
            {t, d, c * kMels / 4, 1},
            {t, f, d, 2 * blocks},
            {t, d, f, 2 * blocks},
            {t, d, d, 4 * blocks},
            {t, 2 * d, d, blocks},
            {t, d, d, blocks},
            {t, t, d / h, static_cast<double>(h) * blocks},
            {t, d / h, t, static_cast<double>(h) * blocks}};
}
double productMacs(const std::vector<ProductShape>& products) {
    double macs = 0;
    for (const auto& p : products) macs += static_cast<double>(p.m * p.n * p.k) * p.count;
    return macs;
}

// The machine's own single-precision product rate on those shapes: OpenBLAS's sgemm on this thread (the
// runtime keeps the library at one thread of its own), in CPU time, weighted as the encoder weighs them.
double sgemmGmacPerSecond(const std::vector<ProductShape>& products) {
    // Work and time are added up separately and divided at the end, so a shape counts by the time
    // it would take in the encoder, not equally with the others.
    double macs = 0, milliseconds = 0;
    for (const auto& p : products) {
        // The second matrix is stored transposed, n rows of k values, which is why the call passes
        // `trans` and a leading dimension of k for it.
        std::vector<float> a(static_cast<size_t>(p.m * p.k), 0.25f), b(static_cast<size_t>(p.k * p.n), 0.5f),
            c(static_cast<size_t>(p.m * p.n));
        const auto call = [&] {
            platform::blas::cblas_sgemm(platform::blas::Layout::rowMajor, platform::blas::Transpose::noTrans,
                                        platform::blas::Transpose::trans, static_cast<int>(p.m), static_cast<int>(p.n),
                                        static_cast<int>(p.k), 1.0f, a.data(), static_cast<int>(p.k), b.data(),
                                        static_cast<int>(p.k), 0.0f, c.data(), static_cast<int>(p.n));
        };
        // An untimed call first, so that faulting in the result's pages and the library's own
        // preparation stay out of the figure.
        call();
        int calls = 0;
        const double start = processCpuMilliseconds();
        double spent = 0;
        // At least three calls and at least 100 ms of CPU time, so that small shapes are averaged
        // over many calls.
        while (calls < 3 || spent < 100) {
            call();
            ++calls;
            spent = processCpuMilliseconds() - start;
        }
        macs += static_cast<double>(p.m * p.n * p.k) * p.count;
        milliseconds += spent / calls * p.count;
    }
    // Multiply-adds per millisecond divided by a million are GMAC/s: 1e9 in 100 ms is 1e7 per
    // millisecond, or 10 GMAC/s.
    return macs / milliseconds / 1e6;
}

// The encoder under this runtime: load, one prediction that may prepare, then `runs` timed ones, each
// with an output backing.
SideFigures oursEncoder(const std::filesystem::path& bundle, MLComputeUnits units, int runs,
                        const std::vector<float>& features, std::vector<float>& encoded) {
    // Hands freed heap memory back to the system, so that the resident size read next does not
    // include leftovers that loading the model would silently reuse.
    malloc_trim(0);
    const double base = benchstatus::statusMegabytes("VmRSS");
    benchstatus::resetPeak();
    SideFigures f;
    {
        coreml::MLModelConfiguration configuration;
        configuration.computeUnits = units;
        const auto model = MLModel::load(bundle, configuration);
        // The peak of the load has to be read here, because the reset just below starts the peak
        // afresh for the predictions.
        const double loaded = benchstatus::statusMegabytes("VmRSS"), loadPeak = benchstatus::statusMegabytes("VmHWM");
        f.weightsMegabytes = loaded - base;
        benchstatus::resetPeak();
        const coreml::MLDictionaryFeatureProvider input(
            {{"features",
              MLFeatureValue::featureValueWithMultiArray(arrayOf({1, 1, kFrames, kMels}, features.data()))}});
        // The width follows from the size of `encoded`, so the caller must have sized it to 250 *
        // width beforehand: 128,000 / 250 = 512.
        const auto backing = arrayOf({1, kFrames / 4, static_cast<int64_t>(encoded.size()) / (kFrames / 4)}, nullptr);
        coreml::MLPredictionOptions options;
        options.outputBackings["encoded"] = backing;
        // Runs untimed, so that work done only on a first call, such as preparing buffers, does
        // not enter the medians.
        model->prediction(input, options);
        std::vector<double> times, allocations, arrays;
        // Room made first: the lists must not allocate between a prediction and its count.
        times.reserve(static_cast<size_t>(runs));
        allocations.reserve(static_cast<size_t>(runs));
        arrays.reserve(static_cast<size_t>(runs));
        std::vector<double> cpu;
        cpu.reserve(static_cast<size_t>(runs));
        for (int r = 0; r < runs; ++r) {
            // The counters are read outside the clocks, and the wall clock is innermost, so
            // reading the counters and the CPU time is not part of the wall time. `result` lives
            // to the end of the pass, so releasing it is not timed either.
            const uint64_t heap = gHeapAllocations.load(), made = MLMultiArray::instancesMade();
            const double cpuStart = processCpuMilliseconds();
            const auto start = Clock::now();
            const auto result = model->prediction(input, options);
            times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            cpu.push_back(processCpuMilliseconds() - cpuStart);
            allocations.push_back(static_cast<double>(gHeapAllocations.load() - heap));
            arrays.push_back(static_cast<double>(MLMultiArray::instancesMade() - made));
        }
        f.milliseconds = median(times);
        f.cpuMilliseconds = median(cpu);
        f.allocations = median(allocations);
        f.arrays = median(arrays);
        // The backing still holds the last prediction's output. It is copied out for the
        // comparison with the peer.
        std::memcpy(encoded.data(), backing->dataAs<float>(), encoded.size() * sizeof(float));
        const double predictionPeak = benchstatus::statusMegabytes("VmHWM");
        // The load's and the predictions' peaks were taken over separate spans, so the larger one
        // is the peak of the whole run, counted from the resident size before loading.
        f.peakMegabytes = std::max(loadPeak, predictionPeak) - base;
        f.workingMegabytes = predictionPeak - loaded;
    }
    // The model and its arrays are gone once the inner scope ends, and their freed pages are
    // returned so that they do not stay resident while the decoder runs.
    malloc_trim(0);
    return f;
}

// The decoder step: `kDecoderCalls` calls after a few that warm up, the state carried from call to call
// through the backings as a transducer's decoder does; the first call's logits for the comparison.
SideFigures oursDecoder(const std::filesystem::path& bundle, MLComputeUnits units, std::vector<float>& logits) {
    coreml::MLModelConfiguration configuration;
    configuration.computeUnits = units;
    const auto model = MLModel::load(bundle, configuration);
    const auto in = decoderInput();
    const int64_t h = kDecoderWidth;
    const auto y = arrayOf({1, 1, h}, in.data());
    // Makes a new pair of h and c arrays from the second and third stretch of the input. Called
    // twice, it gives two pairs that start out equal but share no memory.
    const auto state = [&] { return std::pair{arrayOf({1, h}, in.data() + h), arrayOf({1, h}, in.data() + 2 * h)}; };
    auto [h0, c0] = state();
    auto [h1, c1] = state();
    const auto out = arrayOf({1, 1, kDecoderVocabulary}, nullptr);
    // Two input providers over two pairs of state arrays, each prediction writing the other pair.
    const coreml::MLDictionaryFeatureProvider even({{"y", MLFeatureValue::featureValueWithMultiArray(y)},
                                                    {"h", MLFeatureValue::featureValueWithMultiArray(h0)},
                                                    {"c", MLFeatureValue::featureValueWithMultiArray(c0)}});
    const coreml::MLDictionaryFeatureProvider odd({{"y", MLFeatureValue::featureValueWithMultiArray(y)},
                                                   {"h", MLFeatureValue::featureValueWithMultiArray(h1)},
                                                   {"c", MLFeatureValue::featureValueWithMultiArray(c1)}});
    coreml::MLPredictionOptions toOdd, toEven;
    // Each options object writes the pair that the other provider reads. Reading and writing the
    // same pair in one prediction would let an output overwrite a state still in use.
    toOdd.outputBackings = {{"logits", out}, {"h_out", h1}, {"c_out", c1}};
    toEven.outputBackings = {{"logits", out}, {"h_out", h0}, {"c_out", c0}};
    model->prediction(even, toOdd);
    // Taken before the later calls overwrite `out`. This first step starts from the known initial
    // state, so it can be compared with the peer's.
    logits.assign(out->dataAs<float>(), out->dataAs<float>() + kDecoderVocabulary);
    // Nine more warm-up calls, continuing the alternation from the odd pair. With the first call
    // that makes ten, so the last one writes the even pair, which the timed loop reads first. An
    // even number here would start the timed loop from a stale state.
    for (int i = 0; i < 9; ++i) model->prediction(i % 2 ? even : odd, i % 2 ? toOdd : toEven);
    SideFigures f;
    const uint64_t heap = gHeapAllocations.load(), made = MLMultiArray::instancesMade();
    const auto start = Clock::now();
    for (int i = 0; i < kDecoderCalls; ++i) model->prediction(i % 2 ? odd : even, i % 2 ? toEven : toOdd);
    // A mean over the whole loop rather than a median of single calls: a step is short, and
    // reading the clock around each one would weigh on the result.
    f.milliseconds = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / kDecoderCalls;
    f.allocations = static_cast<double>(gHeapAllocations.load() - heap) / kDecoderCalls;
    f.arrays = static_cast<double>(MLMultiArray::instancesMade() - made) / kDecoderCalls;
    return f;
}

// Two encoders predicting at once, each from a thread of its own (as the sidecar's microphone and system
// recognisers run), both cpuOnly as the sidecar configures them and sharing the process's pool: the median
// milliseconds of each stream's predictions while the other runs too.
std::pair<double, double> twoStreams(const std::filesystem::path& bundle, int runs, const std::vector<float>& features,
                                     int64_t encodedCount) {
    // One slot per stream. Each thread writes its own, and they are read after the join, so no
    // lock is needed.
    std::vector<double> medians(2, NAN);
    std::atomic<int> ready{0};
    const auto stream = [&](size_t k) {
        coreml::MLModelConfiguration configuration;
        configuration.computeUnits = MLComputeUnits::cpuOnly;
        const auto model = MLModel::load(bundle, configuration);
        const coreml::MLDictionaryFeatureProvider input(
            {{"features",
              MLFeatureValue::featureValueWithMultiArray(arrayOf({1, 1, kFrames, kMels}, features.data()))}});
        coreml::MLPredictionOptions options;
        options.outputBackings["encoded"] = arrayOf({1, kFrames / 4, encodedCount / (kFrames / 4)}, nullptr);
        // The untimed first prediction comes before the thread reports ready, so neither stream's
        // timing overlaps the other's loading or preparation.
        model->prediction(input, options);
        // Both warmed up before either is timed.
        ready.fetch_add(1);
        while (ready.load() < 2) std::this_thread::yield();
        std::vector<double> times;
        for (int r = 0; r < runs; ++r) {
            const auto start = Clock::now();
            model->prediction(input, options);
            times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
        medians[k] = median(times);
    };
    // The lambda captures locals by reference, so the thread must be joined before this function
    // returns. The calling thread serves as the other stream.
    std::thread other(stream, size_t{1});
    stream(0);
    other.join();
    return {medians[0], medians[1]};
}

// `ran` tells a peer that gave no usable output apart from one that merely left out some figures,
// which stay NaN one by one.
struct PeerFigures {
    SideFigures encoder, decoder;
    bool ran = false;
    std::string version;
};

// The peer in its own process, with `threads` for PyTorch's pool and for the matrix library beneath it.
// Its OpenMP workers sleep when idle instead of spinning: spinning workers on a shared machine wait for
// preempted ones and make PyTorch many times slower than it is.
// What the peer printed, parsed; discarded when it failed.
nlohmann::json peerOutput(int threads, const std::string& arguments) {
    const std::string n = std::to_string(threads);
    // The settings go through the environment because these libraries read them when they start
    // up, before the script could change them.
    const std::string command = "env OMP_WAIT_POLICY=PASSIVE OMP_NUM_THREADS=" + n + " OPENBLAS_NUM_THREADS=" + n +
                                " MKL_NUM_THREADS=" + n + " /usr/bin/python3 " + CORE_ML_RUNTIME_PEER + " " + arguments;
    std::string text;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        while (std::fgets(buffer, sizeof buffer, pipe)) text += buffer;
        // A peer that exits with an error may have printed part of its result. Clearing the text
        // makes the parse below fail instead of reporting half a measurement.
        if (pclose(pipe) != 0) text.clear();
    }
    // Parses with exceptions turned off: empty or malformed text gives a discarded value, which
    // the callers check for. A pipe that could not be opened ends the same way.
    return nlohmann::json::parse(text, nullptr, false);
}

PeerFigures runPeer(const std::filesystem::path& folder, int threads, int runs) {
    PeerFigures figures;
    const auto json = peerOutput(threads, folder.string() + " " + std::to_string(threads) + " " + std::to_string(runs) +
                                              " " + std::to_string(kDecoderCalls));
    if (json.is_discarded() || !json.is_object()) return figures;
    // A key that is absent or not a number becomes NaN, and so a "-" in the table, rather than an
    // exception.
    const auto figure = [&](const char* key) {
        const auto it = json.find(key);
        return it != json.end() && it->is_number() ? it->get<double>() : NAN;
    };
    figures.ran = true;
    figures.version = json.contains("torch") && json["torch"].is_string() ? json["torch"].get<std::string>() : "?";
    figures.encoder.milliseconds = figure("encoder_ms");
    figures.encoder.cpuMilliseconds = figure("encoder_cpu_ms");
    figures.encoder.weightsMegabytes = figure("weights_mb");
    figures.encoder.peakMegabytes = figure("peak_mb");
    figures.encoder.workingMegabytes = figure("working_mb");
    figures.decoder.milliseconds = figure("decoder_ms");
    return figures;
}

// `format` must take exactly one double, such as "%.2f". NaN is caught first, so ratios with a
// missing side print as "-".
std::string number(double v, const char* format) {
    if (std::isnan(v)) return "-";
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, format, v);
    return buffer;
}

// One op of the encoder at its shape in a program of its own: what each kind of op costs, the time
// of a prediction split by op without a hook in the interpreter.
struct OpCase {
    std::string label;
    // The names serve three times: as the program's parameters, as the keys of the feature
    // provider and as the variables of the peer's expression, so they must match in `body` and
    // `torch`.
    std::vector<std::pair<std::string, Dims>> inputs;
    double perPrediction;                          // occurrences in one encoder prediction
    double macs;                                   // multiply-adds per call; 0 for the rest
    std::function<std::string(BundleText&)> body;  // writes the op, returns its result's name
    Dims out;
    // The same op for the peer: a Python expression over the inputs, W(*shape) making its weights.
    std::string torch;
};

std::vector<OpCase> encoderOpCases(const EncoderShape& s) {
    // The cases repeat writeEncoder's ops and sizes by hand, with `perPrediction` saying how often
    // each occurs, so that the times multiplied by it add up to an estimate of one prediction.
    const int64_t c = kFrontChannels, t = kFrames / 4, d = s.width, f = s.feedForward, h = s.heads, dk = d / h;
    const auto dd = [](int64_t v) { return static_cast<double>(v); };
    const double blocks = dd(s.blocks);
    const Dims rows{1, t, d}, channels{1, d, t}, headsFirst{1, h, t, dk}, split{1, t, h, dk};
    std::vector<OpCase> cases;
    // {d}, {f}, {t}, {h}, {dk}, {k} and {p} in the peer's expression stand for the sizes.
    const auto sized = [&](std::string text) {
        // The braces belong to the keys, so {d} does not match inside {dk}, and a bare k stays the
        // input of that name. Replacements are digits only, so the search for a key ends. "W({f},
        // {d})" becomes "W(2048, 512)" for the narrow encoder.
        const std::pair<const char*, int64_t> sizes[] = {{"{dk}", dk},
                                                         {"{d}", d},
                                                         {"{f}", f},
                                                         {"{t}", t},
                                                         {"{h}", h},
                                                         {"{k}", s.kernel},
                                                         {"{p}", (s.kernel - 1) / 2}};
        for (const auto& [key, value] : sizes)
            for (size_t at = text.find(key); at != std::string::npos; at = text.find(key))
                text.replace(at, std::strlen(key), std::to_string(value));
        return text;
    };
    // Appends a case and fills the sizes into its PyTorch expression. The bodies passed in capture
    // by value because they run after this function has returned and its locals are gone.
    const auto add = [&](std::string label, std::vector<std::pair<std::string, Dims>> inputs, double count, double macs,
                         std::function<std::string(BundleText&)> body, Dims out, const char* torch) {
        cases.push_back(
            {std::move(label), std::move(inputs), count, macs, std::move(body), std::move(out), sized(torch)});
    };
    // The front's channel count, 256, and its 5120 flattened values are spelled out in the labels
    // and expressions of these cases, since `sized` has no key for them. Changing kFrontChannels
    // or kMels means changing them too.
    add(
        "conv 3x3/2 1->256", {{"x", {1, 1, kFrames, kMels}}}, 1, dd(kFrames / 2 * kMels / 2 * c * 9),
        [=](BundleText& b) {
            return convolution(b, "op", "x", {c, 1, 3, 3}, {1, c, kFrames / 2, kMels / 2}, {2, 2}, {1, 1, 1, 1}, 1);
        },
        {1, c, kFrames / 2, kMels / 2}, "F.conv2d(x, W(256, 1, 3, 3), W(256), stride=2, padding=1)");
    add(
        "relu [256,500,40]", {{"x", {1, c, kFrames / 2, kMels / 2}}}, 1, 0,
        [=](BundleText& b) {
            return b.op("op", {1, c, kFrames / 2, kMels / 2}, "relu(x = x)");
        },
        {1, c, kFrames / 2, kMels / 2}, "F.relu(x)");
    add(
        "conv 3x3/2 256->256", {{"x", {1, c, kFrames / 2, kMels / 2}}}, 1, dd(t * kMels / 4 * c * c * 9),
        [=](BundleText& b) {
            return convolution(b, "op", "x", {c, c, 3, 3}, {1, c, t, kMels / 4}, {2, 2}, {1, 1, 1, 1}, 1);
        },
        {1, c, t, kMels / 4}, "F.conv2d(x, W(256, 256, 3, 3), W(256), stride=2, padding=1)");
    add(
        "linear 5120->" + std::to_string(d), {{"x", {1, t, c * kMels / 4}}}, 1, dd(t * c * kMels / 4 * d),
        [=](BundleText& b) {
            return linear(b, "op", "x", {1, t, c * kMels / 4}, d);
        },
        rows, "F.linear(x, W({d}, 5120), W({d}))");
    add(
        "linear " + std::to_string(d) + "->" + std::to_string(f), {{"x", rows}}, 2 * blocks, dd(t * d * f),
        [=](BundleText& b) { return linear(b, "op", "x", rows, f); }, {1, t, f}, "F.linear(x, W({f}, {d}), W({f}))");
    add(
        "linear " + std::to_string(f) + "->" + std::to_string(d), {{"x", {1, t, f}}}, 2 * blocks, dd(t * d * f),
        [=](BundleText& b) {
            return linear(b, "op", "x", {1, t, f}, d);
        },
        rows, "F.linear(x, W({d}, {f}), W({d}))");
    // Four per block: the query, key and value projections and attention's output projection.
    add(
        "linear " + std::to_string(d) + "->" + std::to_string(d), {{"x", rows}}, 4 * blocks, dd(t * d * d),
        [=](BundleText& b) { return linear(b, "op", "x", rows, d); }, rows, "F.linear(x, W({d}, {d}), W({d}))");
    add(
        "conv 1x1 " + std::to_string(d) + "->" + std::to_string(2 * d), {{"x", channels}}, blocks, dd(t * d * 2 * d),
        [=](BundleText& b) {
            return convolution(b, "op", "x", {2 * d, d, 1}, {1, 2 * d, t}, {1}, {0, 0}, 1);
        },
        {1, 2 * d, t}, "F.conv1d(x, W(2 * {d}, {d}, 1), W(2 * {d}))");
    add(
        "conv 1x1 " + std::to_string(d) + "->" + std::to_string(d), {{"x", channels}}, blocks, dd(t * d * d),
        [=](BundleText& b) {
            return convolution(b, "op", "x", {d, d, 1}, channels, {1}, {0, 0}, 1);
        },
        channels, "F.conv1d(x, W({d}, {d}, 1), W({d}))");
    // An output channel reads a single input channel, so the work is t * d * kernel: 250 * 512 *
    // 31, about 4 million multiply-adds against 65.5 million for a d→d pointwise convolution.
    add(
        "conv depthwise " + std::to_string(s.kernel), {{"x", channels}}, blocks, dd(t * d * s.kernel),
        [=](BundleText& b) {
            return convolution(b, "op", "x", {d, 1, s.kernel}, channels, {1}, {(s.kernel - 1) / 2, (s.kernel - 1) / 2},
                               d);
        },
        channels, "F.conv1d(x, W({d}, 1, {k}), W({d}), padding={p}, groups={d})");
    // All heads are done in one call, hence the factor h: 8 * 250 * 250 * 64 = 32 million
    // multiply-adds.
    add(
        "matmul q k^T", {{"q", headsFirst}, {"k", headsFirst}}, blocks, dd(h * t * t * dk),
        [=](BundleText& b) {
            return b.op("op", {1, h, t, t},
                        "matmul(transpose_x = bool(false), transpose_y = bool(true), x = q, y = k)");
        },
        {1, h, t, t}, "torch.matmul(q, k.transpose(-2, -1))");
    add(
        "matmul p v", {{"p", {1, h, t, t}}, {"v", headsFirst}}, blocks, dd(h * t * t * dk),
        [=](BundleText& b) {
            return b.op("op", headsFirst, "matmul(transpose_x = bool(false), transpose_y = bool(false), x = p, y = v)");
        },
        headsFirst, "torch.matmul(p, v)");
    add(
        "softmax [h,T,T]", {{"x", {1, h, t, t}}}, blocks, 0,
        [=](BundleText& b) {
            return b.op("op", {1, h, t, t}, "softmax(axis = int32(-1), x = x)");
        },
        {1, h, t, t}, "torch.softmax(x, dim=-1)");
    // Five per block: one at the start of each of the four modules and one that closes the block,
    // 85 in the narrow encoder.
    add(
        "layer_norm [T,d]", {{"x", rows}}, 5 * blocks, 0, [=](BundleText& b) { return layerNorm(b, "op", "x", rows); },
        rows, "F.layer_norm(x, ({d},), W({d}), W({d}), 1e-5)");
    add(
        "silu [T,ff]", {{"x", {1, t, f}}}, 2 * blocks, 0,
        [=](BundleText& b) {
            return b.op("op", {1, t, f}, "silu(x = x)");
        },
        {1, t, f}, "F.silu(x)");
    add(
        "add [T,d]", {{"x", rows}, {"y", rows}}, 4 * blocks, 0,
        [=](BundleText& b) { return b.op("op", rows, "add(x = x, y = y)"); }, rows, "x + y");
    // Three per block: the halving in both feed-forward modules and the scaling of the query. The
    // factor's value does not matter to the cost.
    add(
        "mul by scalar [T,d]", {{"x", rows}}, 3 * blocks, 0,
        [=](BundleText& b) { return b.op("op", rows, "mul(x = x, y = " + fp32Scalar(0.5) + ")"); }, rows, "x * 0.5");
    // Stands for the query, key and value rearrangements and for the way back after attention. In
    // PyTorch a transpose is only a view, so contiguous() is needed to make it move the data as
    // ours does.
    add(
        "reshape+transpose heads", {{"x", rows}}, 4 * blocks, 0,
        [=](BundleText& b) {
            b.op("r", split, "reshape(shape = " + int32List(split) + ", x = x)");
            return b.op("op", headsFirst, "transpose(perm = " + int32List({0, 2, 1, 3}) + ", x = r)");
        },
        headsFirst, "x.reshape(1, {t}, {h}, {dk}).transpose(1, 2).contiguous()");
    add(
        "transpose [T,d]<->[d,T]", {{"x", rows}}, 2 * blocks, 0,
        [=](BundleText& b) {
            return b.op("op", channels, "transpose(perm = " + int32List({0, 2, 1}) + ", x = x)");
        },
        channels, "x.transpose(1, 2).contiguous()");
    // Timed as one case, because the three ops together make up the gate; `s`, `a` and `g` are
    // names inside this small program.
    add(
        "GLU: split, sigmoid, mul", {{"x", {1, 2 * d, t}}}, blocks, 0,
        [=](BundleText& b) {
            b.statement(fp32Type(channels) + " a, " + fp32Type(channels) + " g", "glu",
                        "split(axis = int32(1), num_splits = int32(2), x = x)");
            b.op("s", channels, "sigmoid(x = g)");
            return b.op("op", channels, "mul(x = a, y = s)");
        },
        channels, "(lambda a, g: a * torch.sigmoid(g))(*x.chunk(2, dim=1))");
    // Has no gamma or beta, and the peer passes None for both. The peer's variance is made
    // positive with abs() + 0.5, because its weights are random and a negative variance would give
    // NaN.
    add(
        "batch_norm + silu [d,T]", {{"x", channels}}, blocks, 0,
        [=](BundleText& b) {
            const std::string mean = b.weight("mean", {d}, 0.0f, 0.1f),
                              variance = b.weight("variance", {d}, 1.0f, 0.25f);
            b.op("bn", channels,
                 "batch_norm(epsilon = " + fp32Scalar(1e-5) + ", mean = " + mean + ", variance = " + variance +
                     ", x = x)");
            return b.op("op", channels, "silu(x = bn)");
        },
        channels, "F.silu(F.batch_norm(x, W({d}), W({d}).abs() + 0.5, None, None, False, 0.0, 1e-5))");
    return cases;
}

// The reductions the front ends and decoders run, at the shapes ReduceKernelBench times: the last
// axis of 2048 rows of 512 (a softmax-sized row) and the middle axis of [8, 512, 256] (a mean over
// frames of each feature).
std::vector<OpCase> reductionOpCases() {
    const Dims rows{2048, 512}, frames{8, 512, 256};
    const auto reduce = [](const std::string& op, const Dims& in, int64_t axis, const Dims& out,
                           const std::string& torch) {
        // The zeros mean that these ops have no share in an encoder prediction and no multiply-add
        // count; profileReductions uses only the times. A negative axis is labelled "last", and
        // keep_dims = false drops the reduced axis, so [8, 512, 256] over axis 1 gives [8, 256].
        return OpCase{op + " " + dimsText(in) + (axis < 0 ? " last" : " middle"),
                      {{"x", in}},
                      0,
                      0,
                      [=](BundleText& b) {
                          return b.op("op", out,
                                      op + "(axes = " + int32List({axis}) + ", keep_dims = bool(false), x = x)");
                      },
                      out,
                      torch};
    };
    return {reduce("reduce_max", rows, -1, {2048}, "torch.amax(x, dim=-1)"),
            reduce("reduce_log_sum_exp", rows, -1, {2048}, "torch.logsumexp(x, dim=-1)"),
            reduce("reduce_sum", rows, -1, {2048}, "x.sum(dim=-1)"),
            reduce("reduce_mean", frames, 1, {8, 256}, "x.mean(dim=1)")};
}

// Median milliseconds of one prediction of `model` over about a quarter of a second (3 to 50 runs):
// wall time, or with `cpuTime` the process's CPU time (every thread's).
double timePrediction(const std::shared_ptr<MLModel>& model, const coreml::MLFeatureProvider& input,
                      const coreml::MLPredictionOptions& options, bool cpuTime = false) {
    const auto now = [cpuTime] {
        return cpuTime ? processCpuMilliseconds()
                       : std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch()).count();
    };
    model->prediction(input, options);
    std::vector<double> times;
    double total = 0;
    // At least three runs, then more until 250 ms or 50 runs are reached: an op of 100 ms runs 3
    // times, one of 10 ms 25 times and one of 1 ms 50 times.
    while (times.size() < 3 || (total < 250 && times.size() < 50)) {
        const double start = now();
        model->prediction(input, options);
        times.push_back(now() - start);
        total += times.back();
    }
    return median(times);
}

// The op case written as a program of its own (bundle `name` in `folder`) and timed by
// timePrediction at each of `threadCounts`, in a child bound to that many CPUs so that the
// runtime's pool there has that many threads; NaN where the child fails.
std::vector<double> oursOpMilliseconds(const std::filesystem::path& folder, const std::string& name, const OpCase& op,
                                       const std::vector<int>& threadCounts, bool cpuTime = false) {
    // The bundle is written once, in this process, and loaded afresh for each thread count.
    // finish() has to come before the first child, which reads the files.
    BundleText b(folder / (name + ".mlmodelc"));
    // The body writes the op's weights and statement and returns the name of its result, which
    // then serves both as the program's output and as the key of the output backing.
    const std::string result = op.body(b);
    std::string parameters;
    std::map<std::string, MLFeatureValue> inputs;
    for (const auto& [input, dims] : op.inputs) {
        parameters += (parameters.empty() ? "" : ", ") + fp32Type(dims) + " " + input;
        auto a = arrayOf(dims, nullptr);
        for (int64_t e = 0; e < a->count(); ++e)
            a->dataAs<float>()[e] = static_cast<float>(std::sin(0.001 * static_cast<double>(e * 7 + 1)));
        inputs.emplace(input, MLFeatureValue::featureValueWithMultiArray(a));
    }
    b.finish(parameters, result);
    const coreml::MLDictionaryFeatureProvider input(inputs);
    coreml::MLPredictionOptions options;
    options.outputBackings[result] = arrayOf(op.out, nullptr);
    const auto figure = folder / (name + "-ms.f64");
    std::vector<double> times;
    for (const int threads : threadCounts) {
        // The model is loaded inside the child, after it was bound to its CPUs, since the pool
        // takes its size from them. What the child assigns does not reach this process, so the
        // figure comes back through a file, which the next thread count overwrites after it has
        // been read.
        const bool ran = benchrun::inChildOnCpus(threads, [&] {
            const double ms = timePrediction(MLModel::load(b.bundle()), input, options, cpuTime);
            std::ofstream(figure, std::ios::binary).write(reinterpret_cast<const char*>(&ms), sizeof ms);
        });
        double ms = NAN;
        if (ran) std::ifstream(figure, std::ios::binary).read(reinterpret_cast<char*>(&ms), sizeof ms);
        times.push_back(ms);
    }
    return times;
}

// The same op cases in PyTorch at `threads` threads (their list written to `folder`/ops.json for the
// peer): the median milliseconds of each, wall or CPU time; NaN where the peer gave none.
std::vector<double> peerOpMilliseconds(const std::filesystem::path& folder, const std::vector<OpCase>& cases,
                                       int threads, bool cpuTime = false) {
    // One run of the peer covers the whole list, so PyTorch is started once per thread count and
    // not once per op.
    nlohmann::json list = nlohmann::json::array();
    for (const OpCase& op : cases) {
        nlohmann::json inputs = nlohmann::json::object();
        for (const auto& [name, dims] : op.inputs) inputs[name] = dims;
        list.push_back({{"label", op.label}, {"inputs", inputs}, {"torch", op.torch}});
    }
    // The temporary stream is closed at the end of this statement, so the list is complete on disk
    // before the peer starts.
    std::ofstream(folder / "ops.json") << list.dump();
    std::vector<double> ms(cases.size(), NAN);
    const auto json = peerOutput(threads, "--ops " + folder.string() + " " + std::to_string(threads));
    const char* key = cpuTime ? "cpu_ms" : "ms";
    if (json.is_discarded() || !json.is_object() || !json.contains(key) || !json[key].is_array()) return ms;
    // Results are matched to cases by position, so the peer must keep the list's order. If it
    // returns fewer, the remaining ones stay NaN.
    for (size_t i = 0; i < cases.size() && i < json[key].size(); ++i)
        if (json[key][i].is_number()) ms[i] = json[key][i].get<double>();
    return ms;
}

// Each op case through the runtime at one thread and at all; a table of the time each kind of op
// takes of one encoder prediction.
void profileOps(const std::filesystem::path& folder, const EncoderShape& shape, int all, bool peer) {
    const auto cases = encoderOpCases(shape);
    std::printf(
        "\nops of the encoder one by one, each in a program of its own (one prediction: how often, time at 1 and at %d "
        "threads)\n",
        all);
    struct Timed {
        double one, many;
    };
    std::vector<Timed> timed;
    double sumOne = 0, sumMany = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        const OpCase& op = cases[i];
        // Both thread counts of a case are measured one after the other, so they see a similar
        // load on the machine. The result's order follows the list {1, all}.
        const auto ms = oursOpMilliseconds(folder, "Op" + std::to_string(i), op, {1, all});
        const Timed t{ms[0], ms[1]};
        timed.push_back(t);
        // Weighted by how often the op occurs in a prediction. The sum is complete before the
        // table is printed because the share column divides by it.
        sumOne += t.one * op.perPrediction;
        sumMany += t.many * op.perPrediction;
    }
    std::vector<double> torchOne(cases.size(), NAN), torchMany(cases.size(), NAN);
    if (peer) {
        torchOne = peerOpMilliseconds(folder, cases, 1);
        torchMany = peerOpMilliseconds(folder, cases, all);
    }
    std::printf("%-26s %6s | %9s %9s %6s %7s %9s %6s | %9s %9s %9s %6s\n", "op", "calls", "1t ms", "1t ms/pr", "share",
                "GMAC/s", "torch ms", "ratio", "all ms", "all ms/pr", "torch ms", "ratio");
    double torchSumOne = 0, torchSumMany = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        const OpCase& op = cases[i];
        const Timed& t = timed[i];
        torchSumOne += torchOne[i] * op.perPrediction;
        torchSumMany += torchMany[i] * op.perPrediction;
        // The strings from number() are temporaries that live until the printf call ends, so their
        // c_str() pointers are valid here. The rate is multiply-adds per millisecond over a
        // million: 262,144,000 in 10 ms is 26.2 GMAC/s.
        std::printf("%-26s %6.0f | %9.3f %9.1f %5.1f%% %7s %9s %6s | %9.3f %9.1f %9s %6s\n", op.label.c_str(),
                    op.perPrediction, t.one, t.one * op.perPrediction, 100 * t.one * op.perPrediction / sumOne,
                    op.macs > 0 ? number(op.macs / t.one / 1e6, "%.2f").c_str() : "",
                    number(torchOne[i], "%.3f").c_str(), number(t.one / torchOne[i], "%.2f").c_str(), t.many,
                    t.many * op.perPrediction, number(torchMany[i], "%.3f").c_str(),
                    number(t.many / torchMany[i], "%.2f").c_str());
    }
    std::printf("%-26s %6s | %9s %9.1f %6s %7s %9s %6s | %9s %9.1f %9s %6s\n", "sum (ms per prediction)", "", "",
                sumOne, "", "", number(torchSumOne, "%.1f").c_str(), number(sumOne / torchSumOne, "%.2f").c_str(), "",
                sumMany, number(torchSumMany, "%.1f").c_str(), number(sumMany / torchSumMany, "%.2f").c_str());
    std::printf(
        "\ncalls: per encoder prediction; ms: median per call; ms/pr: per prediction (calls × ms); GMAC/s: ours; "
        "torch ms: the same op in PyTorch (fp32, its weights random); ratio: ours / torch\n");
}

// The reductions beside PyTorch at one thread, in CPU time: steadier than the wall clock on a
// machine others use.
void profileReductions(const std::filesystem::path& folder, bool peer) {
    // A folder of its own, because peerOpMilliseconds writes its list as ops.json and would
    // otherwise replace the one of the encoder's ops, which --keep leaves for inspection.
    std::filesystem::create_directories(folder);
    const auto cases = reductionOpCases();
    std::vector<double> ours;
    // With a single thread count the returned list has one entry, hence front().
    for (size_t i = 0; i < cases.size(); ++i)
        ours.push_back(oursOpMilliseconds(folder, "Reduce" + std::to_string(i), cases[i], {1}, true).front());
    const auto torch = peer ? peerOpMilliseconds(folder, cases, 1, true) : std::vector<double>(cases.size(), NAN);
    std::printf("\nreductions one by one, each in a program of its own, at one thread (CPU time)\n");
    std::printf("%-38s | %9s %9s %6s\n", "op", "ours ms", "torch ms", "ratio");
    for (size_t i = 0; i < cases.size(); ++i)
        std::printf("%-38s | %9s %9s %6s\n", cases[i].label.c_str(), number(ours[i], "%.3f").c_str(),
                    number(torch[i], "%.3f").c_str(), number(ours[i] / torch[i], "%.2f").c_str());
    std::printf(
        "\nms: median CPU time of the process per call (ours: one prediction of the op's program, in a child on one "
        "CPU; torch: the op at one thread); ratio: ours / torch (goal ≤ 1.0)\n");
}

// max |a − b| / max |b|.
double relativeDifference(const std::vector<float>& a, const std::vector<float>& b) {
    // NaN where there is nothing to compare: sizes that differ or an empty reference. `b` is the
    // reference that sets the scale: {1, 2.02} against {1, 2} gives 0.02 / 2 = 0.01. Dividing by
    // the largest value keeps entries near zero from dominating.
    if (a.size() != b.size() || b.empty()) return NAN;
    double diff = 0, scale = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        diff = std::max(diff, std::fabs(static_cast<double>(a[i]) - b[i]));
        scale = std::max(scale, std::fabs(static_cast<double>(b[i])));
    }
    return scale > 0 ? diff / scale : NAN;
}

struct Options {
    // Points at one of the two constants above, which live as long as the program, so nothing is
    // owned here.
    const EncoderShape* shape = &kNarrowEncoder;
    int runs = 3;
    bool peer = true;
    bool keep = false;
    bool ops = false;
};

// The number after --runs is clamped to 1 to 1000, and text that is not a number reads as 0 and so
// becomes 1. A --runs without a number, like an unknown option, prints the usage and exits with
// status 2.
Options parseOptions(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--wide")
            o.shape = &kWideEncoder;
        else if (a == "--no-peer")
            o.peer = false;
        else if (a == "--keep")
            o.keep = true;
        else if (a == "--ops")
            o.ops = true;
        else if (a == "--runs" && i + 1 < argc)
            o.runs = std::clamp(std::atoi(argv[++i]), 1, 1000);
        else {
            std::fprintf(stderr, "usage: %s [--wide] [--runs N] [--no-peer] [--ops] [--keep]\n", argv[0]);
            std::exit(2);
        }
    }
    return o;
}

}  // namespace

namespace {

void runBench(const Options& options, const std::filesystem::path& folder) {
    const int all = benchrun::affinityCpus();
    // This mode returns early: its programs are written op by op, so the whole encoder and the
    // decoder are not needed.
    if (options.ops) {
        std::printf("Core ML runtime, encoder of %s: %d CPUs in the affinity mask; load average %s\n",
                    options.shape->label, all, benchrun::loadAverage().c_str());
        profileOps(folder, *options.shape, all, options.peer);
        profileReductions(folder / "reductions", options.peer);
        return;
    }
    const auto written = Clock::now();
    const WrittenModel encoder = writeEncoder(folder, *options.shape);
    const WrittenModel decoder = writeDecoder(folder);
    const std::vector<float> features = benchFeatures();
    // The peer reads the features, the decoder input and the index from this folder, so they must
    // be written before runPeer is called further down.
    writeFloats(folder / "features.f32", features);
    writeFloats(folder / "decoder-input.f32", decoderInput());
    std::ofstream(folder / "index.json") << nlohmann::json{
        {"encoder", encoder.index},
        {"decoder", decoder.index}}.dump();
    const double writeSeconds = std::chrono::duration<double>(Clock::now() - written).count();

    std::printf(
        "Core ML runtime beside PyTorch: encoder of %s (%.1f M parameters, fp16 file %.0f MiB, fp32 %.0f MiB), "
        "%lld frames of %lld mel bins (%.0f s); decoder step LSTM %lld + linear %lld (%.1f M parameters)\n",
        options.shape->label, static_cast<double>(encoder.parameters) / 1e6,
        static_cast<double>(encoder.parameters) * 2 / 1048576, static_cast<double>(encoder.parameters) * 4 / 1048576,
        static_cast<long long>(kFrames), static_cast<long long>(kMels), kAudioSeconds,
        static_cast<long long>(kDecoderWidth), static_cast<long long>(kDecoderVocabulary),
        static_cast<double>(decoder.parameters) / 1e6);
    std::printf(
        "bundles written in %.1f s to %s; %d CPUs in the affinity mask; load average %s; median of %d predictions\n",
        writeSeconds, folder.c_str(), all, benchrun::loadAverage().c_str(), options.runs);
    // Pushes the heading out before the long measurements and before children are started, since a
    // child process that inherited buffered text could print it a second time.
    std::fflush(stdout);

    struct Row {
        int threads;
        SideFigures ours, oursDecoder;
        PeerFigures peer;
        double encoderDifference = NAN, decoderDifference = NAN;
        std::pair<double, double> twoStreams{NAN, NAN};  // at every CPU: two encoders at once
        double sgemmRate = NAN;                          // at one thread: GMAC/s of OpenBLAS's sgemm
    };
    std::vector<Row> rows;
    const int64_t width = options.shape->width;
    for (const int threads : {1, all}) {
        // With one CPU both entries of the list are the same, and the first row already covers it.
        if (threads == all && all == 1 && !rows.empty()) break;
        Row row;
        row.threads = threads;
        // Sized in advance because oursEncoder derives the model's width from this vector's size.
        std::vector<float> encoded(static_cast<size_t>(kFrames / 4 * width)), logits;
        // Ours in a child bound to `threads` CPUs: its pool has that many threads (the compute units,
        // cpuOnly included, do not bound them). The figures come back through the folder.
        const auto figures = folder / ("ours-" + std::to_string(threads) + ".f64");
        const bool ran = benchrun::inChildOnCpus(threads, [&] {
            // The encoder goes first, so that its resident figures are taken before the decoder,
            // the product benchmark or the second encoder have used memory in this child.
            const SideFigures e = oursEncoder(encoder.bundle, MLComputeUnits::cpuOnly, options.runs, features, encoded);
            const SideFigures d = oursDecoder(decoder.bundle, MLComputeUnits::cpuOnly, logits);
            writeFloats(folder / "ours-encoded.f32", encoded);
            writeFloats(folder / "ours-logits.f32", logits);
            // Measured where the process has one CPU, so that it compares with the encoder's CPU
            // time at one thread.
            const double sgemm = threads == 1 ? sgemmGmacPerSecond(encoderProducts(*options.shape)) : NAN;
            // Run with the widest pool, since the question is how two encoders share it. On a
            // machine with one CPU this and the product rate are both taken in the same child.
            const auto both = threads == all ? twoStreams(encoder.bundle, options.runs, features,
                                                          static_cast<int64_t>(encoded.size()))
                                             : std::pair<double, double>{NAN, NAN};
            // Raw bytes without field names: the reads below must follow the same order and types.
            // Both ends are the same program, so the layouts agree.
            std::ofstream out(figures, std::ios::binary);
            out.write(reinterpret_cast<const char*>(&e), sizeof e);
            out.write(reinterpret_cast<const char*>(&d), sizeof d);
            out.write(reinterpret_cast<const char*>(&both), sizeof both);
            out.write(reinterpret_cast<const char*>(&sgemm), sizeof sgemm);
        });
        if (ran) {
            std::ifstream in(figures, std::ios::binary);
            in.read(reinterpret_cast<char*>(&row.ours), sizeof row.ours);
            in.read(reinterpret_cast<char*>(&row.oursDecoder), sizeof row.oursDecoder);
            in.read(reinterpret_cast<char*>(&row.twoStreams), sizeof row.twoStreams);
            in.read(reinterpret_cast<char*>(&row.sgemmRate), sizeof row.sgemmRate);
            // The child filled its own copies of these vectors, so the outputs have to be read
            // back from the files.
            encoded = readFloats(folder / "ours-encoded.f32");
            logits = readFloats(folder / "ours-logits.f32");
        }
        if (options.peer) {
            // Starts after our child has ended, so the two sides do not compete for the CPUs.
            row.peer = runPeer(folder, threads, options.runs);
            if (row.peer.ran) {
                row.encoderDifference = relativeDifference(
                    encoded, readFloats(folder / ("torch-encoded-" + std::to_string(threads) + ".f32")));
                row.decoderDifference = relativeDifference(
                    logits, readFloats(folder / ("torch-logits-" + std::to_string(threads) + ".f32")));
            }
        }
        rows.push_back(row);
    }
    if (options.peer && !rows.empty() && !rows.front().peer.ran)
        std::printf("the PyTorch peer did not run (python3-torch is installed by scripts/bench)\n");
    else if (options.peer && !rows.empty())
        std::printf(
            "PyTorch %s, fp32, inference mode, warmed up; OpenMP (passive) and OpenBLAS threads as set_num_threads\n",
            rows.front().peer.version.c_str());

    std::printf("\n%-8s %-7s | %10s %10s %7s | %8s %8s | %7s %7s | %7s %7s | %7s %7s | %8s %7s | %9s\n", "model",
                "threads", "ours ms", "torch ms", "ratio", "ours ×RT", "torch×RT", "ours W", "torch W", "ours pk",
                "torch pk", "ours wk", "torch wk", "allocs", "arrays", "max diff");
    for (const Row& r : rows) {
        // NaN if either side is missing, which number() prints as "-". A value below 1 means this
        // runtime is the faster one.
        const double ratio = r.ours.milliseconds / r.peer.encoder.milliseconds;
        std::printf(
            "%-8s %-7d | %10s %10s %7s | %8s %8s | %7s %7s | %7s %7s | %7s %7s | %8s %7s | %9s\n", "encoder", r.threads,
            number(r.ours.milliseconds, "%.1f").c_str(), number(r.peer.encoder.milliseconds, "%.1f").c_str(),
            number(ratio, "%.2f").c_str(), number(kAudioSeconds * 1000 / r.ours.milliseconds, "%.2f").c_str(),
            number(kAudioSeconds * 1000 / r.peer.encoder.milliseconds, "%.2f").c_str(),
            number(r.ours.weightsMegabytes, "%.0f").c_str(), number(r.peer.encoder.weightsMegabytes, "%.0f").c_str(),
            number(r.ours.peakMegabytes, "%.0f").c_str(), number(r.peer.encoder.peakMegabytes, "%.0f").c_str(),
            number(r.ours.workingMegabytes, "%.0f").c_str(), number(r.peer.encoder.workingMegabytes, "%.0f").c_str(),
            number(r.ours.allocations, "%.0f").c_str(), number(r.ours.arrays, "%.0f").c_str(),
            number(r.encoderDifference, "%.1e").c_str());
    }
    // The columns for real-time factor and memory stay empty, since neither side measures them for
    // the decoder. Times have three decimals because a step is far shorter than an encoder
    // prediction.
    for (const Row& r : rows) {
        const double ratio = r.oursDecoder.milliseconds / r.peer.decoder.milliseconds;
        std::printf("%-8s %-7d | %10s %10s %7s | %8s %8s | %7s %7s | %7s %7s | %7s %7s | %8s %7s | %9s\n", "decoder",
                    r.threads, number(r.oursDecoder.milliseconds, "%.3f").c_str(),
                    number(r.peer.decoder.milliseconds, "%.3f").c_str(), number(ratio, "%.2f").c_str(), "", "", "", "",
                    "", "", "", "", number(r.oursDecoder.allocations, "%.0f").c_str(),
                    number(r.oursDecoder.arrays, "%.0f").c_str(), number(r.decoderDifference, "%.1e").c_str());
    }
    // Printed for the row in which twoStreams ran; elsewhere the figure is still NaN. The factors
    // compare each stream with the same encoder running alone at the same thread count.
    for (const Row& r : rows)
        if (!std::isnan(r.twoStreams.first))
            std::printf(
                "%-8s %-7d | %10s %10s %7s | two encoders at once, each cpuOnly from its own thread: ms of "
                "each stream (alone %s), %.2f and %.2f times alone\n",
                "2 streams", r.threads, number(r.twoStreams.first, "%.1f").c_str(),
                number(r.twoStreams.second, "%.1f").c_str(), "", number(r.ours.milliseconds, "%.1f").c_str(),
                r.twoStreams.first / r.ours.milliseconds, r.twoStreams.second / r.ours.milliseconds);
    for (const Row& r : rows)
        if (!std::isnan(r.sgemmRate)) {
            // The products' multiply-adds over the CPU time of the whole prediction, so time spent
            // in softmax, normalisation and other ops lowers the rate. For the narrow encoder's
            // 30.4 GMAC, 1000 ms of CPU would be 30.4 GMAC/s.
            const double achieved = productMacs(encoderProducts(*options.shape)) / r.ours.cpuMilliseconds / 1e6;
            std::printf(
                "encoder at %d thread: %.1f ms of CPU per prediction (torch %s, ratio %s: CPU time, steadier "
                "than the wall clock on a busy machine), its products' %.2f GMAC at %.1f GMAC/s of CPU; "
                "OpenBLAS sgemm on the same shapes in this process %.1f GMAC/s: %.0f %% of it\n",
                r.threads, r.ours.cpuMilliseconds, number(r.peer.encoder.cpuMilliseconds, "%.1f").c_str(),
                number(r.ours.cpuMilliseconds / r.peer.encoder.cpuMilliseconds, "%.2f").c_str(),
                productMacs(encoderProducts(*options.shape)) / 1e9, achieved, r.sgemmRate,
                100 * achieved / r.sgemmRate);
        }
    std::printf(
        "\nms: median time per encoder prediction, mean per decoder call; ratio: ours / torch (goal ≤ 1.0); ×RT: "
        "audio seconds per second of compute (goal ≥ 20 for the width-512 encoder on 8 CPUs); W: resident growth (MiB) "
        "while the weights load; pk: highest resident size (MiB) above the start, load and predictions included; wk: "
        "highest while predicting above the loaded model; allocs "
        "and arrays: heap allocations and MLMultiArray instances per prediction with output backings (ours); max "
        "diff: max |ours − torch| / max |torch|.\n");
    // Comparisons with NaN are false, so a row without a peer raises no alarm. The bound allows
    // for rounding between two implementations that work on the same weights and inputs.
    for (const Row& r : rows)
        if (r.encoderDifference > 1e-4 || r.decoderDifference > 1e-4)
            std::printf("OUTPUTS DIFFER at %d threads: the runtime or the peer computes something else\n", r.threads);
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parseOptions(argc, argv);
    // The folder holds the bundles and the files passed between the processes; --keep is handed on
    // so that it can be left in place. The helper's result becomes the exit status.
    return benchrun::inTemporaryFolder("coreml-runtime-bench", options.keep,
                                       [&](const std::filesystem::path& folder) { runBench(options, folder); });
}
