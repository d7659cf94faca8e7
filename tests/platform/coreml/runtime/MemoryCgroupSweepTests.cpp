// Predictions inside real memory cgroups, as a container user's process meets them, over the grid of the
// limit (256, 350, 512 MiB), the program's shape (a large intermediate value, a large output, a loop whose
// value doubles, a product along a long k), the memory the cgroup already holds as the predictions start
// (none, half, most of the limit), the moment the limit appears (before the process starts its work,
// written after its first prediction, or the process moved into the cgroup after it) and the CPUs the
// process may use (1, 2, 5: the kernels' threads and their scratch). Every prediction of every cell ends
// in a run with the right values or in a resourceLimit error, never in the kernel's kill; and where the
// limit leaves room for the largest program twice over (512 MiB holding nothing else), every prediction
// runs.
//
// The runtime's worker pool sizes itself by the CPUs of its process when first used, and a forked child
// has none of its parent's pool threads: the cells run in a process of their own, this test binary started
// again, which never predicts itself; it forks one child per cell, which takes its CPUs before its first
// prediction. A CI run takes the cells that cover every pair of values of any two dimensions and a few
// seeded ones besides (VOCALITH_CGROUP_SWEEP_SEED repeats a run's); VOCALITH_CGROUP_SWEEP=full takes the
// whole grid (324 cells), and a list of cells as the table names them (VOCALITH_CGROUP_SWEEP=01000,21022)
// those. The table of the cells is printed whichever they are.
#include "platform/coreml/MLModel.hpp"
#include "tests/platform/coreml/runtime/CgroupRows.hpp"
#include "tests/platform/coreml/runtime/ProgramTestSupport.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/MemoryCgroup.hpp"
#include "tools/harness/TempFolder.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sched.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <vector>

