// Bundle folders as a hostile model hub could serve them. Where the fault would be exhaustion
// (memory, the stack, a wait for ever), the load runs in a child process that is killed beyond a
// memory or time limit.
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "tests/platform/coreml/ModelTestSupport.hpp"
#include "tests/support/ChildProcess.hpp"

#include <chrono>
#include <fstream>
#include <sys/stat.h>

namespace {

using coreml::MLModel;
using coreml::MLModelError;
using coreml::testing::CoreMLModelTest;
using coreml::testing::errorKind;
using nlohmann::json;
using namespace std::chrono_literals;

using testsupport::ChildOutcome;
using testsupport::runInChild;

// 0 when loading (and, should it load, one prediction) fails with an MLModelError of `kind`.
int loadFailsWith(const std::filesystem::path& bundle, MLModelError::Kind kind) {
    // The codes tell the outcomes apart in the child's exit status: 1 when nothing was thrown, 2
    // for a model error of another kind, 3 for another exception.
    try {
        const auto model = MLModel::load(bundle);
        // Reached only when the load succeeds. It gives a description whose cost arises at
        // prediction, such as a zero-filled output, the chance to be refused there.
        model->prediction(coreml::MLDictionaryFeatureProvider({}));
        return 1;
    } catch (const MLModelError& e) {
        return e.kind() == kind ? 0 : 2;
    } catch (...) {
        return 3;
    }
}

// Appends in a loop; zero times gives an empty string.
std::string repeated(const std::string& text, int times) {
    std::string result;
    for (int i = 0; i < times; ++i) result += text;
    return result;
}

class HostileBundleTest : public CoreMLModelTest {
protected:
    // A bundle folder whose description file `make` creates.
    std::filesystem::path folder(const std::string& name,
                                 const std::function<void(const std::filesystem::path&)>& make) {
        const auto path = root_ / name;
        // Labels become folder names, and "a link to /dev/zero" holds slashes, so several levels
        // may have to be made at once.
        std::filesystem::create_directories(path);
        std::ofstream(path / "coremldata.bin") << "stand-in";
        // Runs last, when the folder exists, and must be the first to create standin.json: making
        // a link or a FIFO fails where a file already stands.
        make(path / "standin.json");
        return path;
    }
    // The returned function owns the contents, so a case may pass a temporary string. The stream
    // is closed at the end of its statement, before the load reads the file.
    static std::function<void(const std::filesystem::path&)> text(std::string contents) {
        return [contents = std::move(contents)](const std::filesystem::path& file) { std::ofstream(file) << contents; };
    }
};

// A case passes only if the child ends by itself with status 0, which means that the load or the
// prediction was refused with the stated kind while memory and time stayed within the limits.
TEST_F(HostileBundleTest, DescriptionsThatWouldExhaustTheProcessAreRefused) {
    // Spliced into most descriptions as a valid executor, so that the sizes around it are what
    // gets refused.
    const std::string zeros = R"("executor": {"kind": "zeros"})";
    struct Case {
        const char* label;
        std::function<void(const std::filesystem::path&)> make;
        MLModelError::Kind kind;
    };
    const std::vector<Case> cases = {
        {"params nested 200,000 deep",
         text(R"({"functions": [{"name": "f", "executor": {"kind": "zeros", "params": )" + repeated("[", 200000) +
              repeated("]", 200000) + "}}]}"),
         MLModelError::Kind::generic},
        {"a link to /dev/zero",
         [](const std::filesystem::path& file) { std::filesystem::create_symlink("/dev/zero", file); },
         MLModelError::Kind::io},
        {"a FIFO", [](const std::filesystem::path& file) { ASSERT_EQ(mkfifo(file.c_str(), 0600), 0); },
         MLModelError::Kind::io},
        {"1 GB (sparse)",
         [](const std::filesystem::path& file) {
             // One real byte, then the file is extended to 1,000,000,000 bytes. Where the file
             // system supports holes this takes hardly any disk space, yet a reader would meet the
             // full length.
             std::ofstream(file) << "{";
             std::filesystem::resize_file(file, 1'000'000'000);
         },
         MLModelError::Kind::generic},
        {"a shape of 2^40 elements",
         text(R"({"functions": [{"name": "f", "outputs": [{"name": "y", "shape": [1099511627776]}], )" + zeros + "}]}"),
         MLModelError::Kind::generic},
        {"1 GiB zero-filled at every prediction",
         text(R"({"functions": [{"name": "f", "outputs": [{"name": "y", "shape": [268435456]}], )" + zeros + "}]}"),
         MLModelError::Kind::generic},
        {"outputs of 200 MB each, 800 MB together",
         text(R"({"functions": [{"name": "f", "outputs": [)" +
              [] {
                  // Four outputs of 50,000,000 four-byte elements. Each is below the 256 MiB that
                  // the next test loads, so a check of single outputs would let them pass; only
                  // their sum of 800 MB is too much.
                  std::string outputs;
                  for (int i = 0; i < 4; ++i)
                      outputs += std::string(i ? ", " : "") + R"({"name": "y)" + std::to_string(i) +
                                 R"(", "shape": [50000000]})";
                  return outputs;
              }() +
              "], " + zeros + "}]}"),
         MLModelError::Kind::generic},
        {"a constant of 512 MiB, counted by allocating it",
         text(R"({"functions": [{"name": "f", "outputs": [{"name": "y", "shape": [134217728]}],
                  "executor": {"kind": "constant", "params": {"values": {"y": [1]}}}}]})"),
         MLModelError::Kind::generic},
        {"an enumerated shape of 1 TiB",
         text(
             R"({"functions": [{"name": "f", "inputs": [{"name": "x", "enumeratedShapes": [[1], [1099511627776]]}], )" +
             zeros + "}]}"),
         MLModelError::Kind::generic},
        {"state strides reaching 2^40 elements past a small shape",
         text(R"({"states": [{"name": "s", "shape": [2, 2], "strides": [1099511627776, 1]}], )"
              R"("functions": [{"name": "f", )" + zeros + "}]}"),
         MLModelError::Kind::generic},
        {"state strides of another rank than the shape",
         text(R"({"states": [{"name": "s", "shape": [2, 2], "strides": [2]}], "functions": [{"name": "f", )" + zeros +
              "}]}"),
         MLModelError::Kind::generic},
        {"state strides placing elements on one another",
         text(R"({"states": [{"name": "s", "shape": [4, 4], "strides": [0, 1]}], "functions": [{"name": "f", )" +
              zeros + "}]}"),
         MLModelError::Kind::generic},
        {"3,000 states in each of 3,000 functions", text([] {
             // The text stays small, but a copy of the states for each function would make 3,000 *
             // 3,000 = 9,000,000 descriptions.
             std::string states;
             std::string functions;
             for (int i = 0; i < 3000; ++i) {
                 states += std::string(i ? "," : "") + R"({"name":"s)" + std::to_string(i) + R"(","shape":[1]})";
                 functions += std::string(i ? "," : "") + R"({"name":"f)" + std::to_string(i) +
                              R"(","executor":{"kind":"zeros"}})";
             }
             return R"({"states":[)" + states + R"(],"functions":[)" + functions + "]}";
         }()),
         MLModelError::Kind::generic},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto path = folder(std::string(c.label) + ".mlmodelc", c.make);
        // The growth limit is 400 MiB and the time limit 20 seconds. Exhaustion ends the child and
        // leaves the test process able to go on with the next case.
        const ChildOutcome result = runInChild([&] { return loadFailsWith(path, c.kind); },
                                               {.residentGrowthBytes = int64_t{400} << 20, .timeout = 20s});
        // The status counts only for a child that exited by itself, so the way it ended is checked
        // as well.
        EXPECT_EQ(result.end, ChildOutcome::End::exited);
        EXPECT_EQ(result.status, 0);
    }
}

