#include "tools/harness/TempFolder.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using harness::TempFolder;

const fs::path sourceDir = VOCALITH_SOURCE_DIR;

struct Ran {
    int status = -1;
    std::string output;
};

// The command run by the shell, its standard output and error together.
Ran run(const std::string& command) {
    Ran result;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return result;
    std::array<char, 4096> buffer{};
    while (const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), pipe))
        result.output.append(buffer.data(), got);
    const int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string quoted(const fs::path& path) { return std::string("'").append(path.string()).append("'"); }

// A copy of the script beside a copy of what it reads, so that faults are planted in the copy only.
void copyScript(const TempFolder& folder, const std::string& script) {
    fs::create_directories(folder / "scripts");
    fs::copy_file(sourceDir / "scripts" / script, folder / "scripts" / script);
}

// A copy of the product folders and the root CMakeLists.txt that names them, with check-reads.
class CheckReads : public testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = new TempFolder("check-reads");
        copyScript(*folder_, "check-reads");
        // A folder added later is read as the others; one added for the tests alone is not.
        folder_->write("CMakeLists.txt", TempFolder::read(sourceDir / "CMakeLists.txt") +
                                             "add_subdirectory(newlibrary)\nif(VOCALITH_TESTS)\n"
                                             "  add_subdirectory(testsonly)\nendif()\n");
        for (const char* product : {"platform", "Vocalith", "sidecar", "tevrin"})
            fs::copy(sourceDir / product, *folder_ / product, fs::copy_options::recursive);
    }
    static void TearDownTestSuite() {
        delete folder_;
        folder_ = nullptr;
    }

    // Plants each case in each folder, a file of its own, runs the check once and gives its output;
    // the plants are removed again.
    static Ran withPlants(const std::vector<std::string>& cases, std::vector<std::string>& planted) {
        for (const char* place : kPlaces)
            for (std::size_t i = 0; i < cases.size(); ++i) {
                const std::string file = std::string(place) + "/Planted" + std::to_string(i) + ".cpp";
                folder_->write(file, "void planted() {\n" + cases[i] + "\n}\n");
                planted.push_back(file);
            }
        const Ran result = run(quoted(*folder_ / "scripts" / "check-reads"));
        for (const auto& file : planted) fs::remove(*folder_ / file);
        return result;
    }

    // Plants the cases and expects the check to fail and to name each planted file.
    static Ran expectEachRefused(const std::vector<std::string>& cases) {
        std::vector<std::string> planted;
        const Ran result = withPlants(cases, planted);
        EXPECT_NE(result.status, 0);
        for (const auto& file : planted)
            EXPECT_NE(result.output.find(file + ":"), std::string::npos) << file << "\n"
                                                                         << TempFolder::read(*folder_ / file) << "\n"
                                                                         << result.output;
        return result;
    }

    // A folder of each library the check reads: the platform layers, the engine, the native
    // libraries, the toolkit, the sidecar, and a folder the root CMakeLists.txt adds later.
    static constexpr const char* kPlaces[] = {"platform/coreml/runtime",
                                              "platform/crypto",
                                              "tevrin/aec3",
                                              "sidecar/native/tandu-aec",
                                              "sidecar/native/text_processing/src",
                                              "Vocalith/Shared",
                                              "sidecar/Sources/AudioTapCLI",
                                              "newlibrary"};

    static TempFolder* folder_;
};

TempFolder* CheckReads::folder_ = nullptr;

TEST_F(CheckReads, PassesTheProduct) {
    const Ran tree = run(quoted(*folder_ / "scripts" / "check-reads"));
    EXPECT_EQ(tree.status, 0) << tree.output;
    EXPECT_EQ(tree.output, "");
}

