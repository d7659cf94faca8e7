// Predictions inside real memory cgroups, as a container user's process meets them, over the grid of the
// limit (96, 128, 192 MiB), the program's shape (a large intermediate value, a large output, a loop whose
// value doubles, a product along a long k, an attention whose scores each thread of the pool grows in its
// scratch), the memory the cgroup already holds as the predictions start (none, half, most of the limit,
// or near what the program needs: a room drawn around it), the moment the limit appears (before the
// process starts its work, written after its first prediction, the process moved into the cgroup after
// it, or there before it starts, above the cell's limit by the largest op of each program, and lowered
// while the last prediction runs, at a moment drawn over the run, to a limit drawn between the old one
// and what the process holds: the cgroup's pages, a quarter of the room, which the runtime may charge
// before it reads the room again, and the largest op of each program, which a prediction may have been
// given and not yet written), the CPUs the process may use (1,
// 2, 5: the kernels' threads and their scratch) and the models predicting at once (one, two of the same
// program, or two of different programs, the second starting after a drawn delay). The process takes the
// memory it holds right after its last reading of the room, at full speed or paced over 300 ms, and
// predicts after a delay drawn over 0-300 ms. Every prediction of every cell ends in a run with the right
// values or in a resourceLimit error, never in the kernel's kill; where the limit leaves room for the
// largest program twice over (192 MiB holding nothing else) every prediction of one model runs; and each
// cell runs twice, alone and beside a process spinning on its CPUs, one of the two filling at full speed
// and the other paced (drawn per cell): where one model predicts alone against a room fixed before it
// starts, both give the same predictions their run or their refusal.
//
// The runtime's worker pool sizes itself by the CPUs of its process when first used, and a forked child
// has none of its parent's pool threads: the cells run in a process of their own, this test binary started
// again, which never predicts itself; it forks one child per cell, which takes its CPUs before its first
// prediction. A CI run takes the cells that cover every pair of values of any two dimensions, one
// seeded cell besides and the attention near its need on five CPUs at 128 and 192 MiB (the rows of
// scores its threads grow at once pass the room, each alone fits it), and draws each cell's delays,
// rooms and moments from the seed (VOCALITH_CGROUP_SWEEP_SEED repeats a run's);
// VOCALITH_CGROUP_SWEEP=full takes the whole grid (2,160 cells), and a list of cells as the table names
// them (VOCALITH_CGROUP_SWEEP=010000,210221) those.
// The table of the cells is printed whichever they are.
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
#include <csignal>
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
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace coreml::testing {
namespace {

constexpr int64_t kSweepMiB = int64_t{1} << 20;

constexpr std::array<int64_t, 3> kSweepLimits = {96 * kSweepMiB, 128 * kSweepMiB, 192 * kSweepMiB};
constexpr std::array<const char*, 5> kSweepShapes = {"intermediate", "output", "loop", "long-k", "scratch"};
// What the cgroup holds as the predictions start, as a share of its limit; near: what leaves the
// program's own need (kSweepNeeds) times a factor drawn from kNearFactors.
constexpr std::array<double, 3> kSweepHeld = {0.0, 0.5, 0.8};
constexpr std::array<const char*, 4> kSweepHeldNames = {"none", "half", "most", "near"};
constexpr std::array<const char*, 4> kSweepMoments = {"before start", "after start", "moved in", "lowered"};
constexpr std::array<int, 3> kSweepCpus = {1, 2, 5};
constexpr std::array<const char*, 3> kSweepModels = {"one", "two same", "two others"};

// The programs' values are several times the limits' reserves, and small enough that a cell (whose
// time is mostly the kernel faulting its pages in) stays cheap.
// A large intermediate value: a = fill([12 M]) (48 MiB), m = max(a + x): [1 + x].
constexpr int64_t kIntermediateFloats = int64_t{12} << 20;
// A large output: y = 2·x over [9 M] floats (36 MiB, and as much again for the caller's copy).
constexpr int64_t kOutputFloats = int64_t{9} << 20;
// A loop doubling [384 K] floats five times: 24 and 48 MiB held together at its last iteration, then
// its result (48 MiB) and its copy.
constexpr int64_t kLoopFloats = int64_t{3} << 17;
constexpr int kLoopDoublings = 5;
// A product along k = 3·2^16: [48, k] (36 MiB) · [k, 4], its packed rows a bounded block of k per thread.
constexpr int64_t kLongSteps = int64_t{3} << 16;
// Attention of kScratchQueries queries over 2^22 keys of width 1 (keys and values 16 MiB each): each
// query's scores take a row of 16 MiB, grown in the scratch of the thread its range runs on, so that
// five threads hold 80 MiB of scratch at once beside 32 MiB of values. Every score is equal: each
// output is the mean of the values, x.
constexpr int64_t kScratchKeys = int64_t{1} << 22;
constexpr int64_t kScratchQueries = 5;
// What each program holds at its peak on one thread, its outputs' copies counted: where "near" puts the
// room the cell leaves it. The attention holds its keys and values and a row of scores on each thread
// that runs a query at once: its need grows by a row for each CPU beyond the first, so that near its
// need the rows the threads grow together pass the room while each alone fits it.
constexpr std::array<int64_t, 5> kSweepNeeds = {48 * kSweepMiB, 72 * kSweepMiB, 96 * kSweepMiB, 42 * kSweepMiB,
                                                48 * kSweepMiB};
constexpr int64_t kScratchRowBytes = kScratchKeys * 4;
constexpr double kNearFactors[2] = {0.85, 1.35};

int64_t sweepNeed(int shape, int cpus) {
    return kSweepNeeds[static_cast<size_t>(shape)] + (shape == 4 ? (cpus - 1) * kScratchRowBytes : 0);
}

// The most each program makes in one op (its outputs, or the rows of scores its threads grow at once):
// taken by a prediction at a reading that had room for it, and written after, so that a limit lowered
// in between must leave room for it above what the cgroup holds.
constexpr std::array<int64_t, 5> kSweepLargestOps = {48 * kSweepMiB, 36 * kSweepMiB, 48 * kSweepMiB, 36 * kSweepMiB,
                                                     16 * kSweepMiB};

int64_t sweepLargestOp(int shape, int cpus) {
    return shape == 4 ? std::max<int64_t>(kSweepLargestOps[4], cpus * kScratchRowBytes)
                      : kSweepLargestOps[static_cast<size_t>(shape)];
}

// One cell of the grid: an index into each dimension.
struct SweepCell {
    int limit, shape, held, moment, cpus, models;
    auto operator<=>(const SweepCell&) const = default;
};
constexpr int kSweepDimensions = 6;
constexpr std::array<int, kSweepDimensions> kSweepSizes = {3, 5, 4, 4, 3, 3};

std::array<int, kSweepDimensions> valuesOf(const SweepCell& c) {
    return {c.limit, c.shape, c.held, c.moment, c.cpus, c.models};
}

std::string cellKey(const SweepCell& c) {
    std::string key;
    for (const int v : valuesOf(c)) key += static_cast<char>('0' + v);
    return key;
}

std::vector<SweepCell> wholeGrid() {
    std::vector<SweepCell> cells;
    for (int l = 0; l < kSweepSizes[0]; ++l)
        for (int s = 0; s < kSweepSizes[1]; ++s)
            for (int h = 0; h < kSweepSizes[2]; ++h)
                for (int m = 0; m < kSweepSizes[3]; ++m)
                    for (int c = 0; c < kSweepSizes[4]; ++c)
                        for (int n = 0; n < kSweepSizes[5]; ++n) cells.push_back({l, s, h, m, c, n});
    return cells;
}

// Every pair of values of any two dimensions, by cells picked greedily from the grid (each the first of
// those covering the most pairs not covered yet), then `extra` cells of the grid drawn with `seed`.
std::vector<SweepCell> coveringCells(uint64_t seed, int extra) {
    const std::vector<SweepCell> grid = wholeGrid();
    const auto pairsOf = [](const SweepCell& c) {
        const auto v = valuesOf(c);
        std::vector<int> pairs;
        for (int a = 0; a < kSweepDimensions; ++a)
            for (int b = a + 1; b < kSweepDimensions; ++b)
                pairs.push_back(((a * kSweepDimensions + b) * 8 + v[static_cast<size_t>(a)]) * 8 +
                                v[static_cast<size_t>(b)]);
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

// The cells of a CI run: every pair covered, one seeded cell, and the attention whose threads grow their
// rows of scores together near its need, on five CPUs and one model, at 128 and 192 MiB.
std::vector<SweepCell> ciCells(uint64_t seed) {
    std::vector<SweepCell> cells = coveringCells(seed, 1);
    for (const SweepCell scratch : {SweepCell{1, 4, 3, 0, 2, 0}, SweepCell{2, 4, 3, 0, 2, 0}})
        if (std::find(cells.begin(), cells.end(), scratch) == cells.end()) cells.push_back(scratch);
    return cells;
}

std::vector<SweepCell> cellsOf(const std::string& text) {
    std::vector<SweepCell> cells;
    std::stringstream in(text);
    for (std::string key; std::getline(in, key, ',');) {
        if (key.size() != kSweepDimensions) continue;
        std::array<int, kSweepDimensions> v{};
        bool inGrid = true;
        for (size_t d = 0; d < v.size(); ++d) {
            v[d] = key[d] - '0';
            inGrid = inGrid && v[d] >= 0 && v[d] < kSweepSizes[d];
        }
        if (inGrid) cells.push_back({v[0], v[1], v[2], v[3], v[4], v[5]});
    }
    return cells;
}

// One run of a cell: beside a spinning process or alone, its held memory filled at full speed or paced,
// and what the cell draws from the run's seed (the same for both runs of a cell).
struct SweepRun {
    SweepCell cell;
    bool hog = false;
    bool paced = false;
    // Before the predictions, after the memory is held; before the second model's prediction.
    std::chrono::milliseconds delay{0}, secondDelay{0};
    double near = 1;     // the room near the program's need, as a factor of it
    int other = 0;       // the second model's program, for two others
    double lowerAt = 0;  // when the limit is lowered, as a share of the run before the last one
    double lowerTo = 0;  // where it goes between what the process holds and the old limit
};

std::string runKey(const SweepRun& r) { return cellKey(r.cell) + "/" + (r.hog ? "h" : "a") + (r.paced ? "p" : "f"); }

// A delay over 0-300 ms, 0 itself a quarter of the time.
std::chrono::milliseconds drawnDelay(std::mt19937_64& random) {
    if (std::uniform_int_distribution<int>(0, 3)(random) == 0) return std::chrono::milliseconds(0);
    return std::chrono::milliseconds(std::uniform_int_distribution<int>(1, 300)(random));
}

// The two runs of each cell, their draws made from `seed` and the cell.
std::vector<SweepRun> runsOf(const std::vector<SweepCell>& cells, uint64_t seed) {
    std::vector<SweepRun> runs;
    for (const SweepCell& c : cells) {
        std::seed_seq mixed{seed, static_cast<uint64_t>(std::stoull(cellKey(c)))};
        std::mt19937_64 random(mixed);
        SweepRun run{c};
        run.delay = drawnDelay(random);
        run.secondDelay = drawnDelay(random);
        run.near = std::uniform_real_distribution<double>(kNearFactors[0], kNearFactors[1])(random);
        run.other = (c.shape + 1 + std::uniform_int_distribution<int>(0, 3)(random)) % 5;
        run.lowerAt = std::uniform_real_distribution<double>(0, 1)(random);
        run.lowerTo = std::uniform_real_distribution<double>(0, 1)(random);
        const bool pacedAlone = std::uniform_int_distribution<int>(0, 1)(random) == 1;
        run.paced = pacedAlone;
        runs.push_back(run);
        run.hog = true;
        run.paced = !pacedAlone;
        runs.push_back(run);
    }
    return runs;
}

std::string runText(const SweepRun& r) {
    std::string text = runKey(r);
    for (const auto& value :
         {std::to_string(r.delay.count()), std::to_string(r.secondDelay.count()), std::to_string(r.near),
          std::to_string(r.other), std::to_string(r.lowerAt), std::to_string(r.lowerTo)})
        text.append(":").append(value);
    return text;
}

std::vector<SweepRun> runsOfText(const std::string& text) {
    std::vector<SweepRun> runs;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');) {
        std::vector<std::string> fields;
        std::stringstream parts(item);
        for (std::string field; std::getline(parts, field, ':');) fields.push_back(field);
        const auto cells = cellsOf(fields[0].substr(0, kSweepDimensions));
        if (fields.size() != 7 || cells.size() != 1) continue;
        SweepRun run{cells[0]};
        run.hog = fields[0][kSweepDimensions + 1] == 'h';
        run.paced = fields[0][kSweepDimensions + 2] == 'p';
        run.delay = std::chrono::milliseconds(std::stoll(fields[1]));
        run.secondDelay = std::chrono::milliseconds(std::stoll(fields[2]));
        run.near = std::stod(fields[3]);
        run.other = std::stoi(fields[4]);
        run.lowerAt = std::stod(fields[5]);
        run.lowerTo = std::stod(fields[6]);
        runs.push_back(run);
    }
    return runs;
}

// The five programs, written into `folder`.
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
    {
        ProgramBundleWriter writer;
        auto& f = writer.function("main", "ios18");
        f.parameters = {{"x", one}};
        const auto keys = tensorType("fp32", {1, kScratchKeys, 1});
        f.statements = {fill("q", {1, kScratchQueries, 1}, 1), fill("k", {1, kScratchKeys, 1}, 1),
                        fill("ones", {1, kScratchKeys, 1}, 1),
                        opStatement("v", keys, "mul", {{"x", arg("ones")}, {"y", arg("x")}}),
                        opStatement("y", tensorType("fp32", {1, kScratchQueries, 1}), "scaled_dot_product_attention",
                                    {{"key", arg("k")}, {"query", arg("q")}, {"value", arg("v")}})};
        f.outputs = {"y"};
        writer.write(folder / "scratch.mlmodelc", MilSpelling::v1_3);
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
        case 3: return count == 48 * 4 && at(0) == kLongSteps / 2.0 * x && at(count - 1) == kLongSteps / 2.0 * x;
        default: return count == kScratchQueries && at(0) == x && at(count - 1) == x;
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

// What the cgroup's room leaves the predictions now, by the rule the runtime documents: its limit, less
// what it holds and a sixteenth of the limit (at most 64 MiB) kept back.
int64_t roomLeft(const testsupport::MemoryCgroup& cgroup) {
    const int64_t limit = cgroup.limitBytes();
    return limit - cgroup.usageBytes() - std::min(limit / 16, 64 * kSweepMiB);
}

// Holds `bytes` of this process's own pages: made resident at once, or a thirtieth every 10 ms. How
// long it took. The kernel makes them resident in one call where it can (faulting them in one at a
// time costs seconds on a virtual machine).
std::chrono::milliseconds holdMemory(int64_t bytes, bool paced) {
    const auto start = std::chrono::steady_clock::now();
    if (bytes <= 0) return std::chrono::milliseconds(0);
    void* pages =
        ::mmap(nullptr, static_cast<size_t>(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) return std::chrono::milliseconds(-1);
    constexpr int kSlices = 30;
    const int64_t page = ::sysconf(_SC_PAGESIZE);
    const int64_t slice = paced ? ((bytes + kSlices - 1) / kSlices + page - 1) / page * page : bytes;
    for (int64_t at = 0, i = 1; at < bytes; at += slice, ++i) {
        char* from = static_cast<char*>(pages) + at;
        const auto length = static_cast<size_t>(std::min(slice, bytes - at));
#ifdef MADV_POPULATE_WRITE
        if (::madvise(from, length, MADV_POPULATE_WRITE) != 0) std::memset(from, 1, length);
#else
        std::memset(from, 1, length);
#endif
        if (paced) std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * i));
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

// A run's child: its predictions as letters into `report` (R a run, L a resourceLimit error; with two
// models two letters a round, rounds apart by '.'), how long the fill took and where the limit was
// lowered, and 0 when each prediction was one of the two; else what went wrong.
int runSweepCell(const SweepRun& run, testsupport::MemoryCgroup& cgroup, const std::filesystem::path& bundles,
                 const std::filesystem::path& reportPath) {
    const SweepCell& cell = run.cell;
    const int cpus = bindToCpus(kSweepCpus[static_cast<size_t>(cell.cpus)]);
    if (cpus == 0) return 30;
    const int64_t limit = kSweepLimits[static_cast<size_t>(cell.limit)];
    const bool two = cell.models > 0;
    const int shapes[2] = {cell.shape, cell.models == 2 ? run.other : cell.shape};
    // Loaded at their first prediction: inside the cgroup when its limit is there before the process starts.
    std::shared_ptr<MLModel> models[2];
    std::string letters;
    int call = 0;
    // Its letter into `letter`, and 0 or what went wrong.
    const auto predict = [&](int which, double x, char& letter) -> int {
        const auto error = testsupport::caught<MLModelError>([&] {
            if (!models[which])
                models[which] = MLModel::load(
                    bundles / (std::string(kSweepShapes[static_cast<size_t>(shapes[which])]) + ".mlmodelc"));
            const auto result = models[which]->prediction(inputs({{"x", arrayValue(floats({1}, {x}))}}));
            if (!sweepValuesRight(shapes[which], *result->featureValue("y")->multiArrayValue(), x))
                throw MLModelError(MLModelError::Kind::generic, "wrong values");
        });
        letter = error ? 'L' : 'R';
        if (!error || error->kind() == MLModelError::Kind::resourceLimit) return 0;
        std::fprintf(stderr, "model %d, call %d: %s\n", which + 1, static_cast<int>(x), error->what());
        printChildMemory();
        return 10 + static_cast<int>(x);
    };
    // What the predictions' ops may have been given at their last reading and not yet written.
    const int64_t inFlight = sweepLargestOp(shapes[0], cpus) + (two ? sweepLargestOp(shapes[1], cpus) : 0);
    std::string lowered = "-";
    const auto report = [&](const std::string& fill) {
        std::ofstream(reportPath) << cpus << " " << (letters.empty() ? "-" : letters) << " fill=" << fill
                                  << " lowered=" << lowered;
    };
    std::chrono::milliseconds lastRound{0};
    // One round: the first model predicts; the second, if any, starts its prediction after its delay;
    // `lowering`: the limit is lowered at the drawn moment of the round.
    const auto round = [&](bool lowering) -> int {
        const double x = ++call;
        const int64_t before = cgroup.usageBytes();
        const auto start = std::chrono::steady_clock::now();
        char letter[2] = {'-', '-'};
        int secondFailed = 0;
        std::thread second, lowerer;
        if (two)
            second = std::thread([&] {
                std::this_thread::sleep_for(run.secondDelay);
                secondFailed = predict(1, x, letter[1]);
            });
        if (lowering)
            lowerer = std::thread([&] {
                std::this_thread::sleep_for(
                    std::chrono::duration_cast<std::chrono::microseconds>(lastRound * run.lowerAt));
                // Between the old limit and what the process holds: the cgroup's pages, what the runtime
                // may charge before it reads the room again (a quarter of the room a reading leaves),
                // and what each prediction's op may have been given at its last reading and not yet
                // written.
                const int64_t now = cgroup.usageBytes();
                const int64_t old = cgroup.limitBytes();
                const int64_t holds = now + (old - std::min(before, now)) / 4 + inFlight;
                const auto to = holds + static_cast<int64_t>(run.lowerTo * static_cast<double>(old - holds));
                const std::string at = std::string("@").append(std::to_string(now / kSweepMiB));
                if (to >= old) {
                    lowered = std::string("none").append(at);
                    return;
                }
                // Said before it is written: a kill after it still names it.
                lowered = std::to_string(to / kSweepMiB) + at;
                report("-");
                if (!cgroup.setLimit(to)) lowered += "-refused";
            });
        const int failed = predict(0, x, letter[0]);
        if (second.joinable()) second.join();
        if (lowerer.joinable()) lowerer.join();
        lastRound = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        if (two && !letters.empty()) letters += ".";
        letters.append(letter, two ? 2 : 1);
        return failed != 0 ? failed : secondFailed;
    };
    const auto finish = [&](const std::string& fill) {
        report(fill);
        return 0;
    };
    // A round inside the limit: the first records the program's plan (whose room the process's memory
    // decides), a later one runs along it (the room its arena takes); lowered, the first is recorded and
    // the limit is lowered while the second runs.
    int rounds = 1;
    switch (cell.moment) {
        case 0:
        case 3:
            // Lowered, the limit starts above the cell's by what its predictions' ops may hold in
            // flight, so that there is room to lower it into.
            if (cell.moment == 3 && !cgroup.setLimit(limit + inFlight)) return 36;
            if (!enterCgroupAndSeeIt(cgroup)) return 31;
            rounds = cell.moment == 3 ? 2 : 1;
            break;
        case 1:
            // In the cgroup, not limited yet: the limit is written after the first prediction. Below what
            // the cgroup holds the kernel refuses it (v1) or ends the process (v2): the cell then ends
            // there, saying so.
            if (!cgroup.enter()) return 32;
            if (const int failed = round(false)) return failed;
            if (cgroup.usageBytes() >= limit || !cgroup.setLimit(limit)) {
                lowered = std::string("refused-at-").append(std::to_string(cgroup.usageBytes() / kSweepMiB));
                return finish("-");
            }
            if (!enterCgroupAndSeeIt(cgroup)) return 33;
            break;
        default:
            if (const int failed = round(false)) return failed;
            if (!enterCgroupAndSeeIt(cgroup)) return 34;
            break;
    }
    // What the cgroup holds, brought to the cell's share of its limit, or to leave the program's need
    // times the drawn factor: pages of this process's own, taken right after its last reading.
    const int64_t held =
        cell.held == 3
            ? roomLeft(cgroup) - static_cast<int64_t>(run.near * static_cast<double>(sweepNeed(cell.shape, cpus)))
            : static_cast<int64_t>(kSweepHeld[static_cast<size_t>(cell.held)] * static_cast<double>(limit)) -
                  cgroup.usageBytes();
    const std::chrono::milliseconds filled = holdMemory(held, run.paced);
    if (filled.count() < 0) return 35;
    std::this_thread::sleep_for(run.delay);
    for (int i = 0; i < rounds; ++i)
        if (const int failed = round(cell.moment == 3 && i == rounds - 1)) return failed;
    return finish(std::to_string(filled.count()) + "ms");
}

// The CPU time of this process's children that have ended, in seconds.
double childrenCpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A process spinning on the first `cpus` CPUs of this one's mask, as the cell's child binds itself.
pid_t startHog(int cpus) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    bindToCpus(cpus);
    volatile unsigned spin = 0;
    for (;;) {
        const unsigned last = spin;
        spin = last + 1;
    }
}

// This binary started again, running the runs named in its environment, one child each, and writing a
// line per run: the run, how its child ended, the cgroup's peak, the CPUs it took, its predictions, its
// fill time and lowered limit.
void runSweepCells(const std::string& text) {
    const std::filesystem::path bundles = std::getenv("VOCALITH_CGROUP_SWEEP_BUNDLES");
    std::ofstream results(std::getenv("VOCALITH_CGROUP_SWEEP_RESULTS"));
    for (const SweepRun& run : runsOfText(text)) {
        const SweepCell& cell = run.cell;
        std::string why;
        // A limit written after start begins as none the cell could reach.
        auto cgroup = testsupport::MemoryCgroup::make(
            cell.moment == 1 ? int64_t{16} << 30 : kSweepLimits[static_cast<size_t>(cell.limit)], why);
        if (!cgroup) {
            results << runKey(run) << " none " << why << "\n";
            continue;
        }
        const std::filesystem::path report = bundles / std::string("run-").append(cellKey(cell)).append(".txt");
        std::filesystem::remove(report);
        const pid_t hog = run.hog ? startHog(kSweepCpus[static_cast<size_t>(cell.cpus)]) : -1;
        const auto start = std::chrono::steady_clock::now();
        const double cpuBefore = childrenCpuSeconds();
        const testsupport::ChildOutcome outcome = testsupport::runInChild(
            [&] { return runSweepCell(run, *cgroup, bundles, report); }, {.timeout = std::chrono::seconds(300)});
        // The child's own: the spinning process is still running, not counted yet.
        const double cpu = childrenCpuSeconds() - cpuBefore;
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        if (hog > 0) {
            ::kill(hog, SIGKILL);
            ::waitpid(hog, nullptr, 0);
        }
        std::ifstream reported(report);
        std::string line;
        std::getline(reported, line);
        results << runKey(run) << " " << (outcome.passed() ? "ok" : "FAILED") << " " << cgroup->peakBytes() / kSweepMiB
                << " " << (line.empty() ? "- - - -" : line) << " | " << static_cast<int>(took.count() * 10) / 10.0
                << " s, CPU " << static_cast<int>(cpu * 10) / 10.0 << " s, " << outcome.describe() << "\n";
        results.flush();
    }
}

class MemoryCgroupSweepTest : public CoreMLModelTest {};

TEST_F(MemoryCgroupSweepTest, EveryCellEndsInARunOrAResourceLimitNeverAKill) {
    if (const char* runs = std::getenv("VOCALITH_CGROUP_SWEEP_CELLS")) {
        runSweepCells(runs);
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
    const std::vector<SweepCell> cells = !whole                         ? ciCells(seed)
                                         : std::string(whole) == "full" ? wholeGrid()
                                                                        : cellsOf(whole);
    const std::vector<SweepRun> runs = runsOf(cells, seed);
    std::printf("cgroup sweep: %zu cells, seed %llu (VOCALITH_CGROUP_SWEEP_SEED repeats them)\n", cells.size(),
                static_cast<unsigned long long>(seed));
    std::string runsText;
    for (const SweepRun& run : runs) runsText.append(runsText.empty() ? "" : ",").append(runText(run));
    const std::filesystem::path results = root_ / "results.txt";
    // A sanitized build keeps freed heap blocks resident in its quarantine (256 MiB of them), which no
    // account of the runtime's sees: the cells' is kept small, as a build without it holds none.
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    const int runner = testsupport::runThisTestAgain(
        "MemoryCgroupSweepTest.EveryCellEndsInARunOrAResourceLimitNeverAKill",
        {"VOCALITH_CGROUP_SWEEP_CELLS=" + runsText, "VOCALITH_CGROUP_SWEEP_BUNDLES=" + root_.string(),
         "VOCALITH_CGROUP_SWEEP_RESULTS=" + results.string(),
         std::string("ASAN_OPTIONS=") + (sanitizer ? std::string(sanitizer) + ":" : "") + "quarantine_size_mb=16"});
    EXPECT_EQ(runner, 0) << "the runner's status";

    std::ifstream in(results);
    std::map<std::string, std::string> lines;
    for (std::string line; std::getline(in, line);) {
        const size_t space = line.find(' ');
        if (space != std::string::npos) lines[line.substr(0, space)] = line.substr(space + 1);
    }
    std::printf("%-5s %-12s %-4s %-12s %-4s %-10s %-4s | %s\n", "limit", "program", "held", "limit appears", "CPUs",
                "models", "run",
                "ended, cgroup's peak MiB, CPUs taken, predictions (R run, L resourceLimit), fill, "
                "lowered limit MiB | the child's time, its CPU time, end");
    std::map<std::string, std::string> lettersOf;
    double cpu = 0;
    for (const SweepRun& run : runs) {
        const SweepCell& c = run.cell;
        const std::string& line = lines[runKey(run)];
        std::printf("%-5lld %-12s %-4s %-12s %-4d %-10s %-4s | %s\n",
                    static_cast<long long>(kSweepLimits[static_cast<size_t>(c.limit)] / kSweepMiB),
                    kSweepShapes[static_cast<size_t>(c.shape)], kSweepHeldNames[static_cast<size_t>(c.held)],
                    kSweepMoments[static_cast<size_t>(c.moment)], kSweepCpus[static_cast<size_t>(c.cpus)],
                    c.models == 2 ? (std::string("+") + kSweepShapes[static_cast<size_t>(run.other)]).c_str()
                                  : kSweepModels[static_cast<size_t>(c.models)],
                    runKey(run).substr(kSweepDimensions + 1).c_str(), line.empty() ? "not run" : line.c_str());
        if (const size_t at = line.find("CPU "); at != std::string::npos) cpu += std::atof(line.c_str() + at + 4);
        SCOPED_TRACE(runKey(run) + ", seed " + std::to_string(seed));
        std::istringstream fields(line);
        std::string ended, peak, taken, letters;
        fields >> ended >> peak >> taken >> letters;
        EXPECT_EQ(ended, "ok") << line;
        if (ended != "ok") continue;
        // In 192 MiB holding nothing else, where the largest program holds 96 MiB at once (the loop's
        // result and its copy for the caller): every prediction of one model runs.
        if (c.limit == 2 && c.held == 0 && c.models == 0 && c.moment != 3) {
            EXPECT_EQ(letters.find('L'), std::string::npos) << "a prediction was refused: " << line;
        }
        // One model against a room fixed before it starts, a share of the limit held: the room it reads
        // is the same however fast its memory was taken and whatever else runs on its CPUs.
        if (c.models == 0 && c.moment != 3 && c.held != 3) {
            const auto [seen, fresh] = lettersOf.emplace(cellKey(c), letters);
            if (!fresh) {
                EXPECT_EQ(letters, seen->second) << "the cell's runs alone and beside a spinning process differ";
            }
        }
    }
    std::printf("the runs' children took %.1f s of CPU\n", cpu);
}

}  // namespace
}  // namespace coreml::testing
