#pragma once
// Programs whose outputs cost next to nothing: zeros, fixed values, or inputs handed back. A model
// folder of them shows what an engine itself costs around its model calls (buffers, decoding,
// bookkeeping), with the runtime's own cost of a call and nothing of a network's.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace programkit {

// An input or output of one fixed shape; `dataType` as a model description spells it ("float32",
// "float16" or "int32").
struct TrivialFeature {
    std::string name;
    std::vector<int64_t> shape;
    std::string dataType = "float32";
};

// An output: the input named `copyOf` handed back (of the same shape and type), else `values` in
// row-major order (zeros after them; all zeros when empty).
struct TrivialOutput {
    TrivialFeature feature;
    std::vector<double> values = {};
    std::string copyOf = {};
};

// Writes the bundle (its function "main"); returns it.
std::filesystem::path writeTrivialProgram(const std::filesystem::path& bundle,
                                          const std::vector<TrivialFeature>& inputs,
                                          const std::vector<TrivialOutput>& outputs);

}  // namespace programkit
