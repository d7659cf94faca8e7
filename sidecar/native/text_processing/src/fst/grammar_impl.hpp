#pragma once
// The transducer library's view of a Grammar; included only by the C++17 units that run it.
#include "sidecar/native/text_processing/src/fst/grammar.hpp"

#include <fst/vector-fst.h>

namespace textnorm::fst {

struct Grammar::Impl {
    ::fst::StdVectorFst fst;
};

}  // namespace textnorm::fst
