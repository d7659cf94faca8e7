/*
 * Builds small grammars in memory for the tests and gives them a temporary folder with whole-file
 * reading and writing. One builder takes explicit states and arcs, the other turns pairs of
 * strings into separate paths from a shared start state.
 */
#include "tests/sidecar/native/text_processing/fst/TestGrammars.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace textnorm::fst::testing {

// States are added first so that arcs may point forward. Arcs are not sorted here; a caller who
// needs them in label order must list them that way.
Grammar grammarOf(int stateCount, const std::vector<ArcSpec>& arcs, const std::vector<FinalSpec>& finals) {
    Grammar grammar;
    for (int s = 0; s < stateCount; ++s) grammar.addState();
    grammar.setStart(0);
    for (const auto& arc : arcs) grammar.addArc(arc.from, arc.input, arc.output, arc.weight, arc.to);
    for (const auto& final : finals) grammar.setFinal(final.state, final.weight);
    return grammar;
}

Grammar mappingGrammar(std::vector<std::pair<std::string, std::string>> pairs) {
    // Going through unsigned char keeps bytes from 0x80 up positive, as labels must be. Empty
    // input counts as label 0, which reads nothing, and so sorts first.
    const auto firstLabel = [](const std::string& text) {
        return text.empty() ? 0 : static_cast<Grammar::Label>(static_cast<unsigned char>(text[0]));
    };
    // Only the start state has more than one arc, so sorting the pairs by first byte is enough to
    // keep its arcs in label order.
    std::stable_sort(pairs.begin(), pairs.end(),
                     [&](const auto& a, const auto& b) { return firstLabel(a.first) < firstLabel(b.first); });
    Grammar grammar;
    const auto start = grammar.addState();
    grammar.setStart(start);
    for (const auto& [input, output] : pairs) {
        auto state = start;
        // Adds one arc to a new state and moves there. The pair "ab" to "x" becomes a:0, b:0, 0:x,
        // ending in a final state of its own.
        const auto step = [&](Grammar::Label in, Grammar::Label out) {
            const auto next = grammar.addState();
            grammar.addArc(state, in, out, 0.0F, next);
            state = next;
        };
        for (const char c : input) step(static_cast<unsigned char>(c), 0);
        for (const char c : output) step(0, static_cast<unsigned char>(c));
        // An empty pair adds no arcs, so this one keeps the shared start state from becoming
        // final.
        if (state == start) step(0, 0);
        grammar.setFinal(state);
    }
    return grammar;
}

ScratchFolder::ScratchFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "textnorm-fst-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs a writable string, and the real
    // folder name is known only afterwards.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

ScratchFolder::~ScratchFolder() {
    std::error_code ignored;
    // The overload with an error code does not throw on a failed removal, which would end the
    // program if it left a destructor.
    std::filesystem::remove_all(path_, ignored);
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return std::move(bytes).str();
}

void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace textnorm::fst::testing
