// Linears with int8 weights kept compressed, beside the same weights folded into fp32 constants at load
// (the runtime's only way before; foldEveryCompressedWeight brings it back). The weights are the streaming
// Nemotron encoder's matrices at full width: per layer two feed-forward halves (1024 → 4096 → 1024), the
// attention's q, k, v and output (1024 → 1024) and the convolution module's pointwise pair (1024 → 2048,
// 1024 → 1024); int8 in blocks of 32 along the input with fp16 scales, computed in fp16; 7 rows of
// activations, what one chunk of the 560 ms tier brings.
//
// Memory: the program of all 24 layers' linears, loaded on its own in a child process: resident growth
// after load, the peak while loading, and resident growth after the first prediction (the mapped codes
// then count). Time: per weight shape, a program of 24 such weights (a layer's worth each, so that the
// weights stream from memory as in the encoder, not from a warm cache), the median time per product at
// one thread and at all the CPUs of the affinity mask, each measured `--repeats` times in fresh processes.
//
//   platform_coreml_compressed_linear_bench [--layers N] [--runs N] [--repeats N] [--keep]
#include "tools/harness/ProcessStatus.hpp"
#include "bench/platform/BenchRun.hpp"
#include "platform/coreml/Half.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLFeatureValue.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"
#include "platform/coreml/MLMultiArray.hpp"
#include "platform/coreml/MLPredictionOptions.hpp"
#include "platform/coreml/runtime/Interpreter.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <malloc.h>
#include <map>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using coreml::MLComputeUnits;
using coreml::MLFeatureValue;
using coreml::MLModel;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using Clock = std::chrono::steady_clock;

constexpr int64_t kRows = 7;  // encoder frames of one 560 ms chunk
constexpr int64_t kWidth = 1024, kFeedForward = 4096, kBlock = 32;
constexpr int kLayers = 24;

struct Shape {
    const char* label;
    int64_t out, in;
};
// One layer's linears in the encoder's order.
constexpr Shape kLayerLinears[] = {
    {"ff1 up", kFeedForward, kWidth},
    {"ff1 down", kWidth, kFeedForward},
    {"q", kWidth, kWidth},
    {"k", kWidth, kWidth},
    {"v", kWidth, kWidth},
    {"out", kWidth, kWidth},
    {"pw1", 2 * kWidth, kWidth},
    {"pw2", kWidth, kWidth},
    {"ff2 up", kFeedForward, kWidth},
    {"ff2 down", kWidth, kFeedForward},
};
constexpr Shape kTimedShapes[] = {
    {"1024x1024", kWidth, kWidth},
    {"4096x1024", kFeedForward, kWidth},
    {"1024x4096", kWidth, kFeedForward},
    {"2048x1024", 2 * kWidth, kWidth},
};

// Deterministic values (splitmix64), one stream per weight.
class Stream {
public:
    explicit Stream(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull) {}
    uint64_t next() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    double unit() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }

private:
    uint64_t state_;
};

// GCC 12 takes the copies inside a string's insert() for ones that may overlap, of sizes no string
// has: a false alarm.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
std::string dims(int64_t a, int64_t b) { return "[" + std::to_string(a) + ", " + std::to_string(b) + "]"; }
#pragma GCC diagnostic pop

// One weight file of int8 codes and fp16 scales, streamed to disk; the offsets of each weight's blobs.
class WeightFile {
public:
    struct Blobs {
        Shape shape;
        uint64_t codes, scales;
    };

    explicit WeightFile(const std::filesystem::path& path) : out_(path, std::ios::binary | std::ios::trunc) {
        out_.write(std::string(64, '\0').data(), 64);
        written_ = 64;
    }

    Blobs add(const Shape& shape) {
        Stream stream(++count_ * 2);
        const int64_t n = shape.out * shape.in, blocks = n / kBlock;
        Blobs b{shape, 0, 0};
        b.codes = blob(4, static_cast<uint64_t>(n), [&](std::vector<char>& chunk, int64_t count) {
            for (int64_t i = 0; i < count; ++i)
                chunk.push_back(static_cast<char>(static_cast<int>(stream.next() % 255) - 127));
        });
        const double bound = 1.0 / std::sqrt(static_cast<double>(shape.in));
        b.scales = blob(1, static_cast<uint64_t>(blocks) * 2, [&](std::vector<char>& chunk, int64_t count) {
            for (int64_t i = 0; i < count / 2; ++i) {
                const uint16_t half = platform::doubleToHalfBits(bound * (0.5 + 0.5 * stream.unit()) / 127.0);
                chunk.push_back(static_cast<char>(half & 0xFF));
                chunk.push_back(static_cast<char>(half >> 8));
            }
        });
        ++count_;
        return b;
    }

