#pragma once
// Japanese text to words along the lowest-cost path through a word lattice over a MeCab dictionary.
// Whitespace belongs to no word. Calls keep their state to themselves, so they may run in parallel.
// The lattice is held to a beam: of the nodes ending at one place it keeps, for each right context,
// the cheapest, and of those the 32 cheapest. A right context's cheapest node is the best way on for
// every word after it, so that much changes no reading; the 32 hold the work and the memory of any
// text against any dictionary to a fixed bound a character.
#include "Vocalith/TTS/KokoroAne/G2P/Japanese/JapaneseMecabDictionary.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace vocalith {

struct JapaneseTokenizer {
    struct Word {
        std::string surface;
        std::string pron;
        std::string kana;
        std::int64_t charType = 0;
        bool isUnknown = false;
        bool operator==(const Word&) const = default;
    };

    // What one call did, counted for the rows and benchmarks that hold its cost to its bound.
    struct Work {
        std::uint64_t starts = 0;      // scalars the lattice went past, each a place words may start at
        std::uint64_t stopChecks = 0;  // looks at the stop
        std::uint64_t candidates = 0;  // words taken from the dictionaries (at most 256 a start)
        std::uint64_t joins = 0;       // connection costs read to join a word to the nodes before it
        std::uint64_t nodes = 0;       // nodes let into a place's beam
        // `starts` as the call goes, for another thread to read while it runs: how far the call had
        // got when its stop was asked. Only the call writes it.
        std::atomic<std::uint64_t> startsSoFar{0};
    };

    // Nodes a place keeps at most.
    static constexpr std::size_t beamWidth = 32;
    // Scalars a text may have at most, each a place of the lattice, whose work and memory it bounds:
    // four for each byte of the front end's limit (FrontendTextLimit::bytes). What the Kokoro voice
    // gives the converter from a text within that limit, the library's Japanese grammar and then
    // the converter's own normalisation, has been measured at up to 3.33 scalars a byte ("-1%", three
    // bytes, reads as マイナス一パーセント, ten), and vulgar fractions at 3.5 ("¾" as " さん⁄ よん"):
    // the limit leaves a fifth over the grammar's densest. Compatibility characters that expand
    // further (the ligature ﷺ, eighteen scalars for three bytes) may make a text too long.
    static constexpr std::size_t mostScalars = 4 * (std::size_t{64} << 10);

    std::shared_ptr<const JapaneseMecabDictionary> dictionary;

    // Throws platform::CancellationError once the stop is requested, KokoroAneError.inputProcessingFailed
    // for a text of more than mostScalars scalars or of 4 GiB or more. Counts what it did in `work` when
    // given one.
    std::vector<Word> tokenize(std::string_view text, const std::stop_token& stop = {}, Work* work = nullptr) const;
    // The same lattice with every category run found by scanning forward from each scalar (quadratic
    // on long runs); kept as the reference that the one-pass run ends are checked against.
    std::vector<Word> tokenizeScanningRuns(std::string_view text) const;
    // The same lattice keeping every node: the reference the beam is checked against.
    std::vector<Word> tokenizeWholeLattice(std::string_view text) const;

private:
    struct Options {
        bool precomputedRuns = true;
        bool beam = true;
    };
    std::vector<Word> run(std::string_view text, Options options, const std::stop_token& stop, Work* work) const;
};

}  // namespace vocalith
