// scripts/blas-kernels and scripts/kernel-runs against a BLAS library of our own making: a shared
// library answering openblas_get_corename as the test says (its own pick, and whether it follows
// OPENBLAS_CORETYPE), found through pkg-config as the real one is, on CPUs described by their flags.
#include "tests/scripts/ShellRun.hpp"
#include "tools/harness/TempFolder.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace kernelrunstest {
namespace {

namespace fs = std::filesystem;
using harness::TempFolder;

const fs::path scriptsDir = fs::path(VOCALITH_SOURCE_DIR) / "scripts";

using scriptstest::quoted;
using scriptstest::Ran;
using scriptstest::run;

constexpr const char* kAvx512 =
    "fpu sse sse2 ssse3 sse4_1 sse4_2 avx avx2 fma avx512f avx512cd avx512bw avx512dq avx512vl";
constexpr const char* kAvx2 = "fpu sse sse2 ssse3 sse4_1 sse4_2 avx avx2 fma";
constexpr const char* kSse = "fpu sse sse2 sse3";

// The runtime's suites kernel-runs runs from platform_tests under the second kernel.
constexpr const char* kRuntimeSuites[] = {
    "CompressedLinearTest", "ConvolutionProgramTest", "DecompressionTest",  "RecurrentProgramTest", "StateProgramTest",
    "StateSliceTest",       "TorchPeerTest",          "WholeProgramTest",   "IndexingProgramTest",  "ProgramOpsTest",
    "RearrangeProgramTest", "CoreMLModelTest",        "PlannedExecutorTest"};

// A folder holding the made BLAS library (its pick in FAKE_BLAS_OWN; it follows OPENBLAS_CORETYPE,
// for the kernels it knows, unless FAKE_BLAS_FIXED is set), its pkg-config file, and a build folder
// in which the probe is built from them.
class BlasKernels : public testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = new TempFolder("blas-kernels");
        folder_->write("blas/fake.c", R"(#include <stdlib.h>
#include <strings.h>
char* openblas_get_corename(void) {
    static char* const known[] = {"Prescott", "Haswell", "Zen", "SkylakeX", "Cooperlake"};
    char* own = getenv("FAKE_BLAS_OWN");
    const char* asked = getenv("OPENBLAS_CORETYPE");
    if (asked != NULL && getenv("FAKE_BLAS_FIXED") == NULL)
        for (unsigned i = 0; i < sizeof known / sizeof *known; ++i)
            if (strcasecmp(asked, known[i]) == 0) return known[i];
    return own;
}
)");
        const fs::path blas = *folder_ / "blas";
        folder_->write("blas/openblas.pc", "Name: openblas\nDescription: made\nVersion: 1\nCflags:\nLibs: -L" +
                                               blas.string() + " -Wl,-rpath," + blas.string() + " -lopenblas\n");
        built_ = run("cc -shared -fPIC -o " + quoted(blas / "libopenblas.so") + " " + quoted(blas / "fake.c"));
        for (const auto& [name, flags] : {std::pair{"avx512", kAvx512}, {"avx2", kAvx2}, {"sse", kSse}})
            folder_->write(std::string("cpu/") + name, std::string("processor\t: 0\nflags\t\t: ") + flags + "\n");
        fs::create_directories(*folder_ / "build");
    }
    static void TearDownTestSuite() {
        delete folder_;
        folder_ = nullptr;
    }
    void SetUp() override { ASSERT_EQ(built_.status, 0) << built_.output; }

    // The environment of a run: the made library, the CPU, the library's pick, and `more`.
    static std::string environment(const std::string& cpu, const std::string& own, const std::string& more) {
        return "env -u OPENBLAS_CORETYPE -u VOCALITH_SECOND_BLAS_KERNEL PKG_CONFIG_PATH=" + quoted(*folder_ / "blas") +
               " VOCALITH_CPUINFO=" + quoted(*folder_ / "cpu" / cpu) + " FAKE_BLAS_OWN=" + own + " " + more + " ";
    }

    static TempFolder* folder_;
    static Ran built_;
};

TempFolder* BlasKernels::folder_ = nullptr;
Ran BlasKernels::built_;

