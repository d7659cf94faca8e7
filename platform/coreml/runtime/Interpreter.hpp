#pragma once
// Runs one function of a program: prepared once when a model loads (every op checked through its
// registered definition, constants decoded), then run per prediction on the calling thread.
#include "platform/coreml/Executor.hpp"
#include "platform/coreml/runtime/Description.hpp"
#include "platform/coreml/runtime/OpRegistry.hpp"
#include "platform/coreml/runtime/WeightFiles.hpp"

#include <memory>
#include <string>

namespace coreml::runtime {

// Throws RuntimeFailure naming the op (type, `name`, line) at fault: backendUnavailable for an op
// or opset this runtime does not implement, generic for a malformed one or constants beyond the
// machine's memory. `weights` and `program` must outlive the executor. Failures at a prediction
// name `model` (the bundle's path) first.
// What an interpreter's plans are (for tests): plans kept, plans made since load, the arena of the
// one used last, the element operations of the last run of the body. Zero for another executor.
struct PlanStatistics {
    size_t kept = 0;
    uint64_t made = 0;
    int64_t arenaBytes = 0;
    int64_t elementOperations = 0;
    int64_t recordedBytes = 0;  // the most the last recording's values held at once
};
PlanStatistics planStatistics(const Executor& executor);

// For benchmarks, process-wide: the bytes the constants of the interpreters alive take beside the
// weight files they are viewed in (as counted at load), and the arenas their predictions hold or
// left waiting for the next ones (ArenaCache, Plan.hpp).
struct HeldFigures {
    int64_t constantBytes = 0;
    int64_t arenaBytes = 0;
};
HeldFigures heldFigures();

// For tests, process-wide: the first prediction of each plan records it, discards what it
// computed and runs again along the plan, so that every test of whole programs covers both.
void replayEveryRecordedPlan(bool on);

// For tests and benchmarks, process-wide, for models loaded while it is on: every compressed weight is
// folded into a constant at load, as those read by other ops than linear always are (CompressedMatrix.hpp).
void foldEveryCompressedWeight(bool on);

std::unique_ptr<Executor> makeInterpreter(std::shared_ptr<const Program> program, const Function& function,
                                          const FunctionDescription& description, std::shared_ptr<WeightFiles> weights,
                                          std::string model);

}  // namespace coreml::runtime