TEST_F(CheckReads, RefusesEachReadSpellingInEachFolder) {
    const std::vector<std::string> cases = {
        "    std::ifstream in(path);",
        "    std::wifstream in(path);",
        "    std::fstream in(path, std::ios::in | std::ios::out);",
        "    using namespace std;\n    ifstream in(path);",
        "    namespace io = std;\n    io::ifstream in(path);",
        "    std::filebuf buffer;",
        "    std::basic_filebuf<char> buffer;",
        "    int fd = open(path.c_str(), O_RDONLY);",
        "    int fd = ::open(\n        path.c_str(),\n        O_RDONLY | O_CLOEXEC);",
        "    int fd = openat(AT_FDCWD, path.c_str(), O_RDONLY | O_CLOEXEC);",
        "    const int flags = O_RDONLY | O_CLOEXEC;\n    int fd = open(path.c_str(), flags);",
        "    int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);",
        "    int fd = ::open64(path.c_str(), O_RDONLY);",
        "    int fd = openat64(folder, name, O_RDONLY);",
        "    const long many = 1'000'000; const int fd = ::open(path, O_RDONLY);",
        "    const ssize_t got = read(fd, buffer, sizeof buffer);",
        "    ::read(fd, buffer, 16);",
        "    pread(descriptor_, buffer, 16, 0);",
        "    pread64(source, buffer, 16, 0);",
        "    readv(source, parts, 2);",
        "    FILE* file = std::fopen(path, \"rb\");",
        "    FILE* file = fopen64(path.c_str(), \"r\");",
        "    FILE* file = fdopen(fd, \"r+\");",
        "    namespace c = std;\n    FILE* file = c::fopen(path, mode);",
        "    std::fread(buffer, 1, 16, stdin);",
        "    char line[80];\n    fgets(line, sizeof line, input);",
        "    std::string line;\n    std::getline(std::cin, line);",
        "    void* at = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);",
        "    void* at = mmap64(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);",
        "    syscall(SYS_openat, AT_FDCWD, path, O_RDONLY);",
        "    const auto document = nlohmann::json::parse(stream);\n    const auto more = json::parse(in);",
    };
    // Test code is not read, though the root CMakeLists.txt adds it.
    folder_->write("testsonly/Planted.cpp", "void planted() {\n" + cases.front() + "\n}\n");
    const Ran result = expectEachRefused(cases);
    fs::remove(*folder_ / "testsonly/Planted.cpp");
    EXPECT_EQ(result.output.find("testsonly/"), std::string::npos) << result.output;
}

TEST_F(CheckReads, RefusesACapThatIsNoNamedLimit) {
    const std::vector<std::string> cases = {
        "    platform::MappedFile table(path, std::numeric_limits<std::uintmax_t>::max());",
        "    const FloatTableFile table(path, std::numeric_limits<std::size_t>::max());",
        "    const auto text = readBoundedFile(path, UINTMAX_MAX);",
        "    BoundedFileReader reader(path, std::uintmax_t(-1));",
        "    auto map = std::make_shared<platform::MappedFile>(path, ~std::uintmax_t{0});",
        "    auto reader = std::make_unique<BoundedFileReader>(path, static_cast<std::uintmax_t>(-1));",
        "    constexpr std::uintmax_t kAnySize = std::numeric_limits<std::uintmax_t>::max();\n"
        "    platform::MappedFile table(path, kAnySize);",
        "    const auto text = readBoundedFile(path, 1 << 30);",
        "    const auto text = vocalith::readBoundedFile(path, 4096);",
        "    const auto document = readHubJson(path, HubFileKind{\"any\", SIZE_MAX, 16, 8});",
        "    static constexpr HubFileKind kAnything{\"anything\", std::numeric_limits<std::uintmax_t>::max(), 16, 8};",
        "    const TensorFileLimits limits{static_cast<std::uintmax_t>(-1), 1024, 8, 16};",
        "    const TensorFile tensors(path, TensorFileLimits{UINT64_MAX, 1024, 8, 16});",
        "    const std::string text = coreml::readBundleFile(path, UINT64_MAX, where, \"x\");",
    };
    expectEachRefused(cases);
}

TEST_F(CheckReads, PassesWhatReadsNoFileOrReadsItWithinANamedCap) {
    const std::vector<std::string> cases = {
        "    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);",
        "    const int folder = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);",
        "    std::ofstream out(path);",
        "    FILE* log = std::fopen(path, \"w\");",
        "    const std::size_t got = reader.read(buffer);",
        "    const std::size_t got = reader->read(fd, buffer, 16);",
        "    const auto values = read(begin, count);",
        "    stream->open(path, mode, flags);",
        "    const auto layout = WavLayout::read(fd, size, rate);",
        "    const auto read = [&](int offset, int size, char* into) { return offset + size + *into; };\n"
        "    read(0, 4, buffer);",
        "    void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);",
        "    const std::size_t cin = count(text, c);",
        "    // int fd = open(path.c_str(), O_RDONLY);",
        "    /* std::ifstream in(path);\n       read(fd, buffer, 16); */",
        "    const char* text = \"std::ifstream in(path); open(p, O_RDONLY)\";",
        "    const char* text = R\"x(say \"open(p, O_RDONLY)\" std::ifstream)x\";",
        "    const char quote = '\"'; const char* text = \"read(fd, b, n)\";",
        "    platform::MappedFile table(path, HubFileKinds::japaneseWordList.maxBytes);",
        "    constexpr std::uintmax_t kTableBytes = std::uintmax_t{64} << 20;\n"
        "    const auto table = FloatTableFile(path, kTableBytes);",
        "    const auto text = readBoundedFile(path, Limits::markerBytes);",
        "    const auto document = readHubJson(path, HubFileKinds::metadata);",
        "    static constexpr HubFileKind kSmall{\"small\", std::uintmax_t{1} << 20, 16, 8};",
    };
    std::vector<std::string> planted;
    const Ran result = withPlants(cases, planted);
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(result.output, "");
}