// The second kernel is Haswell where the library runs an AVX-512 kernel, SkylakeX where the CPU has
// AVX-512 and the library runs another, Prescott otherwise; a second kernel that is the first, that
// the CPU cannot run or that the library does not switch to fails, naming why.
TEST_F(BlasKernels, NamesASecondKernelTheCpuRunsAndTheLibrarySwitchesTo) {
    const struct {
        const char* cpu;
        const char* own;
        const char* more;     // further settings
        const char* printed;  // the line printed, or on failure
        const char* refusal;  // the reason given
    } cases[] = {
        {"avx512", "Cooperlake", "", "Cooperlake\tHaswell\tCooperlake\n", nullptr},
        {"avx512", "SkylakeX", "", "SkylakeX\tHaswell\tSkylakeX\n", nullptr},
        {"avx512", "Zen", "", "Zen\tSkylakeX\tZen\n", nullptr},
        // A kernel asked for is the one the whole runs had: the second is chosen beside it.
        {"avx512", "Cooperlake", "OPENBLAS_CORETYPE=Haswell", "Haswell\tSkylakeX\tCooperlake\n", nullptr},
        {"avx512", "Haswell", "OPENBLAS_CORETYPE=skylakex", "SkylakeX\tHaswell\tHaswell\n", nullptr},
        {"avx2", "Haswell", "", "Haswell\tPrescott\tHaswell\n", nullptr},
        {"avx2", "Zen", "", "Zen\tPrescott\tZen\n", nullptr},
        {"sse", "Nehalem", "", "Nehalem\tPrescott\tNehalem\n", nullptr},
        {"avx2", "Haswell", "VOCALITH_SECOND_BLAS_KERNEL=Zen", "Haswell\tZen\tHaswell\n", nullptr},
        {"sse", "Prescott", "", nullptr, "the library runs Prescott already: there is no second kernel"},
        {"avx512", "Cooperlake", "FAKE_BLAS_FIXED=1", nullptr,
         "the library cannot switch kernels: asked for Haswell through OPENBLAS_CORETYPE, it runs Cooperlake"},
        {"avx2", "Haswell", "FAKE_BLAS_FIXED=1", nullptr,
         "the library cannot switch kernels: asked for Prescott through OPENBLAS_CORETYPE, it runs Haswell"},
        {"avx2", "Haswell", "VOCALITH_SECOND_BLAS_KERNEL=SkylakeX", nullptr, "this CPU cannot run the SkylakeX kernel"},
        {"sse", "Prescott", "VOCALITH_SECOND_BLAS_KERNEL=Haswell", nullptr, "this CPU cannot run the Haswell kernel"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.cpu) + ", " + c.own + ", " + c.more);
        const Ran result = run(environment(c.cpu, c.own, c.more) + quoted(scriptsDir / "blas-kernels") + " " +
                               quoted(*folder_ / "build"));
        if (c.printed != nullptr) {
            EXPECT_EQ(result.status, 0) << result.output;
            EXPECT_EQ(result.output, c.printed);
            continue;
        }
        EXPECT_NE(result.status, 0) << result.output;
        EXPECT_NE(result.output.find(std::string("blas-kernels: ") + c.refusal), std::string::npos) << result.output;
    }
}

// A build folder of made test executables where kernel-runs looks for the kernels' and the runtime's:
// each records the kernel it ran under and its arguments, and fails under the kernel FAKE_FAIL_UNDER
// names, or hangs under FAKE_HANG_UNDER's.
class KernelRuns : public BlasKernels {
protected:
    void SetUp() override {
        BlasKernels::SetUp();
        fs::create_directories(runs_ / "out");
        std::string list;
        for (const char* suite : kRuntimeSuites) list.append(suite).append(".\n  Holds\n");
        list.append("MemoryCgroupSweepTest.\n  Holds\n");
        folder_->write("runs/list", list);
        for (const char* executable :
             {"tests/platform/platform_kernel_tests", "tests/platform/coreml/product/platform_coreml_product_tests",
              "tests/platform/platform_tests"}) {
            const std::string name = fs::path(executable).filename().string();
            const fs::path file = folder_->write(
                fs::path("runs/build") / executable,
                "#!/bin/sh\nout=" + quoted(runs_ / "out") + "\n" +
                    "if [ \"$1\" = --gtest_list_tests ]; then grep -v \"^${FAKE_LIST_OMITS:-none}\\.\" " +
                    quoted(runs_ / "list") + "; exit 0; fi\n" +
                    "echo \"${OPENBLAS_CORETYPE:-none} $(pwd) $*\" >> \"$out/" + name + "\"\n" +
                    "if [ -n \"${FAKE_FAIL_UNDER:-}\" ] && [ \"${OPENBLAS_CORETYPE:-}\" = \"$FAKE_FAIL_UNDER\" ]; "
                    "then\n"
                    "  echo '[ RUN      ] Bits.HeldToOneKernel'; echo '[  FAILED  ] Bits.HeldToOneKernel (0 ms)'\n"
                    "  echo '[  FAILED  ] 1 test, listed below:'; exit 1\nfi\n"
                    "if [ -n \"${FAKE_HANG_UNDER:-}\" ] && [ \"${OPENBLAS_CORETYPE:-}\" = \"$FAKE_HANG_UNDER\" ]; "
                    "then\n"
                    "  echo '[ RUN      ] Bits.Quick'; echo '[       OK ] Bits.Quick (0 ms)'\n"
                    "  echo '[ RUN      ] Bits.Waits'; exec sleep 600\nfi\n"
                    "echo '[==========] 2 tests from 1 test suite ran. (1 ms total)'\necho '[  PASSED  ] 2 tests.'\n");
            fs::permissions(file, fs::perms::owner_exec, fs::perm_options::add);
        }
    }
    void TearDown() override { fs::remove_all(runs_); }

