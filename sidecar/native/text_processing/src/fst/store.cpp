/*
 * Embeds the compressed grammars in the program and turns each into a Grammar when its accessor is
 * first called. The assembler block sets every file between a begin and an end symbol, members()
 * makes views of these ranges, and loadMember inflates, parses and settles one of them for the
 * accessor's static to keep. One member table drives the assembly, the views and the accessors, so
 * a Member value indexes every array here alike.
 */
#include "sidecar/native/text_processing/src/fst/store.hpp"

#include "sidecar/native/text_processing/src/fst/fatal.hpp"

#include <array>
#include <atomic>
#include <climits>
#include <string>
#include <utility>
#include <zlib.h>

#ifndef TEXTNORM_GRAMMAR_DIR
#error "TEXTNORM_GRAMMAR_DIR names the folder of the generated members"
#endif

// The members lie one after the other in a read-only section, in the table's order.
// clang-format off
#define TEXTNORM_FST_SYMBOL(language, kind, edge) "textnorm_grammar_" #language "_" #kind "_" #edge
// The end label directly follows the file's bytes, so end minus begin is the compressed size. The
// assembler reads the file, so it must exist at build time.
#define TEXTNORM_FST_INCBIN(language, kind, accessor)                        \
    ".globl " TEXTNORM_FST_SYMBOL(language, kind, begin) "\n"                \
    ".hidden " TEXTNORM_FST_SYMBOL(language, kind, begin) "\n"               \
    TEXTNORM_FST_SYMBOL(language, kind, begin) ":\n"                         \
    ".incbin \"" TEXTNORM_GRAMMAR_DIR "/" #language "_" #kind ".fst.gz\"\n"  \
    ".globl " TEXTNORM_FST_SYMBOL(language, kind, end) "\n"                  \
    ".hidden " TEXTNORM_FST_SYMBOL(language, kind, end) "\n"                 \
    TEXTNORM_FST_SYMBOL(language, kind, end) ":\n"

// Popping the section returns the assembler to where it was; otherwise whatever follows would land
// in the read-only data.
__asm__(".pushsection .rodata.textnorm_grammars,\"a\",@progbits\n"
        TEXTNORM_FST_MEMBERS(TEXTNORM_FST_INCBIN)
        ".popsection\n");
// clang-format on

#define TEXTNORM_FST_SYMBOLS(language, kind, accessor)                                                          \
    extern "C" __attribute__((visibility("hidden"))) const char textnorm_grammar_##language##_##kind##_begin[]; \
    extern "C" __attribute__((visibility("hidden"))) const char textnorm_grammar_##language##_##kind##_end[];
// Declared as arrays, not pointers, so that the name itself is the address of the label.
TEXTNORM_FST_MEMBERS(TEXTNORM_FST_SYMBOLS)

namespace textnorm::fst {

namespace {

constexpr std::size_t kMemberCount = kMemberFileNames.size();
constexpr std::size_t kChunk = 1 << 16;
constexpr const char* kGzipMessage = "bundled grammar is valid gzip";
constexpr const char* kBinaryMessage = "bundled grammar is valid OpenFST binary";
constexpr int kGzipOnly = 15 + 16;  // Largest window, gzip wrapper required.

// Built on first use, so that no static initialiser elsewhere can see it unset.
const std::array<std::string_view, kMemberCount>& members() {
    static const std::array<std::string_view, kMemberCount> views = {
#define TEXTNORM_FST_VIEW(language, kind, accessor)                                        \
    std::string_view(textnorm_grammar_##language##_##kind##_begin,                         \
                     static_cast<std::size_t>(textnorm_grammar_##language##_##kind##_end - \
                                              textnorm_grammar_##language##_##kind##_begin)),
        TEXTNORM_FST_MEMBERS(TEXTNORM_FST_VIEW)
#undef TEXTNORM_FST_VIEW
    };
    return views;
}

std::array<std::atomic<std::size_t>, kMemberCount> loads{};

std::string gunzip(std::string_view bytes) {
    // zlib counts input in a uInt, so a larger size would be cut by the cast below.
    if (bytes.size() > UINT_MAX) fatal(kGzipMessage);
    z_stream stream{};
    if (inflateInit2(&stream, kGzipOnly) != Z_OK) fatal(kGzipMessage);
    // zlib's field is not const here, but inflate only reads the input.
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    std::string out;
    int status = Z_OK;
    // Each round adds 64 KiB of room and trims what stayed unused. For 100000 bytes the first
    // round fills 65536, the second writes 34464 and leaves 31072. Input that breaks off ends the
    // loop with Z_BUF_ERROR once no progress is possible.
    while (status == Z_OK) {
        const std::size_t used = out.size();
        out.resize(used + kChunk);
        stream.next_out = reinterpret_cast<Bytef*>(out.data() + used);
        stream.avail_out = static_cast<uInt>(kChunk);
        status = inflate(&stream, Z_NO_FLUSH);
        out.resize(used + (kChunk - stream.avail_out));
    }
    // The stream must have ended and used up the input, so trailing bytes or a second member are
    // refused.
    const bool whole = status == Z_STREAM_END && stream.avail_in == 0;
    inflateEnd(&stream);
    if (!whole) fatal(kGzipMessage);
    return out;
}

Grammar loadMember(Member member) {
    // Counted before the work starts; relaxed order is enough, as the counter guards no other
    // data.
    loads[static_cast<std::size_t>(member)].fetch_add(1, std::memory_order_relaxed);
    Grammar grammar = load_gz(members()[static_cast<std::size_t>(member)]);
    // Settled while only this thread can reach the grammar.
    grammar.settleProperties();
    return grammar;
}

}  // namespace

Grammar load_gz(std::string_view bytes) {
    // The inflated string lives only until the end of this statement, which suffices because the
    // parser copies the values out.
    auto grammar = Grammar::fromBinary(gunzip(bytes));
    if (!grammar) fatal(kBinaryMessage);
    // The move must be spelled out: the optional's content is an lvalue and a Grammar cannot be
    // copied.
    return std::move(*grammar);
}

namespace store {

std::string_view memberBytes(Member member) { return members()[static_cast<std::size_t>(member)]; }

std::size_t load_count(Member member) {
    return loads[static_cast<std::size_t>(member)].load(std::memory_order_relaxed);
}

}  // namespace store

#define TEXTNORM_FST_ACCESSOR(language, kind, accessor)                       \
    namespace language {                                                      \
    const Grammar& accessor() {                                               \
        static const Grammar grammar = loadMember(Member::language##_##kind); \
        return grammar;                                                       \
    }                                                                         \
    }
// The row (de, classify, CLASSIFY) becomes de::CLASSIFY(), which loads Member::de_classify.
TEXTNORM_FST_MEMBERS(TEXTNORM_FST_ACCESSOR)
#undef TEXTNORM_FST_ACCESSOR

}  // namespace textnorm::fst
