/*
 * Reads hub files under the caps of their HubFileKind and builds JSON documents within a memory
 * budget. The parser's events go to Builder, which keeps a stack of the open containers and
 * charges an estimated cost for each value. Children of a container named by a HubJsonTable are
 * built apart, handed to the table's callback one by one and refunded, so their total is limited
 * by a count. A refusal is stored and the event returns false; the reading function then calls
 * rethrow(). Separately, IdKeyOrder settles which of several keys for one id is kept.
 */
#include "Vocalith/Shared/HubFile.hpp"

#include <algorithm>
#include <istream>
#include <optional>
#include <streambuf>
#include <system_error>

namespace vocalith {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// What the document besides the tables may cost: a small multiple of the file, and room for the
// few values of any real metadata file.
constexpr std::uintmax_t kDocumentFactor = 4;
constexpr std::uintmax_t kDocumentSlack = std::uintmax_t{64} << 10;
constexpr std::size_t kReadPiece = std::size_t{64} << 10;

// Uses a larger unit only when it divides exactly, so no figure is rounded: 2048 is "2 KiB", 1536
// stays "1536 bytes".
std::string sizeText(std::uintmax_t bytes) {
    if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
    if (bytes >= (1u << 10) && bytes % (1u << 10) == 0) return std::to_string(bytes >> 10) + " KiB";
    return std::to_string(bytes) + " bytes";
}

// Estimated heap cost of a document's values as the standard library and nlohmann hold them on a
// 64-bit system: a value slot, a string's object and its bytes beyond the short-string buffer, a
// map node per member.
constexpr std::uintmax_t kValueCost = 16;
constexpr std::uintmax_t kStringCost = 48;
constexpr std::uintmax_t kObjectCost = 64;
constexpr std::uintmax_t kArrayCost = 40;
constexpr std::uintmax_t kMemberCost = 80;
std::uintmax_t spilled(std::size_t length) { return length > 15 ? length + 1 : 0; }

// The file's bytes as a stream for the parser, a piece at a time.
class PieceBuffer final : public std::streambuf {
public:
    explicit PieceBuffer(HubFileReader& reader) : reader_(reader), piece_(kReadPiece) {}

protected:
    // Runs when the parser has used up the piece and overwrites it with the next; 0 bytes read is
    // the end. to_int_type keeps a 0xFF byte from looking like the end of the file.
    int_type underflow() override {
        const std::size_t got = reader_.read(piece_);
        if (got == 0) return traits_type::eof();
        setg(piece_.data(), piece_.data(), piece_.data() + got);
        return traits_type::to_int_type(piece_[0]);
    }

private:
    HubFileReader& reader_;
    std::vector<char> piece_;
};

class Builder final : public nlohmann::json_sax<json> {
public:
    Builder(const fs::path& path, const HubFileKind& kind, std::span<const HubJsonTable> tables, std::uintmax_t budget)
        : path_(path), kind_(kind), tables_(tables), budget_(budget) {}

    json document;

    // To be called only after sax_parse returned false. A refusal by this class is thrown ahead of
    // a syntax error.
    [[noreturn]] void rethrow() const {
        if (failure_) throw *failure_;
        if (syntax_) throw *syntax_;
        throw std::logic_error("the JSON parser stopped without a reason");
    }

    bool null() override { return scalar(json(nullptr)); }
    bool boolean(bool value) override { return scalar(json(value)); }
    bool number_integer(number_integer_t value) override { return scalar(json(value)); }
    bool number_unsigned(number_unsigned_t value) override { return scalar(json(value)); }
    bool number_float(number_float_t value, const string_t&) override { return scalar(json(value)); }
    bool string(string_t& value) override {
        const std::uintmax_t cost = kStringCost + spilled(value.size());
        return scalar(json(std::move(value)), cost);
    }
    bool binary(binary_t& value) override {
        const std::uintmax_t cost = kStringCost + value.size();
        return scalar(json::binary(std::move(value)), cost);
    }