    Ran kernelRuns(const std::string& cpu, const std::string& own, const std::string& more,
                   const std::string& arguments) const {
        return run(environment(cpu, own, "VOCALITH_JOBS=2 " + more) + quoted(scriptsDir / "kernel-runs") + " " +
                   arguments);
    }
    // Each run of the executable: the kernel it ran under (or "none"), its folder and its arguments.
    std::string ran(const std::string& name) const { return TempFolder::read(runs_ / "out" / name); }
    // The kernels of its runs, sorted (they run side by side) and joined by spaces.
    std::string kernelsRun(const std::string& name) const {
        std::istringstream lines(ran(name));
        std::vector<std::string> kernels;
        for (std::string line; std::getline(lines, line);) kernels.push_back(line.substr(0, line.find(' ')));
        std::sort(kernels.begin(), kernels.end());
        std::string joined;
        for (const auto& kernel : kernels) joined.append(joined.empty() ? "" : " ").append(kernel);
        return joined;
    }
    std::string build() const { return quoted(runs_ / "build"); }
    std::string folderOf(const std::string& executable) const {
        return (runs_ / "build" / fs::path(executable).parent_path()).string();
    }

    const fs::path runs_ = *folder_ / "runs";
};

std::string runtimeFilter() {
    std::string filter = "--gtest_filter=";
    for (const char* suite : kRuntimeSuites) filter.append(suite).append(".*:");
    filter.pop_back();
    return filter;
}

// After the whole runs: the kernels' and the product's tests whole and the runtime's suites of
// platform_tests, each once, shuffled, in its folder, under the second kernel, the log naming both.
TEST_F(KernelRuns, RunsTheKernelsAndTheRuntimeUnderTheSecondKernel) {
    const Ran result = kernelRuns("avx512", "Cooperlake", "", "second " + build());
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("kernel runs, sanitized build: the BLAS library runs Cooperlake (its own pick on "
                                 "this CPU); the second kernel is Haswell\n"),
              std::string::npos)
        << result.output;
    const struct {
        const char* executable;
        std::string arguments;
        const char* label;
    } expected[] = {
        {"tests/platform/platform_kernel_tests", "--gtest_shuffle", "platform_kernel_tests"},
        {"tests/platform/coreml/product/platform_coreml_product_tests", "--gtest_shuffle",
         "platform_coreml_product_tests"},
        {"tests/platform/platform_tests", "--gtest_shuffle " + runtimeFilter(),
         "platform_tests (the runtime's products)"},
    };
    for (const auto& e : expected) {
        const std::string name = fs::path(e.executable).filename().string();
        EXPECT_EQ(ran(name), "Haswell " + folderOf(e.executable) + " " + e.arguments + "\n") << name;
        EXPECT_NE(
            result.output.find(std::string(e.label) + ", sanitized build, Haswell kernel: [  PASSED  ] 2 tests.\n"),
            std::string::npos)
            << result.output;
    }
}

