#pragma once
// The sixteen stored grammars, in the order in which they lie in the program's constant data.
// X(language, file kind, accessor) gives the member "<language>_<file kind>.fst" read by
// textnorm::fst::<language>::<accessor>(). Shared by the store and the grammar generator.
#include <array>
#include <cstddef>
#include <string_view>

#define TEXTNORM_FST_MEMBERS(X) \
    X(de, classify, CLASSIFY)   \
    X(en, classify, CLASSIFY)   \
    X(es, classify, CLASSIFY)   \
    X(de, verbalize, VERBALIZE) \
    X(en, verbalize, VERBALIZE) \
    X(es, verbalize, VERBALIZE) \
    X(en, postprocess, POST)    \
    X(fr, classify, CLASSIFY)   \
    X(fr, verbalize, VERBALIZE) \
    X(hi, classify, CLASSIFY)   \
    X(ja, classify, CLASSIFY)   \
    X(zh, classify, CLASSIFY)   \
    X(hi, verbalize, VERBALIZE) \
    X(ja, verbalize, VERBALIZE) \
    X(zh, verbalize, VERBALIZE) \
    X(hi, postprocess, POST)

namespace textnorm::fst {

enum class Member : std::size_t {
#define TEXTNORM_FST_ENUMERATOR(language, kind, accessor) language##_##kind,
    TEXTNORM_FST_MEMBERS(TEXTNORM_FST_ENUMERATOR)
#undef TEXTNORM_FST_ENUMERATOR
};

inline constexpr std::array<std::string_view, 16> kMemberFileNames = {
#define TEXTNORM_FST_FILE_NAME(language, kind, accessor) #language "_" #kind ".fst",
    TEXTNORM_FST_MEMBERS(TEXTNORM_FST_FILE_NAME)
#undef TEXTNORM_FST_FILE_NAME
};

}  // namespace textnorm::fst