TEST_F(CheckReads, RefusesAnExceptionWhoseReadIsGone) {
    const fs::path file = *folder_ / "sidecar/Sources/AudioTapCLI/TerminationSignals.cpp";
    const std::string kept = TempFolder::read(file);
    folder_->write("sidecar/Sources/AudioTapCLI/TerminationSignals.cpp", "");
    const Ran result = run(quoted(*folder_ / "scripts" / "check-reads"));
    folder_->write("sidecar/Sources/AudioTapCLI/TerminationSignals.cpp", kept);
    EXPECT_NE(result.status, 0);
    EXPECT_NE(result.output.find("the exception for sidecar/Sources/AudioTapCLI/TerminationSignals.cpp"),
              std::string::npos)
        << result.output;
}

// A project of eight units in two full batches ({a, b, c, d}, {e, f, g, h}) in a repository of its
// own on "main", built in build/. Its history: the units and a header; b.cpp then uses std::string,
// which only a.cpp, before it in its batch, includes; then f.cpp changes alone.
class CheckUnits : public testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = new TempFolder("check-units");
        const TempFolder& folder = *folder_;
        copyScript(folder, "check-units");
        folder.write("CMakeLists.txt",
                     "cmake_minimum_required(VERSION 3.16)\n"
                     "project(units CXX)\n"
                     "set(CMAKE_EXPORT_COMPILE_COMMANDS ON)\n"
                     "add_library(units STATIC src/a.cpp src/b.cpp src/c.cpp src/d.cpp\n"
                     "                         src/e.cpp src/f.cpp src/g.cpp src/h.cpp)\n"
                     "set_target_properties(units PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 4)\n");
        folder.write(".gitignore", "/build/\n");
        for (const char* unit : {"a", "b", "e"})
            folder.write(std::string("src/") + unit + ".cpp",
                         std::string("#include <string>\nstd::string ") + unit + "() { return \"" + unit + "\"; }\n");
        for (const char* unit : {"c", "d", "f", "h"})
            folder.write(std::string("src/") + unit + ".cpp", std::string("int ") + unit + "() { return 3; }\n");
        // g.cpp has std::string through its header, which includes another.
        folder.write("src/inner.hpp", "#pragma once\n#include <string>\n");
        folder.write("src/outer.hpp", "#pragma once\n#include \"inner.hpp\"\nint outer();\n");
        folder.write("src/g.cpp", "#include \"outer.hpp\"\nstd::string g() { return \"g\"; }\n");
        ASSERT_EQ(git("init -q -b main"), 0);
        ASSERT_EQ(commit("Eight units"), 0);
        folder.write("src/b.cpp", "std::string b() { return \"b\"; }\n");
        ASSERT_EQ(commit("b.cpp leans on its batch"), 0);
        folder.write("src/f.cpp", "int f() { return 4; }\n");
        ASSERT_EQ(commit("f.cpp changes alone"), 0);
        build();
    }
    static void TearDownTestSuite() {
        delete folder_;
        folder_ = nullptr;
    }

    static void build() {
        const Ran build =
            run("cd " + quoted(folder_->path()) + " && cmake -S . -B build -G Ninja >/dev/null && ninja -C build");
        ASSERT_EQ(build.status, 0) << build.output;
    }
    static int git(const std::string& arguments) {
        return run("git -C " + quoted(folder_->path()) + " -c user.name=Test -c user.email=test@localhost " +
                   "-c commit.gpgsign=false " + arguments)
            .status;
    }
    static int commit(const std::string& message) { return git("add -A") || git("commit -q -m '" + message + "'"); }

    // check-units on the build with the base and settings given.
    static Ran checkUnits(const std::string& base, const std::string& settings = "") {
        return run("cd " + quoted(folder_->path()) + " && env " + settings +
                   " VOCALITH_JOBS=2 scripts/check-units build " + base);
    }

    struct Case {
        const char* base;
        const char* settings;
        const char* fails;  // the unit named, or none when it passes
    };
    static void expect(const std::vector<Case>& cases) {
        for (const auto& c : cases) {
            const Ran result = checkUnits(c.base, c.settings);
            if (c.fails) {
                EXPECT_NE(result.status, 0) << c.base << " " << c.settings << "\n" << result.output;
                EXPECT_NE(result.output.find(c.fails), std::string::npos) << c.base << " " << c.settings << "\n"
                                                                          << result.output;
            } else {
                EXPECT_EQ(result.status, 0) << c.base << " " << c.settings << "\n" << result.output;
            }
        }
    }

    static TempFolder* folder_;
};

TempFolder* CheckUnits::folder_ = nullptr;

