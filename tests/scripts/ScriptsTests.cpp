#include "tools/harness/TempFolder.hpp"

#include <array>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <string>
#include <sys/wait.h>

namespace {

namespace fs = std::filesystem;
using testsupport::TempFolder;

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
    while (const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), pipe)) result.output.append(buffer.data(), got);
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

TEST(CheckReads, RefusesEachReadPlantedInAProductFileAndPassesTheTree) {
    const TempFolder folder("check-reads");
    copyScript(folder, "check-reads");
    fs::copy(sourceDir / "Vocalith", folder / "Vocalith", fs::copy_options::recursive);
    fs::create_directories(folder / "sidecar");
    fs::copy(sourceDir / "sidecar" / "Sources", folder / "sidecar" / "Sources", fs::copy_options::recursive);
    const std::string command = quoted(folder / "scripts" / "check-reads");

    const Ran tree = run(command);
    EXPECT_EQ(tree.status, 0) << tree.output;
    EXPECT_EQ(tree.output, "");

    const struct {
        const char* code;
        bool refused;
    } cases[] = {
        {"    int fd = open(path.c_str(), O_RDONLY);", true},
        {"    int fd = openat(AT_FDCWD, path.c_str(), O_RDONLY | O_CLOEXEC);", true},
        {"    const ssize_t got = read(fd, buffer, sizeof buffer);", true},
        {"    pread(descriptor_, buffer, 16, 0);", true},
        {"    std::filebuf buffer;", true},
        {"    std::basic_filebuf<char> buffer;", true},
        {"    std::ifstream in(path);", true},
        {"    ::read(fd, buffer, 16);", true},
        {"    platform::MappedFile table(path, std::numeric_limits<std::uintmax_t>::max());", true},
        {"    const FloatTableFile table(path, std::numeric_limits<uintmax_t>::max());", true},
        {"    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);", false},
        {"    const std::size_t got = reader.read(buffer);", false},
        {"    const auto values = read(begin, count);", false},
        {"    platform::MappedFile table(path, HubFileKinds::japaneseWordList.maxBytes);", false},
        {"    // int fd = open(path.c_str(), O_RDONLY);", false},
    };
    const fs::path planted = folder / "Vocalith" / "Shared" / "Planted.cpp";
    for (const auto& c : cases) {
        folder.write(planted.lexically_relative(folder.path()), std::string("void planted() {\n") + c.code + "\n}\n");
        const Ran result = run(command);
        if (c.refused) {
            EXPECT_NE(result.status, 0) << c.code;
            EXPECT_NE(result.output.find("Vocalith/Shared/Planted.cpp:2:"), std::string::npos)
                << c.code << "\n" << result.output;
        } else {
            EXPECT_EQ(result.status, 0) << c.code << "\n" << result.output;
        }
    }
}

// A project of three units in batches of two ({a, b}, {c}) in a repository of its own on "main",
// built in build/: b.cpp uses std::string, which only a.cpp, before it in its batch, includes.
class CheckUnits : public testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = new TempFolder("check-units");
        const TempFolder& folder = *folder_;
        copyScript(folder, "check-units");
        folder.write("CMakeLists.txt", "cmake_minimum_required(VERSION 3.16)\n"
                                       "project(units CXX)\n"
                                       "set(CMAKE_EXPORT_COMPILE_COMMANDS ON)\n"
                                       "add_library(units STATIC src/a.cpp src/b.cpp src/c.cpp)\n"
                                       "set_target_properties(units PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 2)\n");
        folder.write(".gitignore", "/build/\n");
        folder.write("src/a.cpp", "#include <string>\nstd::string a() { return \"a\"; }\n");
        folder.write("src/b.cpp", "#include <string>\nstd::string b() { return \"b\"; }\n");
        folder.write("src/c.cpp", "int c() { return 3; }\n");
        ASSERT_EQ(git("init -q -b main"), 0);
        ASSERT_EQ(commit("Three units"), 0);
        folder.write("src/b.cpp", "std::string b() { return \"b\"; }\n");
        ASSERT_EQ(commit("b.cpp leans on its batch"), 0);
        folder.write("src/c.cpp", "int c() { return 4; }\n");
        ASSERT_EQ(commit("c.cpp changes alone"), 0);
        const Ran build = run("cd " + quoted(folder.path()) + " && cmake -S . -B build -G Ninja >/dev/null && ninja -C build");
        ASSERT_EQ(build.status, 0) << build.output;
    }
    static void TearDownTestSuite() {
        delete folder_;
        folder_ = nullptr;
    }

    static int git(const std::string& arguments) {
        return run("git -C " + quoted(folder_->path()) + " -c user.name=Test -c user.email=test@localhost " +
                   "-c commit.gpgsign=false " + arguments)
            .status;
    }
    static int commit(const std::string& message) { return git("add -A") || git("commit -q -m '" + message + "'"); }

    // check-units on the build with the base and settings given.
    static Ran checkUnits(const std::string& base, const std::string& settings = "") {
        return run("cd " + quoted(folder_->path()) + " && env " + settings + " VOCALITH_JOBS=2 scripts/check-units build " +
                   base);
    }

    static TempFolder* folder_;
};

TempFolder* CheckUnits::folder_ = nullptr;

TEST_F(CheckUnits, ChecksTheUnitsOfTheLatestCommitsWhenTheBaseIsHead) {
    const struct {
        const char* base;
        const char* settings;
        bool fails;
    } cases[] = {
        // main's own checkout: the base is HEAD.
        {"HEAD", "", true},
        {"HEAD", "VOCALITH_UNITS_COMMITS=2", true},
        // b.cpp changed two commits ago, c.cpp in the last one, which comes first under a cap.
        {"HEAD", "VOCALITH_UNITS_COMMITS=1", false},
        {"HEAD", "VOCALITH_UNITS_CAP=1", false},
        // A branch: what changed since the base.
        {"HEAD~1", "", false},
        {"HEAD~2", "", true},
        // Every unit.
        {"", "", true},
    };
    for (const auto& c : cases) {
        const Ran result = checkUnits(c.base, c.settings);
        if (c.fails) {
            EXPECT_NE(result.status, 0) << c.base << " " << c.settings << "\n" << result.output;
            EXPECT_NE(result.output.find("b.cpp"), std::string::npos) << c.base << " " << c.settings << "\n"
                                                                      << result.output;
        } else {
            EXPECT_EQ(result.status, 0) << c.base << " " << c.settings << "\n" << result.output;
        }
    }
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
