#pragma once
// The deterministic built-in kinds that any fixture can use:
//   "zeros"        every output zero (arrays in their declared shape), strings empty.
//   "constant"     {"values": {"out": 1.5 | [1, 2, 3] | "text"}}: a number fills an array, a list
//                  gives every element in row-major order; unnamed outputs are zero.
//   "copy"         {"outputs": {"out": "in" | "state:name"}, "states": {"name": "in"}}: outputs are
//                  copies of inputs or of state buffers (read before the states are written).
//   "sequence"     {"outputs": {"out": {"start": 0, "step": 1, "shapeOf": "in"}}}: element i is
//                  start + step·i, in the declared shape or in the shape of input "shapeOf".
//   "tableLookup"  {"input": "ids", "output": "rows", "table": [[...], ...]}: each index selects a
//                  row; the output's shape is the index array's shape followed by the row width
//                  (an int64 input gives [width]).
#include "tests/support/standin/Executor.hpp"

namespace coreml::standin {

void registerGenericExecutors(std::map<std::string, ExecutorFactory>& registry);

}  // namespace coreml::standin