TEST_F(CheckUnits, ChecksTheUnitsOfTheLatestCommitsWhenTheBaseIsHead) {
    expect({
        // main's own checkout: the base is HEAD.
        {"HEAD", "", "b.cpp"},
        {"HEAD", "VOCALITH_UNITS_COMMITS=2", "b.cpp"},
        // b.cpp changed two commits ago, f.cpp in the last one, which comes first under a cap.
        {"HEAD", "VOCALITH_UNITS_COMMITS=1", nullptr},
        {"HEAD", "VOCALITH_UNITS_CAP=1", nullptr},
        // The changed units of each commit come before the neighbours their batches bring: the full
        // batch the last commit touched does not hide the unit changed before it.
        {"HEAD", "VOCALITH_UNITS_CAP=2", "b.cpp"},
        // A branch: every unit of the batches that compiled what changed since the base.
        {"HEAD~1", "", nullptr},
        {"HEAD~2", "", "b.cpp"},
        // Every unit.
        {"", "", "b.cpp"},
    });
}

TEST_F(CheckUnits, ChecksTheUnitsIncludingAChangedHeaderAfterTheChangedUnits) {
    // The inner header no longer gives g.cpp std::string: g.cpp compiles only after e.cpp.
    folder_->write("src/inner.hpp", "#pragma once\n");
    ASSERT_EQ(commit("The inner header includes nothing"), 0);
    build();
    const auto reset = [] {
        EXPECT_EQ(git("reset -q --hard HEAD~1"), 0);
        build();
    };
    expect({
        {"HEAD", "", "g.cpp"},
        // Only the header changed in the last commit: its includers, through the outer header.
        {"HEAD", "VOCALITH_UNITS_COMMITS=1 VOCALITH_UNITS_CAP=1", "g.cpp"},
        // After the units changed by the last three commits, f.cpp and b.cpp.
        {"HEAD", "VOCALITH_UNITS_CAP=1", nullptr},
        {"HEAD", "VOCALITH_UNITS_CAP=2", "b.cpp"},
        {"HEAD", "VOCALITH_UNITS_CAP=3", "g.cpp"},
        {"HEAD~1", "", "g.cpp"},
    });
    reset();
}

TEST_F(CheckUnits, PassesOnceTheUnitIncludesWhatItUses) {
    folder_->write("src/b.cpp", "#include <string>\nstd::string b() { return \"b\"; }\n");
    ASSERT_EQ(commit("b.cpp includes what it uses"), 0);
    const Ran result = checkUnits("HEAD");
    const Ran all = checkUnits("");
    // Back to the faulty history for the suite's other rows, whatever their order.
    ASSERT_EQ(git("reset -q --hard HEAD~1"), 0);
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(all.status, 0) << all.output;
}

TEST_F(CheckUnits, SaysThatAShallowCloneOfDepthOneChecksNothing) {
    const TempFolder clones("check-units-clone");
    for (const int depth : {1, 2}) {
        const fs::path clone = clones / ("depth" + std::to_string(depth));
        const Ran cloned = run("git clone -q --depth " + std::to_string(depth) + " file://" + folder_->path().string() +
                               " " + quoted(clone));
        ASSERT_EQ(cloned.status, 0) << cloned.output;
        const Ran result = run("cd " + quoted(clone) + " && VOCALITH_JOBS=2 scripts/check-units " +
                               quoted(*folder_ / "build") + " HEAD");
        if (depth == 1) {
            EXPECT_EQ(result.status, 0) << result.output;
            EXPECT_NE(result.output.find("no change is known, so no unit is checked alone"), std::string::npos)
                << result.output;
        } else {
            // The last commit's parent is there: f.cpp, in the build of the whole history.
            EXPECT_NE(result.output.find("the last 1 commits (a shallow clone: 1 of the 20 commits asked"),
                      std::string::npos)
                << result.output;
        }
    }
}

// A build folder whose ctest rows name fake test executables (shell scripts that write as
// GoogleTest does), each run in a folder of its own, and a row of no test executable (as the fuzz
// driver's); scripts/whole-runs runs them. Each fake records where it ran, its niceness, its
// arguments and its order, and whether another job ran at the same time.
class WholeRuns : public testing::Test {
protected:
    WholeRuns() { fs::create_directories(folder_ / "out"); }

