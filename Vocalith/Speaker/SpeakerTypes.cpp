/*
 * Implements the speaker record, its segment history, the flat snapshot and their JSON forms. A
 * new segment passes the energy gate, joins the history, and the main embedding is rebuilt as the
 * history mean before being blended towards the segment. Adding, removing and merging entries end
 * in recalculateMainEmbedding, so the main embedding follows the history whenever there is one.
 * Reading JSON fills the fields directly and skips both the normalising constructors and that
 * recalculation.
 */
#include "Vocalith/Speaker/SpeakerTypes.hpp"

#include "Vocalith/Diarizer/JSONFields.hpp"
#include "Vocalith/Diarizer/Offline/Utils/VDSPOperations.hpp"
#include "platform/accel/VDSP.hpp"
#include "platform/host/Random.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

namespace vocalith {
namespace {

// A template because the plain and the ordered JSON are distinct types; one body keeps their
// reading rules identical.
template <class Json>
RawEmbedding readRaw(const Json& json) {
    using namespace jsonfields;
    RawEmbedding raw;
    raw.segmentId = readUUID(field(json, "segmentId"), "segmentId");
    raw.embedding = readFloats(field(json, "embedding"), "embedding");
    raw.timestamp = readDate(field(json, "timestamp"), "timestamp");
    return raw;
}

template <class Json>
Speaker readSpeaker(const Json& json) {
    using namespace jsonfields;
    Speaker s;
    s.id = readString(field(json, "id"), "id");
    s.name = readString(field(json, "name"), "name");
    s.currentEmbedding = readFloats(field(json, "currentEmbedding"), "currentEmbedding");
    s.duration = readFloat(field(json, "duration"), "duration");
    s.createdAt = readDate(field(json, "createdAt"), "createdAt");
    s.updatedAt = readDate(field(json, "updatedAt"), "updatedAt");
    s.updateCount = readInteger(field(json, "updateCount"), "updateCount");
    const auto& history = field(json, "rawEmbeddings");
    // Checked by hand because iterating would not fail on other types: a null would pass as an
    // empty history, and an object would yield its values.
    if (!history.is_array()) throw nlohmann::json::type_error::create(302, "not an array: rawEmbeddings", nullptr);
    for (const auto& entry : history) s.rawEmbeddings.push_back(readRaw(entry));
    s.isPermanent = readBool(field(json, "isPermanent"), "isPermanent");
    return s;
}

}  // namespace

// "+7" and "007" both read as 7 and "-3" as -3; an empty text, a lone sign and " 7" give none.
std::optional<std::int64_t> numericSpeakerId(std::string_view id) {
    std::string_view digits = id;
    const bool negative = !digits.empty() && digits.front() == '-';
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    // Parsed with its sign so that the smallest value, which has no positive counterpart, reads.
    std::string text = negative ? "-" : "";
    // The plus sign is left out on purpose, since std::from_chars does not accept one.
    text += digits;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Catches digit strings beyond 64 bits, such as 9223372036854775808, which pass the character
    // check above.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool passesEnergyGate(const std::vector<float>& embedding) {
    return platform::vdsp::svesq(embedding.data(), embedding.size()) > 0.01f;
}

RawEmbedding::RawEmbedding(std::string segmentId, const std::vector<float>& embedding, Date timestamp)
    : segmentId(std::move(segmentId)), embedding(VDSPOperations::l2Normalize(embedding)), timestamp(timestamp) {}

Speaker::Speaker(std::optional<std::string> id, std::optional<std::string> name,
                 const std::vector<float>& currentEmbedding, float duration, std::optional<Date> createdAt,
                 std::optional<Date> updatedAt, bool isPermanent)
    : duration(duration), isPermanent(isPermanent) {
    // Read once, so a speaker built without dates has equal creation and update times.
    const Date now = std::chrono::system_clock::now();
    this->id = id ? std::move(*id) : platform::uuidString();
    // Must follow the id assignment, which may just have generated the id used here as the name.
    this->name = name ? std::move(*name) : this->id;
    this->currentEmbedding = VDSPOperations::l2Normalize(currentEmbedding);
    this->createdAt = createdAt.value_or(now);
    this->updatedAt = updatedAt.value_or(now);
}

// A rejected entry changes nothing, not even updatedAt. A full history loses its front entry
// before the new one is appended, so 50 entries stay 50.
void Speaker::addRawEmbedding(const RawEmbedding& raw) {
    if (!passesEnergyGate(raw.embedding)) return;
    if (rawEmbeddings.size() >= maxRawEmbeddings) rawEmbeddings.erase(rawEmbeddings.begin());
    rawEmbeddings.push_back(raw);
    recalculateMainEmbedding();
}

std::optional<RawEmbedding> Speaker::removeRawEmbedding(const std::string& segmentId) {
    const auto found = std::find_if(rawEmbeddings.begin(), rawEmbeddings.end(),
                                    [&](const RawEmbedding& raw) { return raw.segmentId == segmentId; });
    if (found == rawEmbeddings.end()) return std::nullopt;
    RawEmbedding removed = std::move(*found);
    rawEmbeddings.erase(found);
    // Does nothing once the history is empty, so removing the last entry leaves the main embedding
    // and updatedAt as they were.
    recalculateMainEmbedding();
    return removed;
}

// Sums the entries, divides by how many were used and normalises: {1, 0} and {0, 1} give mean
// {0.5, 0.5}, stored as about {0.707, 0.707}.
void Speaker::recalculateMainEmbedding() {
    if (rawEmbeddings.empty()) return;
    const std::size_t dimension = rawEmbeddings.front().embedding.size();
    if (dimension == 0) return;
    std::vector<float> sum(dimension, 0.0f);
    std::size_t count = 0;
    for (const auto& raw : rawEmbeddings) {
        // The first entry sets the length. With lengths 256, 256 and 128 the third is skipped and
        // the divisor is 2.
        if (raw.embedding.size() != dimension) continue;
        platform::vdsp::vadd(sum.data(), raw.embedding.data(), sum.data(), dimension);
        ++count;
    }
    if (count == 0) return;
    platform::vdsp::vsdiv(sum.data(), static_cast<float>(count), sum.data(), dimension);
    currentEmbedding = VDSPOperations::l2Normalize(sum);
    updatedAt = std::chrono::system_clock::now();
}

void Speaker::updateMainEmbedding(float duration, const std::vector<float>& embedding, const std::string& segmentId,
                                  float alpha) {
    // Gated on the raw input, because after normalising any nonzero embedding has energy near 1
    // and the gate in addRawEmbedding could no longer spot a weak one.
    if (!passesEnergyGate(embedding)) return;
    const auto normalized = VDSPOperations::l2Normalize(embedding);
    addRawEmbedding(RawEmbedding(segmentId, normalized, std::chrono::system_clock::now()));
    // The blend starts from the history mean just recomputed.
    if (currentEmbedding.size() == normalized.size()) {
        // With alpha 0.9, mean {0.6, 0.8} and segment {1, 0} the blend is {0.64, 0.72}. Its length
        // is about 0.96, hence the renormalising below.
        for (std::size_t i = 0; i < normalized.size(); ++i)
            currentEmbedding[i] = alpha * currentEmbedding[i] + (1 - alpha) * normalized[i];
        currentEmbedding = VDSPOperations::l2Normalize(currentEmbedding);
    }
    this->duration += duration;
    updatedAt = std::chrono::system_clock::now();
    updateCount = saturatingAdd(updateCount, 1);
}

// Keeps this speaker's id, creation date and permanent flag. Histories of 20 and 20 are simply
// joined, own entries first; 30 and 30 make 60, which are sorted and lose the 10 oldest.
void Speaker::mergeWith(const Speaker& other, const std::optional<std::string>& keepName) {
    std::vector<RawEmbedding> combined = rawEmbeddings;
    combined.insert(combined.end(), other.rawEmbeddings.begin(), other.rawEmbeddings.end());
    if (combined.size() > maxRawEmbeddings) {
        // Stable, so among equal timestamps this speaker's entries stay ahead and are the last to
        // be cut.
        std::stable_sort(combined.begin(), combined.end(),
                         [](const RawEmbedding& a, const RawEmbedding& b) { return a.timestamp > b.timestamp; });
        combined.resize(maxRawEmbeddings);
    }
    rawEmbeddings = std::move(combined);
    duration += other.duration;
    if (keepName) name = *keepName;
    recalculateMainEmbedding();
    updatedAt = std::chrono::system_clock::now();
    updateCount = saturatingAdd(updateCount, other.updateCount);
}

// Defined here because SendableSpeaker is still an incomplete type where the header declares this
// method.
SendableSpeaker Speaker::toSendable() const { return SendableSpeaker(*this); }

SendableSpeaker::SendableSpeaker(std::int64_t id, std::string name, float duration, std::vector<float> mainEmbedding,
                                 Date createdAt, Date updatedAt)
    : id(id),
      name(std::move(name)),
      duration(duration),
      mainEmbedding(std::move(mainEmbedding)),
      createdAt(createdAt),
      updatedAt(updatedAt) {}

// Drops history, update count and permanence. Different text ids may map to one integer: "7" and
// "007" both become 7.
SendableSpeaker::SendableSpeaker(const Speaker& from)
    : SendableSpeaker(integerId(from.id), from.name, from.duration, from.currentEmbedding, from.createdAt,
                      from.updatedAt) {}

std::string SendableSpeaker::label() const { return name.empty() ? "Speaker #" + std::to_string(id) : name; }

// A numeric id keeps its sign, so "-3" stays -3; just the hash, which can turn negative in the
// signed cast, is made non-negative.
std::int64_t SendableSpeaker::integerId(std::string_view id) {
    if (const auto number = numericSpeakerId(id)) return *number;
    return absoluteHash(static_cast<std::int64_t>(std::hash<std::string_view>{}(id)));
}

std::int64_t SendableSpeaker::absoluteHash(std::int64_t hash) {
    // Negating the smallest value would overflow, which is undefined for signed integers.
    if (hash == std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::max();
    return hash < 0 ? -hash : hash;
}

void to_json(nlohmann::ordered_json& json, const RawEmbedding& raw) {
    json = nlohmann::ordered_json::object();
    json["segmentId"] = raw.segmentId;
    json["embedding"] = jsonfields::floatsJSON(raw.embedding);
    json["timestamp"] = jsonfields::dateJSON(raw.timestamp);
}

// Assigned after the whole entry has been read, so an exception leaves the target unchanged.
void from_json(const nlohmann::json& json, RawEmbedding& raw) { raw = readRaw(json); }
void from_json(const nlohmann::ordered_json& json, RawEmbedding& raw) { raw = readRaw(json); }

void to_json(nlohmann::ordered_json& json, const Speaker& s) {
    json = nlohmann::ordered_json::object();
    json["id"] = s.id;
    json["name"] = s.name;
    json["currentEmbedding"] = jsonfields::floatsJSON(s.currentEmbedding);
    json["duration"] = jsonNumber(s.duration);
    json["createdAt"] = jsonfields::dateJSON(s.createdAt);
    json["updatedAt"] = jsonfields::dateJSON(s.updatedAt);
    json["updateCount"] = s.updateCount;
    auto history = nlohmann::ordered_json::array();
    // Written in history order, which readSpeaker restores; the order matters because the front
    // entry leaves first and sets the embedding length.
    for (const auto& raw : s.rawEmbeddings) {
        nlohmann::ordered_json entry;
        to_json(entry, raw);
        history.push_back(std::move(entry));
    }
    json["rawEmbeddings"] = std::move(history);
    json["isPermanent"] = s.isPermanent;
}

void from_json(const nlohmann::json& json, Speaker& s) { s = readSpeaker(json); }
void from_json(const nlohmann::ordered_json& json, Speaker& s) { s = readSpeaker(json); }

}  // namespace vocalith