TEST_F(HostileBundleTest, DescriptionsWithinTheLimitsLoad) {
    // The limits leave room for real descriptions: 64 levels, 256 functions sharing 256 states,
    // a 256 MiB array.
    json nested = 1;
    // Each turn wraps the value in one more array: 1, [1], [[1]] and so on, 58 times. The levels
    // of the description around params come on top.
    for (int i = 0; i < 58; ++i) nested = json::array({nested});
    json description = {{"states", json::array()}, {"functions", json::array()}};
    for (int i = 0; i < 256; ++i) {
        description["states"].push_back({{"name", std::string("s").append(std::to_string(i))}, {"shape", {1}}});
        // 67,108,864 elements of four bytes are 268,435,456 bytes, exactly 256 MiB. Only the first
        // function carries the nested params.
        description["functions"].push_back({{"name", std::string("f").append(std::to_string(i))},
                                            {"outputs", {{{"name", "y"}, {"shape", {67108864}}}}},
                                            {"executor", {{"kind", "zeros"}, {"params", i == 0 ? nested : json()}}}});
    }
    const auto asset = coreml::MLModelAsset::fromURL(bundle("Wide.mlmodelc", description));
    EXPECT_EQ(asset.functionNames().size(), 256u);
    // Picks the last function, so its description must have survived along with all 256 states
    // that the functions share.
    coreml::MLModelConfiguration last;
    last.functionName = "f255";
    EXPECT_EQ(MLModel::load(asset, last)->modelDescription().stateDescriptionsByName.size(), 256u);
}