    // A fake executable of the source folder, named by a ctest row `name.Suite` that runs in
    // build/<name>-folder, and running `body` after what every fake records.
    void executable(const std::string& name, const std::string& body) {
        script(name, body);
        lists_ += "add_test(NAME " + name + ".Suite COMMAND ${CMAKE_SOURCE_DIR}/" + name +
                  " --gtest_filter=Suite.*)\n"
                  "file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/" +
                  name +
                  "-folder)\n"
                  "set_tests_properties(" +
                  name + ".Suite PROPERTIES WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/" + name + "-folder)\n";
    }
    void script(const std::string& name, const std::string& body) const {
        const std::string out = (folder_ / "out").string();
        const fs::path file = folder_.write("source/" + name,
                                            "#!/bin/sh\n"
                                            "out='" +
                                                out +
                                                "'\n"
                                                "pwd > \"$out/" +
                                                name +
                                                ".folder\"\n"
                                                "nice > \"$out/" +
                                                name +
                                                ".nice\"\n"
                                                "echo \"$*\" > \"$out/" +
                                                name +
                                                ".arguments\"\n"
                                                "echo " +
                                                name +
                                                " >> \"$out/order\"\n"
                                                "mkdir \"$out/busy\" 2>/dev/null || echo " +
                                                name +
                                                " >> \"$out/overlap\"\n"
                                                "sleep 0.2\n"
                                                "rmdir \"$out/busy\" 2>/dev/null\n" +
                                                body);
        fs::permissions(file, fs::perms::owner_exec, fs::perm_options::add);
    }
    static std::string passing(const std::string& suite) {
        return "echo '[==========] Running 1 test from 1 test suite.'\n"
               "echo '[ RUN      ] " +
               suite +
               ".Passes'\n"
               "echo '[       OK ] " +
               suite +
               ".Passes (0 ms)'\n"
               "echo '[==========] 1 test from 1 test suite ran. (1 ms total)'\n"
               "echo '[  PASSED  ] 1 test.'\n";
    }
    // The fuzz driver's row: it passes with its environment, unless out/fuzz.fails exists.
    void fuzzRow() {
        script("fuzz_driver", "test \"$FUZZ\" = kept && ! test -e \"$out/fuzz.fails\"\n");
        lists_ +=
            "add_test(NAME fuzz_driver COMMAND ${CMAKE_SOURCE_DIR}/fuzz_driver 20)\n"
            "file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz-folder)\n"
            "set_tests_properties(fuzz_driver PROPERTIES ENVIRONMENT FUZZ=kept"
            " WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz-folder)\n";
    }
    void configure() {
        folder_.write("source/CMakeLists.txt", lists_);
        const Ran configured =
            run("cmake -S " + quoted(folder_ / "source") + " -B " + quoted(folder_ / "build") + " >/dev/null");
        ASSERT_EQ(configured.status, 0) << configured.output;
    }
    Ran wholeRuns(const std::string& settings) const {
        fs::remove(folder_ / "out" / "order");
        return run("env " + settings + " " + quoted(sourceDir / "scripts" / "whole-runs") + " " +
                   quoted(folder_ / "build"));
    }
    std::string out(const std::string& name) const { return TempFolder::read(folder_ / "out" / name); }

    TempFolder folder_{"whole-runs"};
    std::string lists_ = "cmake_minimum_required(VERSION 3.16)\nproject(fake NONE)\nenable_testing()\n";
};

TEST_F(WholeRuns, RunsEachExecutableTheRowsNameInItsFolderWithinTheJobLimit) {
    for (const char* name : {"one_tests", "two_tests", "sidecar_e2e_tests"}) executable(name, passing(name));
    fuzzRow();
    ASSERT_NO_FATAL_FAILURE(configure());
    // A stale executable of a renamed target, which no row names.
    script("stale_tests", passing("stale_tests"));
    fs::copy_file(folder_ / "source" / "stale_tests", folder_ / "build" / "stale_tests");

    const Ran result = wholeRuns("VOCALITH_JOBS=1");
    EXPECT_EQ(result.status, 0) << result.output;
    for (const char* name : {"one_tests", "two_tests", "sidecar_e2e_tests"}) {
        EXPECT_EQ(out(std::string(name) + ".folder"),
                  (folder_ / "build" / (std::string(name) + "-folder")).string() + "\n");
        EXPECT_EQ(out(std::string(name) + ".arguments"), "--gtest_shuffle\n") << name;
        EXPECT_NE(result.output.find("== " + std::string(name) +
                                     " (whole, shuffled): [==========] 1 test from 1 test suite ran."),
                  std::string::npos)
            << result.output;
    }
    EXPECT_EQ(out("fuzz_driver.folder"), (folder_ / "build" / "fuzz-folder").string() + "\n");
    EXPECT_EQ(out("fuzz_driver.arguments"), "20\n");
    EXPECT_NE(result.output.find("100% tests passed, 0 tests failed out of 1"), std::string::npos) << result.output;
    EXPECT_FALSE(fs::exists(folder_ / "out" / "stale_tests.folder"));
    // One job at a time, the paced suite and the other rows counted.
    EXPECT_FALSE(fs::exists(folder_ / "out" / "overlap")) << out("overlap");
    // The paced suite at this process's priority, the others at the lowest.
    const int own = ::nice(0);
    EXPECT_EQ(out("sidecar_e2e_tests.nice"), std::to_string(own) + "\n");
    for (const char* name : {"one_tests", "two_tests", "fuzz_driver"})
        EXPECT_EQ(out(std::string(name) + ".nice"), std::to_string(std::min(own + 19, 19)) + "\n") << name;
    // The times of the run are kept for the next.
    const std::string recorded = TempFolder::read(folder_ / "build" / "Testing" / "whole-run-seconds");
    for (const char* name : {"one_tests", "two_tests", "sidecar_e2e_tests", "ctest rows"})
        EXPECT_TRUE(std::regex_search(recorded, std::regex("(^|\n)[0-9]+ " + std::string(name) + "\n"))) << recorded;

    // A failing row of no test executable fails the run.
    folder_.write("out/fuzz.fails", "");
    const Ran failing = wholeRuns("VOCALITH_JOBS=2");
    EXPECT_NE(failing.status, 0) << failing.output;
    EXPECT_NE(failing.output.find("FAILED: ctest rows"), std::string::npos) << failing.output;
    EXPECT_NE(failing.output.find("fuzz_driver"), std::string::npos) << failing.output;
}

