/*
 * Builds exactly `blankId` pieces, each at the index that is its id: ten fixed ones, then numbered
 * fillers, cut off when `blankId` is below ten.
 */
#include "tools/programkit/parakeet/ParakeetVocabulary.hpp"

namespace programkit::parakeet {

std::vector<std::string> parakeetVocabulary(int blankId) {
    std::vector<std::string> pieces{"\u2581the", "\u2581Cat", "\u2581cat",   ".", "<unk>",
                                    "\u2581hel", "lo",        "\u2581hello", ",", "\u2581is"};
    for (int id = int(pieces.size()); id < blankId; ++id) pieces.push_back("\u2581w" + std::to_string(id));
    pieces.resize(size_t(blankId));
    return pieces;
}

}  // namespace programkit::parakeet
