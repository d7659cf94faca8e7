#include "sidecar/Sources/AudioTapCore/EventSink.hpp"

#include "Vocalith/Shared/DecimalText.hpp"
#include "Vocalith/Shared/TextUtils.hpp"
#include "platform/host/FileDescriptor.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <unistd.h>

namespace tandu {
namespace {

struct OutputState {
    std::mutex lock;  // the standard-output lock: one line at a time
    std::function<void()> closedHandler;
    bool closed = false;
};

OutputState& outputState() {
    static OutputState state;
    return state;
}

// A JSON string: the text quoted and escaped as the JSON library writes it.
std::string jsonString(const std::string& text) { return nlohmann::json(text).dump(); }

// The shortest text that reads back to the same double (the JSON library's own writer does not
// always find it: 848.636685 came out as 848.6366850000001), with ".0" on a whole number so that
// it reads as a number with a fraction, as before.
std::string jsonDouble(double value) {
    char buffer[64];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, written.ptr);
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

}  // namespace

Event namedEvent(std::string name) { return Event{{"event", std::move(name)}}; }

EventValue eventNumber(float value) { return vocalith::jsonNumber(value); }

EventValue eventSeconds(double seconds) {
    if (!std::isfinite(seconds)) return seconds;
    // Finer than a sample at 16 kHz (62.5 µs); beyond 2^53 µs (285 years) no fraction is left to round.
    const double micros = std::round(seconds * 1e6);
    return std::abs(micros) < 9007199254740992.0 ? micros / 1e6 : seconds;
}

std::optional<std::string> serializedEvent(const Event& event) {
    std::string line = "{";
    for (const auto& [key, value] : event) {
        if (!vocalith::isValidUTF8(key)) return std::nullopt;
        if (line.size() > 1) line += ',';
        line += jsonString(key);
        line += ':';
        if (const auto* text = std::get_if<std::string>(&value)) {
            if (!vocalith::isValidUTF8(*text)) return std::nullopt;
            line += jsonString(*text);
        } else if (const auto* integer = std::get_if<std::int64_t>(&value)) {
            line += std::to_string(*integer);
        } else if (const auto* number = std::get_if<double>(&value)) {
            if (!std::isfinite(*number)) return std::nullopt;
            line += jsonDouble(*number);
        } else {
            line += std::get<bool>(value) ? "true" : "false";
        }
    }
    return line + "}";
}

void StdoutEventSink::emit(const Event& event) {
    auto line = serializedEvent(event);
    if (!line) return;
    *line += '\n';
    std::function<void()> handler;
    {
        auto& state = outputState();
        std::lock_guard guard(state.lock);
        if (state.closed) return;
        if (platform::writeAll(fd_, line->data(), line->size()) != EPIPE) return;
        state.closed = true;
        handler = std::move(state.closedHandler);
    }
    if (handler) handler();
}

void StdoutEventSink::setOutputClosedHandler(std::function<void()> handler) {
    auto& state = outputState();
    std::lock_guard guard(state.lock);
    state.closedHandler = std::move(handler);
}

bool StdoutEventSink::outputClosed() {
    auto& state = outputState();
    std::lock_guard guard(state.lock);
    return state.closed;
}

void StdoutEventSink::resetOutputState() {
    auto& state = outputState();
    std::lock_guard guard(state.lock);
    state.closed = false;
    state.closedHandler = nullptr;
}

void RecordingEventSink::emit(const Event& event) {
    std::lock_guard guard(lock);
    _events.push_back(event);
}

std::vector<Event> RecordingEventSink::events() const {
    std::lock_guard guard(lock);
    return _events;
}

std::vector<Event> RecordingEventSink::events(const std::string& named) const {
    std::vector<Event> matching;
    for (auto& event : events()) {
        const auto found = event.find("event");
        if (found == event.end()) continue;
        const auto* name = std::get_if<std::string>(&found->second);
        if (name && *name == named) matching.push_back(std::move(event));
    }
    return matching;
}

void RecordingEventSink::clear() {
    std::lock_guard guard(lock);
    _events.clear();
}

}  // namespace tandu