TEST_F(WholeRuns, StartsTheLongestFirstByTheRecordedRuns) {
    for (const char* name : {"one_tests", "two_tests", "three_tests", "sidecar_e2e_tests"})
        executable(name, passing(name));
    fuzzRow();
    ASSERT_NO_FATAL_FAILURE(configure());
    const fs::path recorded = folder_ / "build" / "Testing" / "whole-run-seconds";
    const struct {
        const char* record;
        const char* order;
    } cases[] = {
        // The paced suite first whatever its time; a new executable before those recorded.
        {"5 one_tests\n100 two_tests\n50 ctest rows\n1000 sidecar_e2e_tests\n",
         "sidecar_e2e_tests\nthree_tests\ntwo_tests\nfuzz_driver\none_tests\n"},
        {"500 one_tests\n1 two_tests\n7 three_tests\n50 ctest rows\n0 sidecar_e2e_tests\n",
         "sidecar_e2e_tests\none_tests\nfuzz_driver\nthree_tests\ntwo_tests\n"},
    };
    for (const auto& c : cases) {
        folder_.write(recorded.lexically_relative(folder_.path()), c.record);
        const Ran result = wholeRuns("VOCALITH_JOBS=1");
        EXPECT_EQ(result.status, 0) << result.output;
        EXPECT_EQ(out("order"), c.order) << c.record;
        // The record now holds this run's own times, each of a fraction of a second.
        const std::string now = TempFolder::read(recorded);
        EXPECT_EQ(now.find("500 "), std::string::npos) << now;
        EXPECT_NE(now.find(" three_tests\n"), std::string::npos) << now;
    }
}

