#pragma once
// Writes a grammar as one stored member: the OpenFst binary, gzipped reproducibly.
#include "sidecar/native/text_processing/tools/grammargen/GrammarKit.hpp"

#include <string>
#include <string_view>

namespace textnorm::grammargen {

// The member's modification time: fixed, so that every run writes the same bytes.
inline constexpr unsigned long kMemberTime = 1735689600;  // 2025-01-01T00:00:00Z
inline constexpr int kMemberLevel = 6;                    // Extra flags 0 (9 would write 2).
inline constexpr int kMemberOs = 3;                       // Unix

// The OpenFst binary of the grammar; empty on a library failure.
std::string binary(const Fst& fst, std::string_view fileName);

// One gzip member holding `data`, with FNAME `fileName`.
std::string gzipMember(std::string_view data, std::string_view fileName);

}  // namespace textnorm::grammargen
