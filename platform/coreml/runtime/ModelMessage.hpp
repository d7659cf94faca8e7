#pragma once
// `model.mlmodel` of a model package: the protobuf `Model` message read into its description and
// its ML program. The program is the same internal Program that parsing its `model.mil` text
// gives (the decompression ops' parameters stay where each opset keeps them: attributes before
// iOS 18, inputs from it on), so a package is compiled by printing it.
#include "platform/coreml/runtime/Program.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace coreml::runtime {

// Caps on what a `model.mlmodel` may hold (the program's own caps are the parser's).
constexpr size_t kMaxModelMessageBytes = size_t{64} << 20;
constexpr size_t kMaxEnumeratedShapes = 1024;

// A feature as the description declares it. `type` takes the names metadata.json uses
// ("MultiArray", "State", "Int64", "Double", "String", "Image", "Dictionary", "Sequence").
struct SpecifiedFeature {
    std::string name;
    std::string shortDescription;
    std::string type;
    bool optional = false;
    // MultiArray and State: the default shape, the data type's code (65568 for FLOAT32, …), and
    // the flexibility (inclusive ranges, -1 for an unbounded upper end).
    Shape shape;
    int64_t dataType = 0;
    std::vector<Shape> enumeratedShapes;
    std::vector<std::pair<int64_t, int64_t>> shapeRange;
};

struct SpecifiedFunction {
    std::string name;
    std::vector<SpecifiedFeature> inputs;
    std::vector<SpecifiedFeature> outputs;
    std::vector<SpecifiedFeature> states;
};

struct ModelMessage {
    int32_t formatVersion = 0;
    // A single-function model fills these; a multi-function one its functions instead.
    std::vector<SpecifiedFeature> inputs;
    std::vector<SpecifiedFeature> outputs;
    std::vector<SpecifiedFeature> states;
    std::vector<SpecifiedFunction> functions;
    std::string defaultFunctionName;
    std::string author;
    std::string shortDescription;
    std::string version;
    std::string license;
    std::map<std::string, std::string> userDefined;
    Program program;
    std::string descriptionBytes;  // the ModelDescription message as it was stored
};

// Throws RuntimeFailure: backendUnavailable for a model that is no ML program (no field 502) or
// uses an opset, element type or value this runtime does not implement; generic for malformed
// bytes (naming the byte offset), a function whose opset names none of its blocks, or what breaks
// the program's caps.
ModelMessage decodeModelMessage(std::string_view bytes);

}  // namespace coreml::runtime
