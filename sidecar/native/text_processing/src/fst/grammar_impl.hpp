#pragma once
// The transducer library's view of a Grammar; included only by the C++17 units that run it.
#include "sidecar/native/text_processing/src/fst/grammar.hpp"

#include <fst/vector-fst.h>
#include <memory>
#include <mutex>

namespace textnorm::fst {

struct Grammar::Impl {
    ::fst::StdVectorFst fst;
    // The flat arcs the engine searches, dropped by every change to `fst`.
    mutable std::mutex transitionsLock;
    mutable std::unique_ptr<const Transitions> transitions;
};

}  // namespace textnorm::fst
