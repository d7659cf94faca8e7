#pragma once
// Events of the sidecar protocol and the sinks that take them. An event is a flat dictionary of
// strings, integers, numbers and booleans whose "event" member names it; the parent application
// reads one compact JSON object per line on standard output.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tandu {

using EventValue = std::variant<std::string, std::int64_t, double, bool>;
using Event = std::map<std::string, EventValue>;

// {"event": name}.
Event namedEvent(std::string name);
// A float member: widened so that it prints as the float's own shortest text.
EventValue eventNumber(float value);
// A time in seconds, to the microsecond: a sum of frame lengths prints as the decimal it stands for
// (0.48 + 0.08 as 0.56, not 0.5599999999999999), in the shortest text that reads back.
EventValue eventSeconds(double seconds);

// The compact JSON line of an event, without the newline. None when the event cannot be written
// faithfully: a number that is not finite (JSON has none) or a key or text that is not UTF-8.
std::optional<std::string> serializedEvent(const Event& event);

class EventSink {
public:
    virtual ~EventSink() = default;
    // Never reports whether delivery succeeded.
    virtual void emit(const Event& event) = 0;
};

// Writes each event as one line on a file descriptor (standard output), text and newline in one
// write under the process-wide standard-output lock. Events that cannot be serialised are
// dropped without a word.
class StdoutEventSink final : public EventSink {
public:
    explicit StdoutEventSink(int fd = 1) : fd_(fd) {}
    void emit(const Event& event) override;

    // Called once, on the emitting thread, when a write finds the reader gone (EPIPE): the
    // parent has exited. Lines after that are dropped.
    static void setOutputClosedHandler(std::function<void()> handler);
    static bool outputClosed();
    // Forgets a closed output and the handler (tests).
    static void resetOutputState();

private:
    int fd_;
};

class RecordingEventSink final : public EventSink {
public:
    RecordingEventSink() = default;
    void emit(const Event& event) override;
    std::vector<Event> events() const;
    // In emission order, the events whose "event" is a string equal to name.
    std::vector<Event> events(const std::string& named) const;
    void clear();

private:
    mutable std::mutex lock;
    std::vector<Event> _events;
};

}  // namespace tandu
