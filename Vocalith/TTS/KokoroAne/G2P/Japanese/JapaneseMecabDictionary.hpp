#pragma once
// A compiled MeCab dictionary read in place from its four mapped files ("sys.dic", "unk.dic",
// "char.bin", "matrix.bin"). Every size is checked when the files are opened; after that no lookup
// reads outside a file, whatever the bytes say, and one whose walk loops refuses the dictionary.
// Immutable once built; any thread may read it.
#include "platform/host/MappedFile.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vocalith {

class JapaneseMecabDictionary {
public:
    struct Entry {
        std::int64_t byteLength = 0;
        std::int64_t leftID = 0;
        std::int64_t rightID = 0;
        std::int64_t cost = 0;
        std::int64_t featureOffset = 0;
        bool operator==(const Entry&) const = default;
    };

    class Lexicon {
    public:
        struct Feature {
            std::string first;
            std::string second;
            std::string third;
            bool operator==(const Feature&) const = default;
        };
        struct Match {
            std::int64_t value = 0;
            std::int64_t length = 0;
            bool operator==(const Match&) const = default;
        };

        // Throws KokoroAneError.modelNotLoaded for a bad layout, std::system_error when the file
        // cannot be mapped (not a regular file among them).
        explicit Lexicon(const std::filesystem::path& file);

        // Throws KokoroAneError.inputProcessingFailed, naming the dictionary, when the walk goes
        // deeper than the longest key the double array can hold: its transitions loop.
        std::vector<Match> commonPrefixSearch(std::string_view bytes, std::size_t from) const;
        // The entries of the keys that prefix the bytes from `from`, shortest key first, at most
        // `most`. Throws as commonPrefixSearch does.
        std::vector<Entry> entries(std::string_view bytes, std::size_t from, std::size_t most = std::size_t(-1)) const;
        // The same, after what `into` holds: a caller walking every start of a text keeps one buffer.
        void entries(std::string_view bytes, std::size_t from, std::size_t most, std::vector<Entry>& into) const;
        std::vector<Entry> entries(std::string_view exactKey) const;
        Feature feature(std::int64_t offset) const;

        std::int64_t leftSize() const { return leftSize_; }
        std::int64_t rightSize() const { return rightSize_; }

    private:
        // Calls `match` with each key's match as the walk meets it, until it returns false.
        template <typename OnMatch>
        void walk(std::string_view bytes, std::size_t from, OnMatch match) const;

        platform::MappedFile file_;
        std::string name_;
        std::int64_t dartsUnits_ = 0;
        std::int64_t longestKey_ = 0;
        std::int64_t tokensOffset_ = 0;
        std::int64_t tokenCount_ = 0;
        std::int64_t featuresOffset_ = 0;
        std::int64_t featuresLength_ = 0;
        std::int64_t leftSize_ = 0;
        std::int64_t rightSize_ = 0;
    };

    struct CharInfo {
        std::uint32_t categoryMask = 0;  // bits 0-17
        std::uint32_t defaultCategory = 0;
        std::uint32_t length = 0;
        bool group = false;
        bool invoke = false;
    };

    // Opens the four files of the folder in order, stopping at the first failure.
    explicit JapaneseMecabDictionary(const std::filesystem::path& directory);

    const Lexicon& system() const { return *system_; }
    const Lexicon& unknown() const { return *unknown_; }
    const std::vector<std::string>& categoryNames() const { return categoryNames_; }
    CharInfo charInfo(char32_t scalar) const;
    std::int64_t connectionCost(std::int64_t previousRightID, std::int64_t nextLeftID) const;
    // The costs of joining every previous right context to one next left context: a lattice reads a
    // start's few rows many times over.
    struct ConnectionRow {
        const unsigned char* costs = nullptr;  // little-endian 16-bit costs by previous right ID
        std::int64_t size = 0;                 // none for a left ID outside the matrix: every join costs 0
        std::int64_t cost(std::int64_t previousRightID) const {
            if (previousRightID < 0 || previousRightID >= size) return 0;
            const unsigned char* at = costs + 2 * previousRightID;
            return std::int16_t(std::uint16_t(at[0] | at[1] << 8));
        }
    };
    // connectionCost(r, nextLeftID) is connectionRow(nextLeftID).cost(r) for every r. A lattice asks
    // for a row at every start: inline.
    ConnectionRow connectionRow(std::int64_t nextLeftID) const {
        if (nextLeftID < 0 || nextLeftID >= rightSize_) return {};
        return {reinterpret_cast<const unsigned char*>(matrix_.text().data()) + 4 + 2 * leftSize_ * nextLeftID,
                leftSize_};
    }
    // The next left contexts the matrix has rows for; the rows of all others are empty.
    std::int64_t connectionRows() const { return rightSize_; }

    // Checks one downloaded asset by its name; other names only have to be non-empty.
    static void validateAsset(std::string_view name, const std::filesystem::path& file);

private:
    std::unique_ptr<Lexicon> system_;
    std::unique_ptr<Lexicon> unknown_;
    platform::MappedFile charData_;
    platform::MappedFile matrix_;
    std::vector<std::string> categoryNames_;
    std::int64_t charMapOffset_ = 0;
    std::int64_t leftSize_ = 0;
    std::int64_t rightSize_ = 0;
};

}  // namespace vocalith