namespace coreml::testing {
namespace {

constexpr int64_t kSweepMiB = int64_t{1} << 20;

constexpr std::array<int64_t, 3> kSweepLimits = {256 * kSweepMiB, 350 * kSweepMiB, 512 * kSweepMiB};
constexpr std::array<const char*, 4> kSweepShapes = {"intermediate", "output", "loop", "long-k"};
// What the cgroup holds as the predictions start, as a share of its limit.
constexpr std::array<double, 3> kSweepHeld = {0.0, 0.5, 0.8};
constexpr std::array<const char*, 3> kSweepHeldNames = {"none", "half", "most"};
constexpr std::array<const char*, 3> kSweepMoments = {"before start", "after start", "moved in"};
constexpr std::array<int, 3> kSweepCpus = {1, 2, 5};

// A large intermediate value: a = fill([40 M]) (160 MiB), m = max(a + x): [1 + x].
constexpr int64_t kIntermediateFloats = int64_t{40} << 20;
// A large output: y = 2·x over [30 M] floats (120 MiB, and as much again for the caller's copy).
constexpr int64_t kOutputFloats = int64_t{30} << 20;
// A loop doubling [1 M] floats five times: 64 and 128 MiB held together at its last iteration, then
// its result (128 MiB) and its copy.
constexpr int64_t kLoopFloats = int64_t{1} << 20;
constexpr int kLoopDoublings = 5;
// A product along k = 2^19: [48, k] (96 MiB) · [k, 4], its packed rows a bounded block of k per thread.
constexpr int64_t kLongSteps = int64_t{1} << 19;

// One cell of the grid: an index into each dimension.
struct SweepCell {
    int limit, shape, held, moment, cpus;
    auto operator<=>(const SweepCell&) const = default;
};

std::string cellKey(const SweepCell& c) {
    return std::to_string(c.limit) + std::to_string(c.shape) + std::to_string(c.held) + std::to_string(c.moment) +
           std::to_string(c.cpus);
}

std::vector<SweepCell> wholeGrid() {
    std::vector<SweepCell> cells;
    for (int l = 0; l < 3; ++l)
        for (int s = 0; s < 4; ++s)
            for (int h = 0; h < 3; ++h)
                for (int m = 0; m < 3; ++m)
                    for (int c = 0; c < 3; ++c) cells.push_back({l, s, h, m, c});
    return cells;
}

// Every pair of values of any two dimensions, by cells picked greedily from the grid (each the first of
// those covering the most pairs not covered yet), then `extra` cells of the grid drawn with `seed`.
std::vector<SweepCell> coveringCells(uint64_t seed, int extra) {
    const std::vector<SweepCell> grid = wholeGrid();
    const auto pairsOf = [](const SweepCell& c) {
        const int v[5] = {c.limit, c.shape, c.held, c.moment, c.cpus};
        std::vector<int> pairs;
        for (int a = 0; a < 5; ++a)
            for (int b = a + 1; b < 5; ++b) pairs.push_back(((a * 5 + b) * 4 + v[a]) * 4 + v[b]);
        return pairs;
    };
    std::set<int> uncovered;
    for (const SweepCell& c : grid)
        for (int p : pairsOf(c)) uncovered.insert(p);
    std::vector<SweepCell> chosen;
    while (!uncovered.empty()) {
        const SweepCell* best = nullptr;
        size_t bestCount = 0;
        for (const SweepCell& c : grid) {
            size_t count = 0;
            for (int p : pairsOf(c)) count += uncovered.count(p);
            if (count > bestCount) {
                best = &c;
                bestCount = count;
            }
        }
        for (int p : pairsOf(*best)) uncovered.erase(p);
        chosen.push_back(*best);
    }
    std::mt19937_64 random(seed);
    for (int i = 0; i < extra; ++i) {
        const SweepCell& c = grid[std::uniform_int_distribution<size_t>(0, grid.size() - 1)(random)];
        if (std::find(chosen.begin(), chosen.end(), c) == chosen.end()) chosen.push_back(c);
    }
    return chosen;
}

std::string cellsText(const std::vector<SweepCell>& cells) {
    std::string text;
    for (const SweepCell& c : cells) text += (text.empty() ? "" : ",") + cellKey(c);
    return text;
}

std::vector<SweepCell> cellsOf(const std::string& text) {
    std::vector<SweepCell> cells;
    std::stringstream in(text);
    for (std::string key; std::getline(in, key, ',');)
        if (key.size() == 5) cells.push_back({key[0] - '0', key[1] - '0', key[2] - '0', key[3] - '0', key[4] - '0'});
    return cells;
}

// The four programs, written into `folder`.
void writeSweepPrograms(const std::filesystem::path& folder) {
    const auto fill = fillStatement;
    const auto one = tensorType("fp32", {1});
    {
        ProgramBundleWriter writer;
        auto& f = writer.function("main", "ios17");
        f.parameters = {{"x", one}};
        f.statements = {
            fill("a", {kIntermediateFloats}, 1),
            opStatement("b", tensorType("fp32", {kIntermediateFloats}), "add", {{"x", arg("a")}, {"y", arg("x")}}),
            opStatement("y", one, "reduce_max",
                        {{"axes", literalArg(tensorLiteral("int32", {1}, {-1}))},
                         {"keep_dims", literalArg(scalarLiteral("bool", 1))},
                         {"x", arg("b")}})};
        f.outputs = {"y"};
        writer.write(folder / "intermediate.mlmodelc", MilSpelling::v1_3);
    }
    {
        ProgramBundleWriter writer;
        auto& f = writer.function("main", "ios17");
        f.parameters = {{"x", one}};
        f.statements = {fill("a", {kOutputFloats}, 2), opStatement("y", tensorType("fp32", {kOutputFloats}), "mul",
                                                                   {{"x", arg("a")}, {"y", arg("x")}})};
        f.outputs = {"y"};
        writer.write(folder / "output.mlmodelc", MilSpelling::v1_3);
    }
    {
        ProgramBundleWriter writer;
        auto& f = writer.function("main", "ios17");
        f.parameters = {{"x", one}};
        const auto open = tensorType("fp32", {-1});
        const auto counter = tensorType("int32", {});
        const std::vector<std::pair<std::string, MilType>> variables = {{"i", counter}, {"v", open}};
        f.statements = {
            constantStatement("i0", scalarLiteral("int32", 0)),
            fill("start", {kLoopFloats}, 3),
            opStatement("v0", tensorType("fp32", {kLoopFloats}), "mul", {{"x", arg("start")}, {"y", arg("x")}}),
            blockStatement(
                {{"count", counter}, {"y", open}}, "while_loop", {{"loop_vars", tupleArg({"i0", "v0"})}},
                {MilBlock{variables,
                          {opStatement("more", tensorType("bool", {}), "less",
                                       {{"x", arg("i")}, {"y", literalArg(scalarLiteral("int32", kLoopDoublings))}})},
                          {"more"}},
                 MilBlock{variables,
                          {opStatement("next", counter, "add",
                                       {{"x", arg("i")}, {"y", literalArg(scalarLiteral("int32", 1))}}),
                           opStatement("doubled", open, "concat",
                                       {{"axis", literalArg(scalarLiteral("int32", 0))},
                                        {"interleave", literalArg(scalarLiteral("bool", 0))},
                                        {"values", tupleArg({"v", "v"})}})},
                          {"next", "doubled"}}}),
        };
        f.statements.back().name = "double";
        f.outputs = {"y"};
        writer.write(folder / "loop.mlmodelc", MilSpelling::v1_3);
    }
    {
        ProgramBundleWriter writer;
        auto& f = writer.function("main", "ios17");
        f.parameters = {{"x", one}};
        f.statements = {
            fill("a", {48, kLongSteps}, 1), fill("half", {kLongSteps, 4}, 0.5),
            opStatement("b", tensorType("fp32", {kLongSteps, 4}), "mul", {{"x", arg("half")}, {"y", arg("x")}}),
            opStatement("y", tensorType("fp32", {48, 4}), "matmul", {{"x", arg("a")}, {"y", arg("b")}})};
        f.outputs = {"y"};
        writer.write(folder / "long-k.mlmodelc", MilSpelling::v1_3);
    }
}

// Whether the output of `shape`'s program for x is what it must be (its first and last values).
bool sweepValuesRight(int shape, const MLMultiArray& y, double x) {
    const auto count = static_cast<int64_t>(y.count());
    const auto at = [&](int64_t i) { return y.valueAt(i); };
    switch (shape) {
        case 0: return count == 1 && at(0) == 1 + x;
        case 1: return count == kOutputFloats && at(0) == 2 * x && at(count - 1) == 2 * x;
        case 2: return count == kLoopFloats << kLoopDoublings && at(0) == 3 * x && at(count - 1) == 3 * x;
        default: return count == 48 * 4 && at(0) == kLongSteps / 2.0 * x && at(count - 1) == kLongSteps / 2.0 * x;
    }
}

// Binds this process to the first `cpus` CPUs of its mask (all it has when fewer); the CPUs it then has.
int bindToCpus(int cpus) {
    cpu_set_t allowed, first;
    CPU_ZERO(&allowed);
    CPU_ZERO(&first);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 0;
    int taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < cpus; ++cpu)
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &first);
            ++taken;
        }
    return sched_setaffinity(0, sizeof first, &first) == 0 ? taken : 0;
}

