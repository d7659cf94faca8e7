#pragma once
// Records of the speaker database: a speaker with its main embedding and bounded history of
// segment embeddings, one history entry, a flat snapshot for host code, and how known speakers are
// loaded. Plain values: a copy is independent.
#include "Vocalith/Shared/Download/DownloadProgress.hpp"  // saturatingAdd

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vocalith {

using Date = std::chrono::system_clock::time_point;

// The identifier read as a decimal integer: an optional "+" or "-", one or more ASCII digits and
// nothing else, within the 64-bit range; none otherwise.
std::optional<std::int64_t> numericSpeakerId(std::string_view id);

// Whether the embedding has energy enough to enter a history: sum of squares above 0.01.
bool passesEnergyGate(const std::vector<float>& embedding);

struct RawEmbedding {
    RawEmbedding() = default;
    // Stores the embedding L2-normalised.
    RawEmbedding(std::string segmentId, const std::vector<float>& embedding, Date timestamp);

    // A UUID as upper-case text.
    std::string segmentId;
    std::vector<float> embedding;
    Date timestamp{};
};

// Most entries a history is trimmed to.
inline constexpr std::size_t maxRawEmbeddings = 50;

struct SendableSpeaker;

// Equal and hashed by `id` alone.
struct Speaker {
    Speaker() = default;
    // A missing id becomes a fresh UUID, a missing name the id, missing dates the current time;
    // the embedding is stored L2-normalised.
    Speaker(std::optional<std::string> id, std::optional<std::string> name, const std::vector<float>& currentEmbedding,
            float duration = 0, std::optional<Date> createdAt = std::nullopt,
            std::optional<Date> updatedAt = std::nullopt, bool isPermanent = false);

    std::string id;
    std::string name;
    std::vector<float> currentEmbedding;
    float duration = 0;
    Date createdAt{};
    Date updatedAt{};
    std::int64_t updateCount = 1;
    std::vector<RawEmbedding> rawEmbeddings;
    bool isPermanent = false;

    // Gated by energy; drops the oldest entry once the history holds 50, then recomputes the main
    // embedding as the history mean.
    void addRawEmbedding(const RawEmbedding& raw);
    // The first entry of that segment, removed (the main embedding is recomputed when entries
    // remain), or none.
    std::optional<RawEmbedding> removeRawEmbedding(const std::string& segmentId);
    // Main embedding = normalised mean of the history entries of the first entry's length.
    void recalculateMainEmbedding();
    // Adds the segment to the history, then blends the new history mean towards it with `alpha`
    // kept by the mean; adds the duration and counts the update. Gated by energy.
    void updateMainEmbedding(float duration, const std::vector<float>& embedding, const std::string& segmentId,
                             float alpha);
    // Absorbs the other speaker's history (50 newest kept, newest first, when longer), duration
    // and update count.
    void mergeWith(const Speaker& other, const std::optional<std::string>& keepName = std::nullopt);
    SendableSpeaker toSendable() const;

    friend bool operator==(const Speaker& a, const Speaker& b) { return a.id == b.id; }
};

// Equal when both `id` and `name` are equal; hashed by `id`.
struct SendableSpeaker {
    SendableSpeaker(std::int64_t id, std::string name, float duration, std::vector<float> mainEmbedding, Date createdAt,
                    Date updatedAt);
    explicit SendableSpeaker(const Speaker& from);

    std::int64_t id;
    std::string name;
    float duration;
    std::vector<float> mainEmbedding;
    Date createdAt;
    Date updatedAt;

    // The name, or "Speaker #" and the id when the name is empty.
    std::string label() const;

    // The integer form of a speaker identifier: its number, else the absolute value of its hash
    // (stable within one process).
    static std::int64_t integerId(std::string_view id);
    // |hash|, the smallest 64-bit value taken to the largest.
    static std::int64_t absoluteHash(std::int64_t hash);

    friend bool operator==(const SendableSpeaker& a, const SendableSpeaker& b) {
        return a.id == b.id && a.name == b.name;
    }
};

enum class SpeakerInitializationMode { reset, merge, overwrite, skip };

// JSON objects with the field names as keys; dates as seconds since 1 January 2001, UUIDs as
// upper-case text. Reading requires every key, stores the values as they are (nothing normalised
// or trimmed) and raises nlohmann::json::exception on a missing key, a wrong type or a value out of
// range.
void to_json(nlohmann::ordered_json& json, const RawEmbedding& raw);
void from_json(const nlohmann::json& json, RawEmbedding& raw);
void from_json(const nlohmann::ordered_json& json, RawEmbedding& raw);
void to_json(nlohmann::ordered_json& json, const Speaker& speaker);
void from_json(const nlohmann::json& json, Speaker& speaker);
void from_json(const nlohmann::ordered_json& json, Speaker& speaker);

}  // namespace vocalith

template <>
struct std::hash<vocalith::Speaker> {
    std::size_t operator()(const vocalith::Speaker& s) const noexcept { return std::hash<std::string>{}(s.id); }
};

template <>
struct std::hash<vocalith::SendableSpeaker> {
    std::size_t operator()(const vocalith::SendableSpeaker& s) const noexcept {
        return std::hash<std::int64_t>{}(s.id);
    }
};