    uint64_t finish() {
        out_.seekp(0);
        const unsigned char header[8] = {static_cast<unsigned char>(count_),
                                         static_cast<unsigned char>(count_ >> 8),
                                         static_cast<unsigned char>(count_ >> 16),
                                         static_cast<unsigned char>(count_ >> 24),
                                         2,
                                         0,
                                         0,
                                         0};
        out_.write(reinterpret_cast<const char*>(header), 8);
        out_.close();
        if (!out_) throw std::runtime_error("cannot write the weight file");
        return written_;
    }

private:
    // A record of `code` and `bytes` bytes of data that `fill` makes a chunk at a time; the record's offset.
    uint64_t blob(uint32_t code, uint64_t bytes, const std::function<void(std::vector<char>&, int64_t)>& fill) {
        const uint64_t record = written_;
        unsigned char header[64] = {};
        const auto put = [&](size_t at, uint64_t v, int width) {
            for (int i = 0; i < width; ++i)
                header[at + static_cast<size_t>(i)] = static_cast<unsigned char>(v >> (8 * i));
        };
        put(0, 0xDEADBEEFu, 4);
        put(4, code, 4);
        put(8, bytes, 8);
        put(16, record + 64, 8);
        out_.write(reinterpret_cast<const char*>(header), 64);
        std::vector<char> chunk;
        for (uint64_t done = 0; done < bytes;) {
            const auto count = static_cast<int64_t>(std::min<uint64_t>(bytes - done, 1 << 20));
            chunk.clear();
            fill(chunk, count);
            out_.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
            done += static_cast<uint64_t>(count);
        }
        written_ = record + 64 + bytes;
        const uint64_t padded = (written_ + 63) / 64 * 64;
        out_.write(std::string(padded - written_, '\0').data(), static_cast<std::streamsize>(padded - written_));
        written_ = padded;
        return record;
    }

    std::ofstream out_;
    uint64_t written_ = 0;
    uint32_t count_ = 0;
};

std::string blobLiteral(const std::string& type, uint64_t offset) {
    return type + "(BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), offset = uint64(" +
           std::to_string(offset) + ")))";
}

// The statements that make weight `name` (fp16) from its blobs.
std::string weightStatements(const std::string& name, const WeightFile::Blobs& b) {
    const std::string codesType = "tensor<int8, " + dims(b.shape.out, b.shape.in) + ">";
    const std::string scalesType = "tensor<fp16, " + dims(b.shape.out, b.shape.in / kBlock) + ">";
    return "            " + codesType + " " + name + "_q = const()[name = string(\"" + name +
           "_q\"), val = " + blobLiteral(codesType, b.codes) + "];\n            " + scalesType + " " + name +
           "_s = const()[name = string(\"" + name + "_s\"), val = " + blobLiteral(scalesType, b.scales) +
           "];\n            tensor<fp16, " + dims(b.shape.out, b.shape.in) + "> " + name +
           " = constexpr_blockwise_shift_scale(data = " + name + "_q, scale = " + name + "_s)[name = string(\"" + name +
           "\")];\n";
}

// The input widths of a list of weights, each once.
std::vector<int64_t> inputWidths(const std::vector<WeightFile::Blobs>& blobs) {
    std::vector<int64_t> widths;
    for (const auto& b : blobs)
        if (std::find(widths.begin(), widths.end(), b.shape.in) == widths.end()) widths.push_back(b.shape.in);
    return widths;
}