// The release build's kernels' and product's tests whole and the runtime's suites of its platform_tests,
// under the kernel the whole runs had (here one asked for) and under the second.
TEST_F(KernelRuns, RunsTheReleaseBuildUnderBothKernels) {
    const Ran result =
        kernelRuns("avx512", "Cooperlake", "OPENBLAS_CORETYPE=Haswell", "release " + build() + " " + build());
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("kernel runs, release build: the BLAS library runs Haswell (as OPENBLAS_CORETYPE "
                                 "asks; its own pick on this CPU is Cooperlake); the second kernel is SkylakeX\n"),
              std::string::npos)
        << result.output;
    const struct {
        const char* executable;
        std::string arguments;
        std::string label;
    } executables[] = {
        {"tests/platform/platform_kernel_tests", "", "platform_kernel_tests"},
        {"tests/platform/coreml/product/platform_coreml_product_tests", "", "platform_coreml_product_tests"},
        {"tests/platform/platform_tests", " " + runtimeFilter(), "platform_tests (the runtime's products)"},
    };
    for (const auto& e : executables) {
        const std::string name = fs::path(e.executable).filename().string();
        SCOPED_TRACE(name);
        EXPECT_EQ(kernelsRun(name), "Haswell SkylakeX");
        const std::string line = " " + folderOf(e.executable) + " --gtest_shuffle" + e.arguments + "\n";
        const std::string runs = ran(name);
        EXPECT_EQ(runs.size(), 2 * line.size() + std::string("Haswell").size() + std::string("SkylakeX").size())
            << runs;
        EXPECT_NE(runs.find("Haswell" + line), std::string::npos) << runs;
        EXPECT_NE(runs.find("SkylakeX" + line), std::string::npos) << runs;
        for (const char* kernel : {"Haswell", "SkylakeX"})
            EXPECT_NE(result.output.find(e.label + ", release build, " + kernel + " kernel: [  PASSED  ] 2 tests.\n"),
                      std::string::npos)
                << result.output;
    }
}

// What must fail the run: a test failing under one kernel only (its output shown), a hung one (ended,
// its test named), a library that runs one kernel whatever it is asked (reported, never a pass, the
// release build still run on the one), a runtime suite gone from platform_tests (the filter would
// match less, silently).
TEST_F(KernelRuns, FailsWhereAKernelIsNotRunOrATestFailsUnderIt) {
    const struct {
        const char* mode;
        const char* more;
        std::vector<std::string> said;  // in the log
        const char* kernelTestsRan;     // the kernels platform_kernel_tests ran under, sorted
    } cases[] = {
        {"second",
         "FAKE_FAIL_UNDER=Haswell",
         {"platform_kernel_tests, sanitized build, Haswell kernel: FAILED (status 1)\n[ RUN      ] "
          "Bits.HeldToOneKernel",
          "platform_tests (the runtime's products), sanitized build, Haswell kernel: FAILED (status 1)"},
         "Haswell"},
        {"release",
         "FAKE_FAIL_UNDER=Haswell",
         {"platform_coreml_product_tests, release build, Haswell kernel: FAILED (status 1)",
          "platform_coreml_product_tests, release build, Cooperlake kernel: [  PASSED  ] 2 tests."},
         "Haswell none"},
        {"second",
         "FAKE_HANG_UNDER=Haswell VOCALITH_HANG_SECONDS=2",
         {"platform_kernel_tests, sanitized build, Haswell kernel: FAILED (status 124)",
          "ended after 2 seconds while running: Bits.Waits\n"},
         "Haswell"},
        {"second",
         "FAKE_BLAS_FIXED=1",
         {"blas-kernels: the library cannot switch kernels: asked for Haswell through OPENBLAS_CORETYPE, it runs "
          "Cooperlake",
          "kernel runs, sanitized build: NOT RUN under a second BLAS kernel (above): not a pass"},
         ""},
        {"release",
         "FAKE_BLAS_FIXED=1",
         {"kernel runs, release build: NOT RUN under a second BLAS kernel (above): not a pass",
          "platform_kernel_tests, release build, Cooperlake kernel: [  PASSED  ] 2 tests."},
         "none"},
        {"second",
         "FAKE_LIST_OMITS=StateSliceTest",
         {"kernel-runs: platform_tests has no suite StateSliceTest: the list of the runtime's suites is stale"},
         "Haswell"},
        {"release",
         "FAKE_LIST_OMITS=StateSliceTest",
         {"kernel-runs: platform_tests has no suite StateSliceTest: the list of the runtime's suites is stale"},
         "Haswell none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + ", " + c.more);
        fs::remove_all(runs_ / "out");
        fs::create_directories(runs_ / "out");
        const std::string mode = c.mode;
        const Ran result =
            kernelRuns("avx512", "Cooperlake", c.more, mode + " " + build() + (mode == "release" ? " " + build() : ""));
        EXPECT_NE(result.status, 0) << result.output;
        for (const auto& text : c.said)
            EXPECT_NE(result.output.find(text), std::string::npos) << text << "\n" << result.output;
        EXPECT_EQ(kernelsRun("platform_kernel_tests"), c.kernelTestsRan);
    }
}

}  // namespace
}  // namespace kernelrunstest