    bool start_object(std::size_t) override { return open(json::value_t::object, kObjectCost); }
    bool start_array(std::size_t) override { return open(json::value_t::array, kArrayCost); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool key(string_t& value) override {
        // Kept until the value arrives: place() and open() read it then.
        key_ = std::move(value);
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
        if (const auto* syntax = dynamic_cast<const json::parse_error*>(&error)) syntax_.emplace(*syntax);
        return false;
    }

private:
    struct Frame {
        // Points into document or entry_. It stays valid because new values go only into the top
        // container, whose earlier children are closed by then, so a growing array moves nothing
        // that the stack points to.
        json* container;
        std::string key;                      // its key in the enclosing object
        bool onPath;                          // reached through object keys only, outside entries
        const HubJsonTable* table = nullptr;  // its children are entries
        std::size_t entries = 0;
    };

    bool fail(HubFileError error) {
        failure_.emplace(std::move(error));
        return false;
    }

    bool charge(std::uintmax_t cost) {
        used_ += cost;
        if (entry_) entryCost_ += cost;
        if (used_ <= budget_) return true;
        return fail(HubFileError(HubFileErrorCases::TooCostly{path_.string(), budget_}));
    }

    // Where a new value goes: the document's top, the next entry of a table, or its container.
    json* place(json value, std::uintmax_t cost) {
        if (frames_.empty()) {
            document = std::move(value);
            return charge(kValueCost + cost) ? &document : nullptr;
        }
        Frame& top = frames_.back();
        // A direct child of a table starts an entry and is built in entry_, so the table's
        // container stays empty in the document.
        if (top.table && !entry_) {
            if (++top.entries > kind_.maxEntries) {
                fail(HubFileError(
                    HubFileErrorCases::TooManyEntries{path_.string(), std::string(kind_.name), kind_.maxEntries}));
                return nullptr;
            }
            entry_.emplace(std::move(value));
            entryKey_ = top.container->is_object() ? std::move(key_) : std::string();
            // The entry's own frame is not pushed yet, so this is the depth to which the stack
            // returns when the entry is complete.
            entryDepth_ = frames_.size();
            entryCost_ = 0;
            return charge(kValueCost + cost) ? &*entry_ : nullptr;
        }
        if (top.container->is_object()) {
            if (!charge(kValueCost + kMemberCost + spilled(key_.size()) + cost)) return nullptr;
            // A repeated key finds the same slot, so the last value wins, though each one is
            // charged.
            json& slot = (*top.container)[key_];
            slot = std::move(value);
            return &slot;
        }
        if (!charge(kValueCost + cost)) return nullptr;
        top.container->push_back(std::move(value));
        return &top.container->back();
    }

    bool scalar(json value, std::uintmax_t cost = 0) {
        if (!place(std::move(value), cost)) return false;
        return deliverIfWhole();
    }

    bool open(json::value_t type, std::uintmax_t cost) {
        // The containers already open are counted before this one: with maxDepth 2, a third nested
        // one fails.
        if (frames_.size() >= kind_.maxDepth)
            return fail(
                HubFileError(HubFileErrorCases::TooDeep{path_.string(), std::string(kind_.name), kind_.maxDepth}));
        const bool inObject = !frames_.empty() && frames_.back().container->is_object();
        // A table path consists of object keys, so it cannot lead through an array or through
        // another table's entries; the top container counts as on the path.
        const bool onPath = frames_.empty() || (frames_.back().onPath && inObject && !frames_.back().table);
        // Copied before place(), which moves key_ away when an entry of an object table starts.
        std::string key = inObject ? key_ : std::string();
        const HubJsonTable* table = onPath ? tableAt(key, type == json::value_t::object) : nullptr;
        json* container = place(json(type), cost);
        if (!container) return false;
        frames_.push_back({container, std::move(key), onPath && !entry_, table});
        return true;
    }

    bool close() {
        frames_.pop_back();
        return deliverIfWhole();
    }

    bool deliverIfWhole() {
        // For a table at path "a" the frames are the top and "a", so entryDepth_ is 2. An array
        // entry makes it 3, and its close brings it back to 2: the entry is whole.
        if (!entry_ || frames_.size() != entryDepth_) return true;
        const HubJsonTable& table = *frames_.back().table;
        json value = std::move(*entry_);
        entry_.reset();
        // Delivered entries no longer weigh on the budget, but a single one can still exceed it
        // while it is being built.
        used_ -= entryCost_;
        table.entry(std::move(entryKey_), std::move(value));
        return true;
    }

    // The table whose path leads to a container opened with `key` under the open frames.
    const HubJsonTable* tableAt(const std::string& key, bool object) const {
        // Take the path "a", "b". When "b" opens inside "a", two frames are open, the top one with
        // an empty key and "a"; frames_[1] matches path[0], and key matches path[1]. An empty path
        // names the top container. The first matching table wins.
        const std::size_t depth = frames_.size();  // keys: frames_[1..] and then `key`
        for (const HubJsonTable& table : tables_) {
            if (table.object != object || table.path.size() != depth) continue;
            bool same = true;
            for (std::size_t i = 1; i < depth && same; ++i) same = table.path[i - 1] == frames_[i].key;
            if (same && (depth == 0 || table.path[depth - 1] == key)) return &table;
        }
        return nullptr;
    }

    // Path, kind and the tables are not copied and must outlive the builder.
    const fs::path& path_;
    const HubFileKind& kind_;
    std::span<const HubJsonTable> tables_;
    const std::uintmax_t budget_;
    std::uintmax_t used_ = 0;
    std::vector<Frame> frames_;
    std::string key_;
    std::optional<json> entry_;
    std::string entryKey_;
    std::size_t entryDepth_ = 0;
    std::uintmax_t entryCost_ = 0;
    std::optional<HubFileError> failure_;
    std::optional<json::parse_error> syntax_;
};

// The cap's refusal for a file too large; what the file system reported as it was.
[[noreturn]] void throwRefusal(const fs::path& path, const HubFileKind& kind, const fs::filesystem_error& error) {
    if (error.code() != std::errc::file_too_large) throw error;
    throw HubFileError(HubFileErrorCases::TooLarge{path.string(), std::string(kind.name), kind.maxBytes});
}

}  // namespace

std::string HubFileErrorCases::describe(const Payload& payload) {
    struct Describe {
        std::string operator()(const TooLarge& p) const {
            return p.path + " is larger than the " + sizeText(p.maxBytes) + " cap of a " + p.kind;
        }
        std::string operator()(const TooDeep& p) const {
            return p.path + " nests deeper than the " + std::to_string(p.maxDepth) + " levels allowed in a " + p.kind;
        }
        std::string operator()(const TooManyEntries& p) const {
            return p.path + " has more than the " + std::to_string(p.maxEntries) + " entries allowed in a " + p.kind;
        }
        // The text repeats kDocumentFactor and kDocumentSlack in words, so a change to either
        // belongs here too.
        std::string operator()(const TooCostly& p) const {
            return p.path + " would take more than " + sizeText(p.maxBytes) +
                   " to hold (the cap of 4 times its size and 64 KiB)";
        }
    };
    return std::visit(Describe{}, payload);
}

HubFileReader::HubFileReader(const fs::path& path, const HubFileKind& kind) {
    try {
        reader_ = std::make_unique<platform::BoundedFileReader>(path, kind.maxBytes);
    } catch (const fs::filesystem_error& error) {
        throwRefusal(path, kind, error);
    }
}

// Only the cap's refusal is caught; any other file system error still reaches the caller. After a
// refusal reader is empty and size is at least the cap plus one: with a cap of 100, a file that
// now has 80 bytes reports 101.
SizedHubFile openSizedHubFile(const fs::path& path, const HubFileKind& kind) {
    SizedHubFile file;
    try {
        file.reader.emplace(path, kind);
        file.size = file.reader->size();
    } catch (const HubFileError&) {
        // The file was over the cap when it was opened; its size now names it in the refusal, but
        // never below the cap, so that a file swapped for one of the right size since is still
        // refused rather than read through no reader.
        std::error_code error;
        const std::uintmax_t now = fs::file_size(path, error);
        file.size = std::max(error ? 0 : now, kind.maxBytes + 1);
    }
    return file;
}

std::string readHubFile(const fs::path& path, const HubFileKind& kind) {
    try {
        return platform::readBoundedFile(path, kind.maxBytes);
    } catch (const fs::filesystem_error& error) {
        throwRefusal(path, kind, error);
    }
}

// Feeds the parser up to 64 KiB at a time instead of first loading the text into a string. A 1 MiB
// file gets a budget of 4 MiB and 64 KiB.
json readHubJson(const fs::path& path, const HubFileKind& kind, std::span<const HubJsonTable> tables) {
    HubFileReader reader(path, kind);
    PieceBuffer pieces(reader);
    std::istream stream(&pieces);
    Builder builder(path, kind, tables, kDocumentFactor * reader.size() + kDocumentSlack);
    if (!json::sax_parse(stream, &builder)) builder.rethrow();
    return std::move(builder.document);
}

json parseHubJson(std::string_view text, const fs::path& path, const HubFileKind& kind,
                  std::span<const HubJsonTable> tables) {
    if (text.size() > kind.maxBytes)
        throw HubFileError(HubFileErrorCases::TooLarge{path.string(), std::string(kind.name), kind.maxBytes});
    Builder builder(path, kind, tables, kDocumentFactor * text.size() + kDocumentSlack);
    if (!json::sax_parse(text.begin(), text.end(), &builder)) builder.rethrow();
    return std::move(builder.document);
}

// Says whether key takes over id, and records it if so, so the caller must then store the value.
// Only keys that differ from the plain decimal text are remembered. For id 7 kept under "7", the
// key "07" sorts before it: it is refused when laterKeyWins_ is set and replaces it otherwise. The
// same key again replaces.
bool IdKeyOrder::replaces(std::int64_t id, const std::string& key, bool kept) {
    const std::string plain = std::to_string(id);
    if (kept) {
        const auto unusual = unusualKeys_.find(id);
        const std::string& previous = unusual != unusualKeys_.end() ? unusual->second : plain;
        if (key != previous && (key > previous) != laterKeyWins_) return false;
    }
    if (key == plain)
        unusualKeys_.erase(id);
    else
        unusualKeys_.insert_or_assign(id, key);
    return true;
}

}  // namespace vocalith
