#pragma once
// The registration function of each op family; builtinOps() calls them all.
#include "platform/coreml/runtime/OpRegistry.hpp"

namespace coreml::runtime {

void registerConstantOps(OpRegistry& registry);  // cast, identity
void registerStateOps(OpRegistry& registry);     // read_state, write_state, coreml_update_state

}  // namespace coreml::runtime