// A cell's child: its predictions as letters into `report` (R a run, L a resourceLimit error), and 0 when
// each was one of the two; else what went wrong.
int runSweepCell(const SweepCell& cell, testsupport::MemoryCgroup& cgroup, const std::filesystem::path& bundles,
                 const std::filesystem::path& report) {
    const int cpus = bindToCpus(kSweepCpus[static_cast<size_t>(cell.cpus)]);
    if (cpus == 0) return 30;
    std::string letters = std::to_string(cpus) + " ";
    // Loaded at the first prediction: inside the cgroup when its limit is there before the process starts.
    std::shared_ptr<MLModel> model;
    int call = 0;
    const auto predict = [&]() -> int {
        const double x = ++call;
        const auto error = testsupport::caught<MLModelError>([&] {
            if (!model)
                model =
                    MLModel::load(bundles / (std::string(kSweepShapes[static_cast<size_t>(cell.shape)]) + ".mlmodelc"));
            const auto result = model->prediction(inputs({{"x", arrayValue(floats({1}, {x}))}}));
            if (!sweepValuesRight(cell.shape, *result->featureValue("y")->multiArrayValue(), x))
                throw MLModelError(MLModelError::Kind::generic, "wrong values");
        });
        if (!error) {
            letters += "R";
            return 0;
        }
        letters += "L";
        if (error->kind() == MLModelError::Kind::resourceLimit) return 0;
        std::fprintf(stderr, "call %d: %s\n", call, error->what());
        printChildMemory();
        return 10 + call;
    };
    const int64_t limit = kSweepLimits[static_cast<size_t>(cell.limit)];
    int calls = 3;
    switch (cell.moment) {
        case 0:
            if (!enterCgroupAndSeeIt(cgroup)) return 31;
            break;
        case 1:
            // In the cgroup, not limited yet: the limit is written after the first prediction.
            if (!cgroup.enter()) return 32;
            if (const int failed = predict()) return failed;
            if (!cgroup.setLimit(limit) || !enterCgroupAndSeeIt(cgroup)) return 33;
            calls = 2;
            break;
        default:
            if (const int failed = predict()) return failed;
            if (!enterCgroupAndSeeIt(cgroup)) return 34;
            calls = 2;
            break;
    }
    // What the cgroup holds, brought to the cell's share of its limit: pages of this process's own.
    const int64_t held = static_cast<int64_t>(kSweepHeld[static_cast<size_t>(cell.held)] * static_cast<double>(limit)) -
                         cgroup.usageBytes();
    if (held > 0) {
        void* pages =
            ::mmap(nullptr, static_cast<size_t>(held), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (pages == MAP_FAILED) return 35;
        std::memset(pages, 1, static_cast<size_t>(held));
    }
    for (int i = 0; i < calls; ++i)
        if (const int failed = predict()) return failed;
    std::ofstream(report) << letters;
    return 0;
}

// This binary started again, running the cells named in its environment, one child each, and writing a
// line per cell: the cell, how its child ended, its predictions and the cgroup's peak.
void runSweepCells(const std::string& cells) {
    const std::filesystem::path bundles = std::getenv("VOCALITH_CGROUP_SWEEP_BUNDLES");
    std::ofstream results(std::getenv("VOCALITH_CGROUP_SWEEP_RESULTS"));
    for (const SweepCell& cell : cellsOf(cells)) {
        std::string why;
        // A limit written after start begins as none the cell could reach.
        auto cgroup = testsupport::MemoryCgroup::make(
            cell.moment == 1 ? int64_t{16} << 30 : kSweepLimits[static_cast<size_t>(cell.limit)], why);
        if (!cgroup) {
            results << cellKey(cell) << " none " << why << "\n";
            continue;
        }
        const std::filesystem::path report = bundles / ("cell-" + cellKey(cell) + ".txt");
        const auto start = std::chrono::steady_clock::now();
        const testsupport::ChildOutcome outcome = testsupport::runInChild(
            [&] { return runSweepCell(cell, *cgroup, bundles, report); }, {.timeout = std::chrono::seconds(300)});
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        std::ifstream reported(report);
        std::string letters;
        std::getline(reported, letters);
        results << cellKey(cell) << " " << (outcome.passed() ? "ok" : "FAILED") << " "
                << cgroup->peakBytes() / kSweepMiB << " " << (letters.empty() ? "- -" : letters) << " | "
                << static_cast<int>(took.count() * 10) / 10.0 << " s, " << outcome.describe() << "\n";
        results.flush();
    }
}

class MemoryCgroupSweepTest : public CoreMLModelTest {};

TEST_F(MemoryCgroupSweepTest, EveryCellEndsInARunOrAResourceLimitNeverAKill) {
    if (const char* cells = std::getenv("VOCALITH_CGROUP_SWEEP_CELLS")) {
        runSweepCells(cells);
        return;
    }
    std::string why;
    if (!testsupport::MemoryCgroup::make(kSweepLimits[0], why))
        GTEST_SKIP() << "no memory cgroup can be made here: " << why;
    writeSweepPrograms(root_);
    const char* whole = std::getenv("VOCALITH_CGROUP_SWEEP");
    const char* seedText = std::getenv("VOCALITH_CGROUP_SWEEP_SEED");
    const uint64_t seed = seedText ? std::strtoull(seedText, nullptr, 10)
                                   : static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    const std::vector<SweepCell> cells = !whole                         ? coveringCells(seed, 3)
                                         : std::string(whole) == "full" ? wholeGrid()
                                                                        : cellsOf(whole);
    std::printf("cgroup sweep: %zu cells, seed %llu (VOCALITH_CGROUP_SWEEP_SEED repeats them)\n", cells.size(),
                static_cast<unsigned long long>(seed));
    const std::filesystem::path results = root_ / "results.txt";
    // A sanitized build keeps freed heap blocks resident in its quarantine (256 MiB of them), which no
    // account of the runtime's sees: the cells' is kept small, as a build without it holds none.
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    const int runner = testsupport::runThisTestAgain(
        "MemoryCgroupSweepTest.EveryCellEndsInARunOrAResourceLimitNeverAKill",
        {"VOCALITH_CGROUP_SWEEP_CELLS=" + cellsText(cells), "VOCALITH_CGROUP_SWEEP_BUNDLES=" + root_.string(),
         "VOCALITH_CGROUP_SWEEP_RESULTS=" + results.string(),
         std::string("ASAN_OPTIONS=") + (sanitizer ? std::string(sanitizer) + ":" : "") + "quarantine_size_mb=16"});
    EXPECT_EQ(runner, 0) << "the runner's status";

    std::ifstream in(results);
    std::map<std::string, std::string> lines;
    for (std::string line; std::getline(in, line);) lines[line.substr(0, 5)] = line.substr(6);
    std::printf("%-6s %-12s %-5s %-13s %-5s | %s\n", "limit", "program", "held", "limit appears", "CPUs",
                "ended, cgroup's peak MiB, CPUs taken, predictions (R run, L resourceLimit) | the child's time, end");
    for (const SweepCell& c : cells) {
        const std::string& line = lines[cellKey(c)];
        std::printf("%-6lld %-12s %-5s %-13s %-5d | %s\n",
                    static_cast<long long>(kSweepLimits[static_cast<size_t>(c.limit)] / kSweepMiB),
                    kSweepShapes[static_cast<size_t>(c.shape)], kSweepHeldNames[static_cast<size_t>(c.held)],
                    kSweepMoments[static_cast<size_t>(c.moment)], kSweepCpus[static_cast<size_t>(c.cpus)],
                    line.empty() ? "not run" : line.c_str());
        SCOPED_TRACE(cellKey(c) + ", seed " + std::to_string(seed));
        std::istringstream fields(line);
        std::string ended, peak, taken, letters;
        fields >> ended >> peak >> taken >> letters;
        EXPECT_EQ(ended, "ok") << line;
        // In 512 MiB holding nothing else, where the largest program holds 256 MiB at once (the loop's
        // result and its copy for the caller): every prediction runs.
        if (c.limit == 2 && c.held == 0 && ended == "ok") {
            EXPECT_EQ(letters.find('L'), std::string::npos) << "a prediction was refused: " << line;
        }
    }
}

}  // namespace
}  // namespace coreml::testing
