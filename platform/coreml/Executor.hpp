#pragma once
// What runs one loaded function, whichever backend made it: the ML-program interpreter, or a test
// backend's executor. MLModel checks inputs, backings and states before a run and outputs
// after it; an executor only computes.
#include "platform/coreml/MLFeatureValue.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"
#include "platform/coreml/MLModelDescription.hpp"

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <stop_token>
#include <string>

namespace coreml {

// What an executor keeps with one state object between predictions (the working memory its states'
// contents are computed in), shared by every function of the bundle that runs on that state and let go
// with it. Predictions on one state never overlap (the state's lock), so it needs no lock of its own.
class StateWorkspace {
public:
    virtual ~StateWorkspace() = default;
};

struct Invocation {
    const std::string& functionName;
    const MLModelDescription& description;
    // Every declared input that was given. Arrays are dense, of the declared data type, and may
    // be the caller's own: read them, never write them.
    const std::map<std::string, MLFeatureValue>& inputs;
    // The state buffers when the prediction has a state, else null.
    std::map<std::string, std::shared_ptr<MLMultiArray>>* states;
    // Output backings the executor may write straight into, else null: each is dense, of its
    // output's declared data type, and overlaps no input, no state buffer and no other backing. An
    // executor hands such a backing back as the output when it wrote the output there (of the
    // output's shape), and the model then copies nothing.
    const std::map<std::string, std::shared_ptr<MLMultiArray>>* outputBackings = nullptr;
    // The model's configured units. They never bound the threads: every setting may use the shared pool.
    MLComputeUnits computeUnits = MLComputeUnits::all;
    // The caller's stop: an executor that runs long looks at it and fails with
    // MLModelError::Kind::predictionCancelled, leaving the states as they were.
    std::stop_token stop = {};
    // The configuration's cap on element operations (none: the largest value).
    int64_t maximumElementOperations = std::numeric_limits<int64_t>::max();
    // The configuration's cap on the bytes one prediction holds at once (none: the largest value).
    int64_t maximumPredictionBytes = std::numeric_limits<int64_t>::max();
    // The state object's workspace when the prediction has a state (the executor makes or replaces
    // it as it needs), else null: the executor then keeps its own.
    std::shared_ptr<StateWorkspace>* stateWorkspace = nullptr;
};

class Executor {
public:
    virtual ~Executor() = default;
    // The outputs by name. Arrays may have any strides and may be inputs or state buffers; the
    // model checks them against the declared constraints and copies each once, into its backing
    // (unless it is that backing) or into a new array of the declared data type where it cannot be
    // handed out as it is.
    // Throw MLModelError to fail, before writing any state: a failed run must leave the states
    // as they were. Runs of one executor never overlap.
    virtual std::map<std::string, MLFeatureValue> run(const Invocation& invocation) = 0;
    // As run, into `outputs`, which then holds exactly the outputs; an executor may reuse the
    // entries already there, so that a caller keeping the map across runs of the same outputs
    // makes none anew. After a failure `outputs` holds nothing of use.
    virtual void runInto(const Invocation& invocation, std::map<std::string, MLFeatureValue>& outputs) {
        outputs = run(invocation);
    }
    // Refuses, by throwing MLModelError, inputs the executor cannot take (beyond its caps), before
    // the model copies anything. The inputs are the caller's, already checked against the description.
    virtual void admit(const std::map<std::string, MLFeatureValue>& inputs) const { (void)inputs; }
    // Refuses, by throwing MLModelError, output backings the executor cannot write into (the
    // platform's refuses some), before the model checks them or anything else the caller gave:
    // a refused prediction changes nothing. Asked only when a prediction gives backings.
    virtual void admitOutputBackings(const std::map<std::string, std::shared_ptr<MLMultiArray>>& backings) const {
        (void)backings;
    }
    // Told once the model has accepted the outputs of the run that just ended (they fit the declared
    // outputs and the backings): from here on the prediction cannot fail. A run whose outputs the
    // model refused is not told of.
    virtual void accepted() {}
};

}  // namespace coreml