// A bundle whose program multiplies the input x<in> [1, 7, in] (cast to fp16) of each weight's input width
// by every weight of `blobs` and sums the products of each output width; weight.bin is linked to `weights`.
void writeProgram(const std::filesystem::path& bundle, const std::filesystem::path& weights,
                  const std::vector<WeightFile::Blobs>& blobs) {
    std::filesystem::create_directories(bundle / "weights");
    std::filesystem::remove(bundle / "weights" / "weight.bin");
    std::filesystem::create_hard_link(weights, bundle / "weights" / "weight.bin");
    std::string parameters;
    std::string body = "            string to16 = const()[name = string(\"to16\"), val = string(\"fp16\")];\n";
    for (const int64_t in : inputWidths(blobs)) {
        const std::string x = "x" + std::to_string(in);
        parameters += (parameters.empty() ? "" : ", ") + ("tensor<fp32, [1, 7, " + std::to_string(in) + "]> " + x);
        body += "            tensor<fp16, [1, 7, " + std::to_string(in) + "]> " + x +
                "_16 = cast(dtype = to16, x = " + x + ")[name = string(\"" + x + "_16\")];\n";
    }
    std::vector<std::pair<int64_t, std::string>> sums;  // per output width: the running sum
    for (size_t i = 0; i < blobs.size(); ++i) {
        const std::string w = "w" + std::to_string(i), y = "y" + std::to_string(i);
        const int64_t out = blobs[i].shape.out;
        const std::string type = "tensor<fp16, [1, 7, " + std::to_string(out) + "]>";
        body += weightStatements(w, blobs[i]);
        body += "            " + type + " " + y + " = linear(weight = " + w + ", x = x" +
                std::to_string(blobs[i].shape.in) + "_16)[name = string(\"" + y + "\")];\n";
        auto it = std::find_if(sums.begin(), sums.end(), [&](const auto& s) { return s.first == out; });
        if (it == sums.end()) {
            sums.emplace_back(out, y);
        } else {
            const std::string sum = "s" + std::to_string(i);
            body += "            " + type + " " + sum + " = add(x = " + it->second + ", y = " + y +
                    ")[name = string(\"" + sum + "\")];\n";
            it->second = sum;
        }
    }
    body += "            string to32 = const()[name = string(\"to32\"), val = string(\"fp32\")];\n";
    std::string outputs;
    for (size_t k = 0; k < sums.size(); ++k) {
        const std::string name = "out" + std::to_string(k);
        body += "            tensor<fp32, [1, 7, " + std::to_string(sums[k].first) + "]> " + name +
                " = cast(dtype = to32, x = " + sums[k].second + ")[name = string(\"" + name + "\")];\n";
        outputs += (k ? ", " : "") + name;
    }
    const std::string program =
        "program(1.3)\n[buildInfo = dict<string, string>({{\"writer\", \"bench\"}})]\n{\n"
        "    func main<ios18>(" +
        parameters + ") {\n" + body + "        } -> (" + outputs + ");\n}\n";
    std::ofstream(bundle / "model.mil", std::ios::binary | std::ios::trunc) << program;
    std::ofstream(bundle / "coremldata.bin", std::ios::binary | std::ios::trunc) << "written by the benchmark";
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? NAN : v[v.size() / 2];
}

// GCC 12 takes the copies inside a string's insert() for ones that may overlap, of sizes no string
// has: a false alarm.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
// The inputs x<in> of a program over weights of these input widths.
coreml::MLDictionaryFeatureProvider inputOf(const std::vector<int64_t>& widths) {
    std::map<std::string, MLFeatureValue> values;
    for (const int64_t in : widths) {
        auto x = MLMultiArray::make({1, kRows, in}, MLMultiArrayDataType::float32);
        for (int64_t i = 0; i < x->count(); ++i)
            x->dataAs<float>()[i] = static_cast<float>(std::sin(0.01 * static_cast<double>(i)));
        values.emplace("x" + std::to_string(in), MLFeatureValue::featureValueWithMultiArray(x));
    }
    return coreml::MLDictionaryFeatureProvider(values);
}
#pragma GCC diagnostic pop