// A package holding a link must fail to compile with an io error, and the attempt must leave
// nothing behind in the temporary folder.
TEST_F(HostileBundleTest, CompilingCopiesNoLinks) {
    const auto outside = root_ / "outside";
    std::filesystem::create_directories(outside);
    std::ofstream(outside / "secret.txt") << "not part of any model";
    const auto tmp = root_ / "tmp";
    std::filesystem::create_directories(tmp);
    const char* previous = std::getenv("TMPDIR");
    // Copied before setenv, which may invalidate the pointer that getenv returned. Afterwards
    // previous is only tested for null.
    const std::string saved = previous ? previous : "";
    // Compiled bundles go beneath TMPDIR, so an empty folder of the test's own makes leftovers
    // visible.
    setenv("TMPDIR", tmp.c_str(), 1);
    struct Case {
        const char* label;
        std::function<void(const std::filesystem::path&)> plant;
    };
    const std::vector<Case> cases = {
        {"a link to a folder outside",
         [&](const std::filesystem::path& p) { std::filesystem::create_directory_symlink(outside, p / "weights"); }},
        {"a link to a file outside",
         [&](const std::filesystem::path& p) { std::filesystem::create_symlink(outside / "secret.txt", p / "w.bin"); }},
        {"a nested link",
         [&](const std::filesystem::path& p) {
             // Two levels down, so looking only at the package's top folder would miss the link.
             std::filesystem::create_directories(p / "a" / "b");
             std::filesystem::create_directory_symlink("/", p / "a" / "b" / "root");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto source = bundle(std::string(c.label) + ".mlpackage", coreml::testing::copyBundle());
        // The links go in after the bundle is written and before it is compiled.
        c.plant(source);
        EXPECT_EQ(errorKind([&] { MLModel::compileModel(source); }), MLModelError::Kind::io);
        EXPECT_TRUE(std::filesystem::is_empty(tmp));
    }
    // A variable that was unset is unset again and not left empty. The checks above are EXPECT,
    // which carry on after a failure, so this code is still reached.
    if (previous)
        setenv("TMPDIR", saved.c_str(), 1);
    else
        unsetenv("TMPDIR");
}

TEST_F(HostileBundleTest, CompiledBundlesTakeThePackagesName) {
    bundle("Copy.mlpackage", coreml::testing::copyBundle());
    // The plain filename of these paths is empty or ".", so the name has to be taken from the
    // folder they lead to.
    for (const char* spelling : {"Copy.mlpackage/", "Copy.mlpackage//", "./Copy.mlpackage/."}) {
        SCOPED_TRACE(spelling);
        const auto compiled = MLModel::compileModel(root_ / spelling);
        EXPECT_EQ(compiled.filename(), "Copy.mlmodelc");
        EXPECT_TRUE(std::filesystem::exists(compiled / "standin.json"));
        // The compiled bundle sits in a folder made for it. TMPDIR is not redirected here, so that
        // folder would outlive the test.
        std::filesystem::remove_all(compiled.parent_path());
    }
}

}  // namespace
