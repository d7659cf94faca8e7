#pragma once
// The embedded grammar store: sixteen gzip members in the program's constant data, each loaded
// once per process on first use and shared read-only afterwards.
#include "sidecar/native/text_processing/src/fst/grammar.hpp"
#include "sidecar/native/text_processing/src/fst/members.hpp"

#include <cstddef>
#include <string_view>

namespace textnorm::fst {

// Inflates one gzip member (CRC checked, nothing after it) and parses the OpenFst binary inside.
// Stops the process with "bundled grammar is valid gzip" or "bundled grammar is valid OpenFST
// binary" when the bytes are not that.
Grammar load_gz(std::string_view bytes);

namespace store {

// The compressed bytes of a member as embedded.
std::string_view memberBytes(Member member);

// How many times the member has been loaded in this process (0 or 1).
std::size_t load_count(Member member);

}  // namespace store

// Each accessor loads its grammar on first use; concurrent first callers wait for that one load.
namespace de {
const Grammar& CLASSIFY();
const Grammar& VERBALIZE();
}  // namespace de
namespace en {
const Grammar& CLASSIFY();
const Grammar& VERBALIZE();
const Grammar& POST();
}  // namespace en
namespace es {
const Grammar& CLASSIFY();
const Grammar& VERBALIZE();
}  // namespace es
namespace fr {
const Grammar& CLASSIFY();
const Grammar& VERBALIZE();
}  // namespace fr
namespace hi {
const Grammar& CLASSIFY();
const Grammar& VERBALIZE();
const Grammar& POST();
}  // namespace hi
namespace ja {
const Grammar& CLASSIFY();
const Grammar& VERBALIZE();
}  // namespace ja
namespace zh {
const Grammar& CLASSIFY();
const Grammar& VERBALIZE();
}  // namespace zh

}  // namespace textnorm::fst
