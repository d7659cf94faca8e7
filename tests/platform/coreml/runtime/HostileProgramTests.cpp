// Program bundles as a hostile model hub could serve them: damaged weight files, paths out of the
// bundle, files that are links, FIFOs, folders or absurdly large, unknown ops and opsets. Each is
// an MLModelError naming the model; exhaustion cases run in a child under a memory limit.
#include "platform/coreml/MLModel.hpp"
#include "tests/platform/coreml/runtime/ProgramTestSupport.hpp"
#include "tests/support/ChildProcess.hpp"

#include <sys/stat.h>

#include <fstream>

namespace coreml::testing {
namespace {

using namespace std::chrono_literals;
using testsupport::ChildOutcome;
using testsupport::runInChild;

// Weights in blobs of three kinds: fp32, fp16 and a packed sub-byte type.
ProgramBundleWriter weightedProgram() {
    // The writer is returned by value, so a test can edit its own copy, as the unknown-op cases do
    // through `functions[0]`, without touching another case's program.
    ProgramBundleWriter writer;
    // `f` refers to the function inside the writer, so what is set through it is what gets
    // written. The opset matters to a later case: `read_state` is refused there as newer than
    // ios17.
    auto& f = writer.function("main", "ios17");
    // The open dimension lets one program take inputs of different lengths: the tests feed it 1, 2
    // and 2^31 elements.
    f.parameters = {{"x", tensorType("fp32", {-1})}};
    // The values are chosen to survive their types exactly: 0.5, 1 and 2 are exact in fp16, and 1,
    // 7, 2, 5, 3 fit in three bits. Packed, those five take 15 bits, which leaves one bit of the
    // second byte over. The cast of `p` to int32 lets its values be read back as whole numbers.
    f.statements = {
        constantStatement("w", tensorLiteral("fp32", {4}, {1, 2, 3, 4}, true)),
        constantStatement("h", tensorLiteral("fp16", {3}, {0.5, 1, 2}, true)),
        constantStatement("p", tensorLiteral("uint3", {5}, {1, 7, 2, 5, 3}, true)),
        constantStatement("toInt", textLiteral("int32")),
        opStatement("y", tensorType("fp32", {4}), "identity", {{"x", arg("w")}}),
        opStatement("z", tensorType("fp16", {3}), "identity", {{"x", arg("h")}}),
        opStatement("q", tensorType("int32", {5}), "cast", {{"dtype", arg("toInt")}, {"x", arg("p")}}),
        opStatement("echo", tensorType("fp32", {-1}), "identity", {{"x", arg("x")}}),
    };
    // Each weight reaches an output of its own (w to y, h to z, p to q), so a misread blob shows
    // as wrong values in that output.
    f.outputs = {"y", "z", "q", "echo"};
    return writer;
}

// 0 when loading, and one prediction, fail with an MLModelError of `kind` that names `path`.
int failsWith(const std::filesystem::path& path, MLModelError::Kind kind, const std::string& fragment = "") {
    // The result is a code, not an EXPECT, because this runs in a child process, whose memory the
    // parent's test does not share. The codes tell the failures apart: 1 nothing was thrown, 2 the
    // wrong kind, 3 a message without the path, 4 one without the fragment, 5 an exception of
    // another type.
    try {
        const auto model = MLModel::load(path);
        model->prediction(inputs({{"x", arrayValue(floats({1}, {1}))}}));
        return 1;
    } catch (const MLModelError& e) {
        const std::string message = e.what();
        if (e.kind() != kind) return 2;
        // The last component is enough: a message with only `Exhausting3.mlmodelc` passes as well
        // as one with the full path.
        if (message.find(path.string()) == std::string::npos && message.find(path.filename().string()) == std::string::npos) return 3;
        return message.find(fragment) == std::string::npos ? 4 : 0;
    } catch (...) {
        // An exception such as std::bad_alloc or a filesystem error ends here as a failure: the
        // loader has to turn its troubles into an MLModelError itself.
        return 5;
    }
}

class HostileProgramTest : public CoreMLModelTest {};

// This is the baseline of the other tests: as the program loads and predicts in both spellings, a
// refusal below comes from the damage and not from the program around it.
TEST_F(HostileProgramTest, TheUndamagedProgramLoads) {
    for (MilSpelling spelling : {MilSpelling::v1_0, MilSpelling::v1_3}) {
        // Each spelling gets a folder of its own, so the second bundle is not written over the
        // first.
        const auto model = MLModel::load(weightedProgram().write(root_ / (spelling == MilSpelling::v1_0 ? "A.mlmodelc" : "B.mlmodelc"), spelling));
        const auto result = model->prediction(inputs({{"x", arrayValue(floats({2}, {5, 6}))}}));
        EXPECT_EQ(valuesOf(*result->featureValue("y")->multiArrayValue()), (std::vector<double>{1, 2, 3, 4}));
        EXPECT_EQ(valuesOf(*result->featureValue("z")->multiArrayValue()), (std::vector<double>{0.5, 1, 2}));
        EXPECT_EQ(valuesOf(*result->featureValue("q")->multiArrayValue()), (std::vector<double>{1, 7, 2, 5, 3}));
    }
}

// A small bundle's weights are held by the process: a tool that truncates the weight file in place
// after the load (the product itself replaces files by rename) cannot fault a prediction that reads
// them.
TEST_F(HostileProgramTest, ASmallBundlesWeightsOutliveTheirFileCutShort) {
    const auto bundle = weightedProgram().write(root_ / "Cut.mlmodelc", MilSpelling::v1_3);
    // Reading a mapped file past its new end raises SIGBUS, which no catch block sees. In a child
    // it ends only the child, and the parent reports it as a failed outcome.
    const ChildOutcome outcome = runInChild([&] {
        const auto model = MLModel::load(bundle);
        // The order is the test: the file is emptied after the load and before the first
        // prediction, so the right values can only come from what the load kept.
        std::filesystem::resize_file(bundle / "weights" / "weight.bin", 0);
        const auto result = model->prediction(inputs({{"x", arrayValue(floats({2}, {5, 6}))}}));
        return valuesOf(*result->featureValue("y")->multiArrayValue()) == std::vector<double>{1, 2, 3, 4} ? 0 : 1;
    });
    EXPECT_TRUE(outcome.passed()) << outcome.describe();
}

TEST_F(HostileProgramTest, DamagedWeightsAreRefusedNamingTheOp) {
    using Blob = BundleDamage::Blob;
    struct Case {
        const char* label;
        BundleDamage damage;
        MLModelError::Kind kind;
        std::string fragment;
    };
    // Sets only the path the program's blobs are read from; `blob` below sets only the damage
    // inside the weight file. A case therefore has one thing wrong at a time.
    const auto path = [](std::string p) {
        BundleDamage d;
        d.blobPath = std::move(p);
        return d;
    };
    const auto blob = [](Blob b) {
        BundleDamage d;
        d.blob = b;
        return d;
    };
    // The kinds separate three situations: generic for a malformed or forbidden reference,
    // backendUnavailable for a weight format that is not supported, io for a file that cannot be
    // read. In the `..` case the first `..` climbs from weights to the bundle and the second to
    // the folder holding it, so the path ends outside.
    const std::vector<Case> cases = {
        {"a wrong sentinel", blob(Blob::sentinel), MLModelError::Kind::generic, "sentinel"},
        {"a wrong type code", blob(Blob::typeCode), MLModelError::Kind::generic, "type code"},
        {"a wrong size", blob(Blob::size), MLModelError::Kind::generic, "bytes"},
        {"data past the end", blob(Blob::dataPastEnd), MLModelError::Kind::generic, "past the end"},
        {"a record in the header", blob(Blob::recordInHeader), MLModelError::Kind::generic, "header"},
        {"a record past the end", blob(Blob::recordPastEnd), MLModelError::Kind::generic, "past the end"},
        {"misaligned data", blob(Blob::misaligned), MLModelError::Kind::generic, "aligned"},
        {"a wrong padding count", blob(Blob::padding), MLModelError::Kind::generic, "padding"},
        {"weight format version 1", blob(Blob::version1), MLModelError::Kind::backendUnavailable, "version 1"},
        {"a path with ..", path("@model_path/weights/../../outside.bin"), MLModelError::Kind::generic, "leaves the bundle"},
        {"an absolute path", path("/etc/passwd"), MLModelError::Kind::generic, "@model_path"},
        {"a missing file", path("@model_path/weights/absent.bin"), MLModelError::Kind::io, "absent.bin"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto bundle = weightedProgram().write(root_ / ("Damaged" + std::to_string(n++) + ".mlmodelc"), MilSpelling::v1_3, c.damage);
        std::string message;
        // Loading alone has to fail here, with no prediction made: damaged weights may not wait
        // for their first use to be noticed.
        EXPECT_EQ(errorKind([&] { MLModel::load(bundle); }, &message), c.kind);
        EXPECT_NE(message.find(bundle.string()), std::string::npos) << message;
        EXPECT_NE(message.find(c.fragment), std::string::npos) << message;
        // Only generic refusals must name the op. The missing file (io) and format version 1
        // (backendUnavailable) are held to the bundle's path and their fragment alone.
        if (c.kind == MLModelError::Kind::generic && c.damage.blob != Blob::version1) {
            EXPECT_NE(message.find("`const`"), std::string::npos) << message;
        }
    }
    // Links: one that leaves the bundle, one to a device; and a FIFO where a weight file belongs.
    const auto outside = folder_.write("outside.bin", std::string(256, '\0'));
    const auto linkedOut = weightedProgram().write(root_ / "LinkedOut.mlmodelc", MilSpelling::v1_3, path("@model_path/weights/link.bin"));
    // The link is made after the bundle is written, since it goes into the weights folder that
    // writing creates. Its target exists, so the expected generic error, not io, shows that the
    // link was refused for where it leads and not as a missing file.
    std::filesystem::create_symlink(outside, linkedOut / "weights" / "link.bin");
    EXPECT_EQ(errorKind([&] { MLModel::load(linkedOut); }), MLModelError::Kind::generic);
    const auto device = weightedProgram().write(root_ / "Device.mlmodelc", MilSpelling::v1_3, path("@model_path/weights/zero.bin"));
    std::filesystem::create_symlink("/dev/zero", device / "weights" / "zero.bin");
    EXPECT_EQ(errorKind([&] { MLModel::load(device); }), MLModelError::Kind::generic);
    const auto fifo = weightedProgram().write(root_ / "Fifo.mlmodelc", MilSpelling::v1_3, path("@model_path/weights/fifo.bin"));
    // This has to be an ASSERT: without the FIFO the load would fail with io as well, as for a
    // missing file, and the check below would pass without testing anything.
    ASSERT_EQ(mkfifo((fifo / "weights" / "fifo.bin").c_str(), 0600), 0);
    // The FIFO lies inside the bundle, so the rule on leaving it does not apply. A plain blocking
    // open for reading would wait for a writer, and none comes here.
    EXPECT_EQ(errorKind([&] { MLModel::load(fifo); }), MLModelError::Kind::io);
}

TEST_F(HostileProgramTest, FilesThatWouldExhaustTheProcessAreRefused) {
    struct Case {
        std::string label;
        const char* file;
        // Called with the full path of `file` once the valid one has been removed, so it creates
        // the file rather than changing it.
        std::function<void(const std::filesystem::path&)> make;
        MLModelError::Kind kind;
    };
    std::vector<Case> cases;
    for (const char* file : {"model.mil", "metadata.json"}) {
        cases.push_back({std::string(file) + " as a link to /dev/zero", file,
                         [](const std::filesystem::path& p) { std::filesystem::create_symlink("/dev/zero", p); }, MLModelError::Kind::io});
        cases.push_back({std::string(file) + " as a FIFO", file, [](const std::filesystem::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
                         MLModelError::Kind::io});
        cases.push_back({std::string(file) + " as a folder", file, [](const std::filesystem::path& p) { std::filesystem::create_directories(p); },
                         MLModelError::Kind::io});
        // Resizing extends the file with a hole, so the case costs hardly any disk, yet reading it
        // whole would take 1,000,000,000 bytes against the 268,435,456 the child may grow by.
        cases.push_back({std::string(file) + " of 1 GB (sparse)", file,
                         [](const std::filesystem::path& p) {
                             // The temporary stream is closed at the end of this statement, so the
                             // bracket is in the file before the next line resizes it.
                             std::ofstream(p) << "[";
                             std::filesystem::resize_file(p, 1'000'000'000);
                         },
                         MLModelError::Kind::generic});
    }
    // The type promises 2,147,483,647 floats, nearly 8 GiB, while the text holds two. Memory
    // reserved from the declared shape before the elements are counted would pass the child's
    // limit.
    cases.push_back({"a literal of 2^31 - 1 elements", "model.mil",
                     [](const std::filesystem::path& p) {
                         std::ofstream(p) << "program(1.3) { func main<ios18>() { tensor<fp32, [2147483647]> c = const()[val = "
                                             "tensor<fp32, [2147483647]>([1, 2])]; } -> (c); }";
                     },
                     MLModelError::Kind::generic});
    // Only model.mil is replaced, so weight.bin is still the small file of the valid bundle. The
    // declared fp16 shape would need nearly 4 GiB, which must be checked against the file before
    // it is reserved.
    cases.push_back({"a blob of 2^31 - 1 elements", "model.mil",
                     [](const std::filesystem::path& p) {
                         std::ofstream(p) << "program(1.3) { func main<ios18>() { tensor<fp16, [2147483647]> c = const()[val = "
                                             "tensor<fp16, [2147483647]>(BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), "
                                             "offset = uint64(64)))]; } -> (c); }";
                     },
                     MLModelError::Kind::generic});
    const auto nested = [](const std::string& open, const std::string& close) {
        // Captures both strings by copy, because the returned function is stored in `cases` and
        // called after `nested` has returned.
        return [open, close](const std::filesystem::path& p) {
            std::string text = "program(1.3) { func main<ios18>() { tensor<fp32, [1]> c = const()[val = tensor<fp32, [1]>(";
            // A parser that calls itself once per bracket would use up its stack at this depth and
            // crash, where an MLModelError is expected.
            for (int i = 0; i < 100000; ++i) text += open;
            text += "1";
            for (int i = 0; i < 100000; ++i) text += close;
            std::ofstream(p) << text << ")]; } -> (c); }";
        };
    };
    cases.push_back({"brackets nested 100,000 deep", "model.mil", nested("[", "]"), MLModelError::Kind::generic});
    cases.push_back({"types nested 100,000 deep", "model.mil",
                     [](const std::filesystem::path& p) {
                         std::string text = "program(1.3) { func main<ios18>(";
                         for (int i = 0; i < 100000; ++i) text += "tuple<";
                         text += "fp32" + std::string(100000, '>') + " x) { } -> (x); }";
                         std::ofstream(p) << text;
                     },
                     MLModelError::Kind::generic});
    // The text stops inside the innermost block with none of them closed, so it is malformed at
    // its end too; what counts is that the parser gets to an error without overflowing its stack.
    cases.push_back({"blocks nested 100,000 deep", "model.mil",
                     [](const std::filesystem::path& p) {
                         std::string text = "program(1.3) { func main<ios18>() { ";
                         for (int i = 0; i < 100000; ++i) text += "cond(pred = bool(true))[name = string(\"c\")] { ";
                         std::ofstream(p) << text;
                     },
                     MLModelError::Kind::generic});
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto bundle = weightedProgram().write(root_ / ("Exhausting" + std::to_string(n++) + ".mlmodelc"), MilSpelling::v1_3);
        // The valid file has to go first: making a link or a FIFO fails when the path already
        // exists.
        std::filesystem::remove(bundle / c.file);
        c.make(bundle / c.file);
        // The growth limit catches a loader that reads or reserves too much, the timeout one that
        // blocks on a FIFO or keeps reading a device without end. The load and the prediction both
        // happen in the child.
        const ChildOutcome result = runInChild([&] { return failsWith(bundle, c.kind); },
                                               {.residentGrowthBytes = int64_t{256} << 20, .timeout = 30s});
        EXPECT_TRUE(result.passed()) << result.describe();
    }
}

TEST_F(HostileProgramTest, UnknownOpsAndMalformedArgumentsAreRefusedNamingTheOp) {
    struct Case {
        const char* label;
        // Edits the valid program's main function before it is written, so the added statement or
        // changed opset is the only fault in the bundle.
        std::function<void(programkit::MilFunction&)> change;
        MLModelError::Kind kind;
        std::vector<std::string> fragments;
    };
    const std::vector<Case> cases = {
        {"an op this runtime does not run",
         [](auto& f) { f.statements.push_back(opStatement("u", tensorType("fp32", {4}), "resample", {{"x", arg("y")}})); },
         MLModelError::Kind::backendUnavailable, {"`resample`", "\"u\"", "line"}},
        {"an unknown opset", [](auto& f) { f.opset = "ios12"; }, MLModelError::Kind::backendUnavailable, {"ios12"}},
        {"an op newer than the opset",
         [](auto& f) { f.statements.push_back(opStatement("r", tensorType("fp16", {3}), "read_state", {{"input", arg("h")}})); },
         MLModelError::Kind::generic, {"`read_state`", "opset"}},
        {"a dtype that is no constant",
         [](auto& f) { f.statements.push_back(opStatement("c", tensorType("fp32", {-1}), "cast", {{"dtype", arg("x")}, {"x", arg("x")}})); },
         MLModelError::Kind::generic, {"`cast`", "\"c\"", "dtype"}},
        {"an unknown argument",
         [](auto& f) { f.statements.push_back(opStatement("c", tensorType("fp32", {4}), "identity", {{"x", arg("w")}, {"y", arg("w")}})); },
         MLModelError::Kind::generic, {"`identity`", "\"y\""}},
        {"a declared type the op contradicts",
         [](auto& f) { f.statements.push_back(opStatement("c", tensorType("fp16", {4}), "identity", {{"x", arg("w")}})); },
         MLModelError::Kind::generic, {"`identity`", "\"c\""}},
        {"a const without val", [](auto& f) { f.statements.push_back(opStatement("c", tensorType("fp32", {4}), "const", {})); },
         MLModelError::Kind::generic, {"`const`", "val"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh writer for each case keeps the edits from piling up; otherwise the first bad op
        // would be refused again in the cases after it.
        auto writer = weightedProgram();
        c.change(writer.functions[0]);
        const auto bundle = writer.write(root_ / ("Ops" + std::to_string(n++) + ".mlmodelc"), MilSpelling::v1_0);
        std::string message;
        // Load and prediction share one check, so a refusal at either moment counts, as long as
        // its kind and message are right.
        EXPECT_EQ(errorKind([&] {
                      const auto model = MLModel::load(bundle);
                      model->prediction(inputs({{"x", arrayValue(floats({1}, {1}))}}));
                  }, &message),
                  c.kind);
        for (const auto& fragment : c.fragments) EXPECT_NE(message.find(fragment), std::string::npos) << message;
    }
}

TEST_F(HostileProgramTest, AnInputBeyondTheCapsFailsBeforeItIsCopied) {
    const auto bundle = weightedProgram().write(root_ / "Caps.mlmodelc", MilSpelling::v1_3);
    const ChildOutcome result = runInChild(
        [&] {
            const auto model = MLModel::load(bundle);
            // 2^31 elements over four bytes: strides of 0 make it need a copy, of 8 GiB.
            float one = 1;
            // With a stride of 0 each index reads the same float, so the array claims 2^31
            // elements without owning them. The shift is done on int64_t because 2^31 does not fit
            // a 32-bit int.
            auto huge = MLMultiArray::make(&one, {int64_t{1} << 31}, MLMultiArrayDataType::float32, {0}, nullptr);
            try {
                model->prediction(inputs({{"x", arrayValue(huge)}}));
            } catch (const MLModelError& e) {
                // Returns 0 for the expected refusal, 2 for an MLModelError of another kind; the 1
                // below means that the prediction went through.
                return e.kind() == MLModelError::Kind::generic ? 0 : 2;
            }
            return 1;
        },
        {.residentGrowthBytes = int64_t{256} << 20, .timeout = 30s});
    EXPECT_TRUE(result.passed()) << result.describe();
}

}  // namespace
}  // namespace coreml::testing