TEST_F(WholeRuns, EndsAHungExecutableWithItsGroupAndNamesTheTestsThatDidNotEnd) {
    // A child that ignores SIGTERM and the executable waiting for it in Suite.Forever.
    executable("hang_tests",
               "echo '[ RUN      ] Suite.Quick'\n"
               "echo '[       OK ] Suite.Quick (0 ms)'\n"
               "echo '[ RUN      ] Suite.Forever'\n"
               "sh -c 'trap \"\" TERM; echo $$ > \"$0/child.pid\"; while :; do sleep 1; done' \"$out\" &\n"
               "wait\n");
    executable("crash_tests",
               "echo '[ RUN      ] Crash.Passes'\n"
               "echo '[       OK ] Crash.Passes (0 ms)'\n"
               "echo '[ RUN      ] Crash.Dies'\n"
               "kill -SEGV $$\n");
    ASSERT_NO_FATAL_FAILURE(configure());

    const Ran result = wholeRuns("VOCALITH_JOBS=2 VOCALITH_HANG_SECONDS=20");
    EXPECT_NE(result.status, 0);
    EXPECT_NE(result.output.find("FAILED whole run: hang_tests (ended after 20 seconds; while running: Suite.Forever)"),
              std::string::npos)
        << result.output;
    EXPECT_NE(result.output.find("FAILED whole run: crash_tests (while running: Crash.Dies)"), std::string::npos)
        << result.output;
    // The child was killed with its group: gone, or a zombie left to be reaped.
    const std::string child = out("child.pid");
    ASSERT_FALSE(child.empty());
    const fs::path stat = "/proc/" + child.substr(0, child.find('\n')) + "/stat";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string state;
    while (true) {
        const std::string line = TempFolder::read(stat);
        state = line.empty() ? "gone" : line.substr(line.rfind(')') + 2, 1);
        if (state == "gone" || state == "Z" || std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(state == "gone" || state == "Z") << state;
}

// The demo run in the environment of a user who has folders, sources and settings of their own:
// it runs on its own folders, its loopback hub and its own sound server all the same, leaves every
// folder of the user's as it was, and keeps the sidecar's log where its last line says.
TEST(Demo, LeavesTheUsersFoldersAloneAndKeepsTheLogItNames) {
    const fs::path build = VOCALITH_BINARY_DIR;
    TempFolder user("demo-user");
    const char* folders[] = {"data", "cache", "config", "state", "home"};
    for (const char* name : folders) user.write(fs::path(name) / "mine.txt", name);
    // Each would fail the demo (a registry and a mirror that answer nothing, another engine) or
    // leave with it (a token).
    const std::string environment =
        "env XDG_DATA_HOME=" + quoted(user / "data") + " XDG_CACHE_HOME=" + quoted(user / "cache") +
        " XDG_CONFIG_HOME=" + quoted(user / "config") + " XDG_STATE_HOME=" + quoted(user / "state") +
        " HOME=" + quoted(user / "home") +
        " REGISTRY_URL=http://127.0.0.1:9 TANDU_MODEL_MIRROR=http://127.0.0.1:9 HF_TOKEN=the-users-token"
        " TANDU_ASR_ENGINE=sliding-window TANDU_AEC_CAPTURE_DIR=" +
        quoted(user / "data" / "captures");
    const Ran demo = run(environment + " " + quoted(sourceDir / "scripts" / "demo") + " " + quoted(build));
    ASSERT_EQ(demo.status, 0) << demo.output;
    std::map<std::string, int> events;
    const std::regex event(R"re(^\{"event":"([a-z_]+)")re");
    std::istringstream lines(demo.output);
    std::string line, last;
    while (std::getline(lines, line)) {
        if (std::smatch m; std::regex_search(line, m, event)) ++events[m[1]];
        if (!line.empty()) last = line;
    }
    EXPECT_EQ(events["ready"], 1) << demo.output;
    EXPECT_EQ(events["audio_started"], 2) << demo.output;
    EXPECT_EQ(events["stopped"], 1) << demo.output;
    for (const char* name : folders) {
        SCOPED_TRACE(name);
        std::vector<fs::path> held;
        for (const auto& entry : fs::recursive_directory_iterator(user / name)) held.push_back(entry.path());
        EXPECT_EQ(held, std::vector<fs::path>{user / name / "mine.txt"});
        EXPECT_EQ(TempFolder::read(user / name / "mine.txt"), name);
    }
    const std::smatch named = [&] {
        std::smatch m;
        std::regex_search(last, m, std::regex(R"(are in (\S+); )"));
        return m;
    }();
    ASSERT_FALSE(named.empty()) << last;
    const fs::path log = named[1].str();
    EXPECT_EQ(log, build / "demo-sidecar.log");
    EXPECT_TRUE(TempFolder::read(log).ends_with("[sidecar] Exiting\n"));
}

// A build folder as check-no-standins reads it, an executable and one product library, the library
// holding one planted unit at a time: a name that exists for tests (the five hooks that shipped among
// them) or a stand-in fails the check and is named; a seam, a setting, a described fault does not.
TEST(CheckNoStandins, RefusesEachTestHookPlantedInAProductLibrary) {
    const TempFolder folder("check-no-standins");
    copyScript(folder, "check-no-standins");
    const fs::path build = folder / "build";
    fs::create_directories(build / "bin");
    fs::create_directories(build / "Vocalith");
    const std::string compiler = VOCALITH_CXX_COMPILER;
    folder.write("main.cpp", "int main() { return 0; }\n");
    const Ran linked =
        run(compiler + " -o " + quoted(build / "bin" / "AudioTapCLI") + " " + quoted(folder / "main.cpp"));
    ASSERT_EQ(linked.status, 0) << linked.output;

    const struct {
        const char* code;
        const char* symbol;  // what the check names; none when the unit passes
    } cases[] = {
        {"namespace coreml::runtime { struct PredictionLimits {}; void limitPredictionsForTests(PredictionLimits) {} }",
         "limitPredictionsForTests"},
        {"namespace coreml::runtime { void readMemoryFilesUnderForTests(const char*) {} }",
         "readMemoryFilesUnderForTests"},
        {"struct ModelCache { struct SwapFaults { int moveError = 0; }; static SwapFaults& swapFaults(); };\n"
         "ModelCache::SwapFaults& ModelCache::swapFaults() { static SwapFaults faults; return faults; }",
         "ModelCache::swapFaults()"},
        {"namespace KokoroAneV3Assets { struct Pins {}; void overridePins(Pins) {} }", "overridePins"},
        {"namespace KokoroAneV3Assets { struct ListingCaps {}; void overrideListingCaps(ListingCaps) {} }",
         "overrideListingCaps"},
        {"void resetCacheForTesting() {}", "resetCacheForTesting"},
        {"void read_table_for_test() {}", "read_table_for_test"},
        {"bool injectReadFault(int) { return true; }", "injectReadFault"},
        {"struct FaultInjector { void arm(); }; void FaultInjector::arm() {}", "FaultInjector::arm"},
        {"int clockTestHook = 1;", "clockTestHook"},
        {"void loadTestOnly() {}", "loadTestOnly"},
        {"struct StandInModel { void run(); }; void StandInModel::run() {}", "StandInModel::run"},
        {"struct Backend {}; void installBundleBackend(Backend) {}", nullptr},
        {"int computeUnitsOverride = 0; void applyOverrideRules() {} void overrides() {}", nullptr},
        {"int attentionShapeFault(int x) { return x; }", nullptr},
        {"struct DownloadConfig { static DownloadConfig defaults(); }; DownloadConfig DownloadConfig::defaults() { "
         "return {}; }",
         nullptr},
        {"void latestOnly() {} void outstandingWork() {} void testSignal() {}", nullptr},
        // The sanitizers' runtime, linked into a sanitized build, has test hooks of its own.
        {"extern \"C\" void __sanitizer_test_only_unmap() {} extern \"C\" int __asan_test_only_pointer = 0;",
         nullptr},
    };
    // Each unit in a library of its own: one run of the check reads them all and names each it refuses.
    std::string sources;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        folder.write("unit" + std::to_string(i) + ".cpp", std::string(cases[i].code) + "\n");
        sources += " unit" + std::to_string(i) + ".cpp";
    }
    const Ran compiled = run("cd " + quoted(folder.path()) + " && " + compiler + " -std=c++20 -c" + sources);
    ASSERT_EQ(compiled.status, 0) << compiled.output;
    const auto library = [&](std::size_t i) { return "Vocalith/libunit" + std::to_string(i) + ".a"; };
    const auto archive = [&](std::size_t i) {
        return run("ar rcs " + quoted(build / library(i)) + " " + quoted(folder / ("unit" + std::to_string(i) + ".o")))
            .status;
    };
    const std::string command = quoted(folder / "scripts" / "check-no-standins") + " " + quoted(build);

    // The units that pass, alone: the check passes.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        if (!cases[i].symbol) {
            ASSERT_EQ(archive(i), 0);
        }
    }
    const Ran clean = run(command);
    EXPECT_EQ(clean.status, 0) << clean.output;

    // With the planted ones: it fails, naming each planted library and its symbol, and no other.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        if (cases[i].symbol) {
            ASSERT_EQ(archive(i), 0);
        }
    }
    const Ran planted = run(command);
    EXPECT_NE(planted.status, 0) << planted.output;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::size_t at = planted.output.find(library(i) + " holds");
        if (!cases[i].symbol) {
            EXPECT_EQ(at, std::string::npos) << cases[i].code << "\n" << planted.output;
            continue;
        }
        ASSERT_NE(at, std::string::npos) << cases[i].code << "\n" << planted.output;
        // Its symbol is named in its own entry, before the next library's.
        const std::size_t next = planted.output.find(" holds ", at + library(i).size() + 6);
        EXPECT_LT(planted.output.find(cases[i].symbol, at), next) << cases[i].code << "\n" << planted.output;
    }
}