// Runs `body` in a child process and returns what it wrote to its pipe (its figures as text).
std::string inChild(const std::function<std::string()>& body) {
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) throw std::runtime_error("pipe");
    const pid_t child = fork();
    if (child < 0) throw std::runtime_error("fork");
    if (child == 0) {
        close(pipeEnds[0]);
        std::string text;
        try {
            text = body();
        } catch (const std::exception& e) {
            text = std::string("error: ") + e.what();
        }
        if (write(pipeEnds[1], text.data(), text.size()) < 0) _exit(2);
        _exit(0);
    }
    close(pipeEnds[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(pipeEnds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    close(pipeEnds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return text;
}

// In the child: load the whole program, its memory figures in MiB (after load, load peak, after one
// prediction), each above the resident size before the load.
std::string memoryFigures(const std::filesystem::path& bundle, const std::vector<int64_t>& widths, bool folded) {
    coreml::runtime::foldEveryCompressedWeight(folded);
    malloc_trim(0);
    const double base = benchstatus::statusMegabytes("VmRSS");
    benchstatus::resetPeak();
    coreml::MLModelConfiguration configuration;
    configuration.computeUnits = MLComputeUnits::cpuOnly;
    const auto start = Clock::now();
    const auto model = MLModel::load(bundle, configuration);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double loaded = benchstatus::statusMegabytes("VmRSS") - base;
    const double peak = benchstatus::statusMegabytes("VmHWM") - base;
    model->prediction(inputOf(widths));
    const double predicted = benchstatus::statusMegabytes("VmRSS") - base;
    char text[160];
    std::snprintf(text, sizeof text, "%.0f %.0f %.0f %.2f", loaded, peak, predicted, seconds);
    return text;
}

// In the child: the median milliseconds per product of a program of `products` weights.
std::string productFigures(const std::filesystem::path& bundle, const std::vector<int64_t>& widths, int products,
                           bool folded, MLComputeUnits units, int runs) {
    coreml::runtime::foldEveryCompressedWeight(folded);
    coreml::MLModelConfiguration configuration;
    configuration.computeUnits = units;
    const auto model = MLModel::load(bundle, configuration);
    const auto input = inputOf(widths);
    for (int i = 0; i < 3; ++i) model->prediction(input);
    std::vector<double> times;
    for (int r = 0; r < runs; ++r) {
        const auto start = Clock::now();
        model->prediction(input);
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count() / products);
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.4f", median(times));
    return text;
}

struct Options {
    int layers = kLayers;
    int runs = 20;
    int repeats = 3;
    bool keep = false;
};

Options parseOptions(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--layers" && i + 1 < argc)
            o.layers = std::clamp(std::atoi(argv[++i]), 1, kLayers);
        else if (a == "--runs" && i + 1 < argc)
            o.runs = std::clamp(std::atoi(argv[++i]), 1, 1000);
        else if (a == "--repeats" && i + 1 < argc)
            o.repeats = std::clamp(std::atoi(argv[++i]), 1, 20);
        else if (a == "--keep")
            o.keep = true;
        else {
            std::fprintf(stderr, "usage: %s [--layers N] [--runs N] [--repeats N] [--keep]\n", argv[0]);
            std::exit(2);
        }
    }
    return o;
}

// "min–max" of numbers given as text.
std::string range(const std::vector<std::string>& values) {
    std::vector<double> v;
    for (const auto& s : values) v.push_back(std::strtod(s.c_str(), nullptr));
    if (v.empty()) return "-";
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    char text[64];
    std::snprintf(text, sizeof text, *lo == *hi ? "%.3f" : "%.3f-%.3f", *lo, *hi);
    return text;
}

void run(const Options& options, const std::filesystem::path& folder) {
    const int all = benchrun::affinityCpus();
    const auto written = Clock::now();
    const std::filesystem::path weights = folder / "weight.bin";
    WeightFile file(weights);
    std::vector<WeightFile::Blobs> encoder;
    int64_t parameters = 0;
    for (int layer = 0; layer < options.layers; ++layer)
        for (const Shape& s : kLayerLinears) {
            encoder.push_back(file.add(s));
            parameters += s.out * s.in;
        }
    std::vector<std::vector<WeightFile::Blobs>> timed;
    for (const Shape& s : kTimedShapes) {
        timed.emplace_back();
        for (int i = 0; i < kLayers; ++i) timed.back().push_back(file.add(s));
    }
    const uint64_t fileBytes = file.finish();
    writeProgram(folder / "Linears.mlmodelc", weights, encoder);
    for (size_t i = 0; i < timed.size(); ++i)
        writeProgram(folder / ("Shape" + std::to_string(i) + ".mlmodelc"), weights, timed[i]);
    // The whole program's share of the file: its codes and scales.
    const double programMegabytes = static_cast<double>(parameters) * (1.0 + 2.0 / kBlock) / 1048576;
    std::printf(
        "Linears of the streaming Nemotron encoder at full width: %d layers, %.1f M int8 weights (blocks of %lld, "
        "fp16 scales): %.0f MiB of codes and scales on disk (the weight file with the timed shapes: %.0f MiB), "
        "written in %.1f s\n",
        options.layers, static_cast<double>(parameters) / 1e6, static_cast<long long>(kBlock), programMegabytes,
        static_cast<double>(fileBytes) / 1048576, std::chrono::duration<double>(Clock::now() - written).count());
    std::printf(
        "%lld rows of activations; %d CPUs in the affinity mask; load average %s; %d repeats in fresh "
        "processes\n\n",
        static_cast<long long>(kRows), all, benchrun::loadAverage().c_str(), options.repeats);
    std::fflush(stdout);

    std::printf("%-10s | %18s %18s %18s %12s | %s\n", "weights", "resident (MiB)", "load peak (MiB)",
                "after 1 pred (MiB)", "load s", "ratio to disk (resident after prediction)");
    for (const bool folded : {true, false}) {
        std::vector<std::string> loaded, peak, predicted, seconds;
        for (int r = 0; r < options.repeats; ++r) {
            const std::string text =
                inChild([&] { return memoryFigures(folder / "Linears.mlmodelc", inputWidths(encoder), folded); });
            double l = 0, p = 0, q = 0, s = 0;
            if (std::sscanf(text.c_str(), "%lf %lf %lf %lf", &l, &p, &q, &s) != 4) {
                std::printf("%s\n", text.c_str());
                continue;
            }
            loaded.push_back(std::to_string(l));
            peak.push_back(std::to_string(p));
            predicted.push_back(std::to_string(q));
            seconds.push_back(std::to_string(s));
        }
        double worst = 0;
        for (const auto& q : predicted) worst = std::max(worst, std::strtod(q.c_str(), nullptr));
        std::printf("%-10s | %18s %18s %18s %12s | %.2f\n", folded ? "folded" : "kept", range(loaded).c_str(),
                    range(peak).c_str(), range(predicted).c_str(), range(seconds).c_str(), worst / programMegabytes);
        std::fflush(stdout);
    }

    std::printf("\n%-10s | %24s %24s | %24s %24s\n", "shape", "folded 1 thread (ms)", "kept 1 thread (ms)",
                ("folded " + std::to_string(all) + " threads (ms)").c_str(),
                ("kept " + std::to_string(all) + " threads (ms)").c_str());
    for (size_t i = 0; i < timed.size(); ++i) {
        const std::filesystem::path bundle = folder / ("Shape" + std::to_string(i) + ".mlmodelc");
        std::vector<std::string> figures[4];
        for (int r = 0; r < options.repeats; ++r) {
            int column = 0;
            // Each child bound to that many CPUs: the pool sizes itself by them, whatever the compute units.
            for (const int threads : {1, all})
                for (const bool folded : {true, false}) {
                    figures[column++].push_back(inChild([&] {
                        benchrun::bindToFirstCpus(threads);
                        return productFigures(bundle, inputWidths(timed[i]), kLayers, folded, MLComputeUnits::cpuOnly,
                                              options.runs);
                    }));
                }
        }
        std::printf("%-10s | %24s %24s | %24s %24s\n", kTimedShapes[i].label, range(figures[0]).c_str(),
                    range(figures[1]).c_str(), range(figures[2]).c_str(), range(figures[3]).c_str());
        std::fflush(stdout);
    }
    std::printf(
        "\nresident: growth of the resident size over the load (kept codes are not read until a product needs "
        "them); load peak: the highest during the load; after 1 pred: after the first prediction, the codes read "
        "once; ratio to disk: that over the program's codes and scales. Times: median per product of %d "
        "predictions of %d products each (with a sum and the fp16 casts), as min-max over the repeats.\n",
        options.runs, kLayers);
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parseOptions(argc, argv);
    return benchrun::inTemporaryFolder("compressed-linear-bench", options.keep,
                                       [&](const std::filesystem::path& folder) { run(options, folder); });
}
