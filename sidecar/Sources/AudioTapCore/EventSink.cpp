#include "sidecar/Sources/AudioTapCore/EventSink.hpp"

#include "Vocalith/Shared/DecimalText.hpp"
#include "Vocalith/Shared/TextUtils.hpp"
#include "platform/host/FileDescriptor.hpp"

#include <cerrno>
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

}  // namespace

Event namedEvent(std::string name) { return Event{{"event", std::move(name)}}; }

EventValue eventNumber(float value) { return vocalith::jsonNumber(value); }

std::optional<std::string> serializedEvent(const Event& event) {
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [key, value] : event) {
        if (!vocalith::isValidUTF8(key)) return std::nullopt;
        if (const auto* text = std::get_if<std::string>(&value)) {
            if (!vocalith::isValidUTF8(*text)) return std::nullopt;
            object[key] = *text;
        } else if (const auto* integer = std::get_if<std::int64_t>(&value)) {
            object[key] = *integer;
        } else if (const auto* number = std::get_if<double>(&value)) {
            if (!std::isfinite(*number)) return std::nullopt;
            object[key] = *number;
        } else {
            object[key] = std::get<bool>(value);
        }
    }
    try {
        return object.dump();
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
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