#ifdef VOCALITH_LINKS_PRODUCT_FIRST
// Every test executable of a sanitized build is linked through cmake/link-product-first, so that the
// product's inline functions and templates keep their checked copies in the tests (CMakeLists.txt).
TEST(LinkProductFirst, LinksEveryTestExecutable) {
    const fs::path build = VOCALITH_BINARY_DIR;
    // The link rule of each target: its command line.
    std::map<std::string, std::string> commands;
    {
        const std::string rules = TempFolder::read(build / "CMakeFiles" / "rules.ninja");
        const std::regex rule(R"(\nrule (\S+)\n(?:  [^\n]*\n)*?  command = ([^\n]*))");
        for (std::sregex_iterator at(rules.begin(), rules.end(), rule), end; at != end; ++at)
            commands[(*at)[1]] = (*at)[2];
    }
    const std::string graph = TempFolder::read(build / "build.ninja");
    const std::regex link(R"(\nbuild ([^\s:]*_tests): (CXX_EXECUTABLE_LINKER__\S+))");
    int executables = 0;
    for (std::sregex_iterator at(graph.begin(), graph.end(), link), end; at != end; ++at) {
        ++executables;
        const auto command = commands.find((*at)[2]);
        ASSERT_NE(command, commands.end()) << (*at)[1];
        EXPECT_NE(command->second.find((sourceDir / "cmake" / "link-product-first").string() + " "), std::string::npos)
            << (*at)[1] << " is linked by: " << command->second;
    }
    // This executable among them.
    EXPECT_GT(executables, 1);
    EXPECT_NE(graph.find("/scripts_tests: CXX_EXECUTABLE_LINKER__"), std::string::npos);
}
#endif

}  // namespace
