#pragma once
// Small transducers built by the tests, and a scratch folder.
#include "sidecar/native/text_processing/src/fst/grammar.hpp"

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace textnorm::fst::testing {

struct ArcSpec {
    Grammar::StateId from;
    Grammar::Label input;
    Grammar::Label output;
    float weight;
    Grammar::StateId to;
};

struct FinalSpec {
    Grammar::StateId state;
    float weight = 0.0F;
};

// States 0..stateCount-1, start 0; arcs are added in the order given.
Grammar grammarOf(int stateCount, const std::vector<ArcSpec>& arcs, const std::vector<FinalSpec>& finals);

// Maps each whole input to its output (one path per pair, reading then writing), nothing else.
Grammar mappingGrammar(std::vector<std::pair<std::string, std::string>> pairs);

// A folder removed with everything in it when the object goes.
class ScratchFolder {
public:
    ScratchFolder();
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::string& bytes);

}  // namespace textnorm::fst::testing
