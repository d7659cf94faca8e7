/*
 * Checks how events become JSON lines and how sinks deliver them. An event goes through
 * serializedEvent, which yields one line or refuses the event, and StdoutEventSink writes the
 * accepted lines to a descriptor, here the writing end of a pipe that the test reads back. Whether
 * the output is closed, and the handler told of it, is state of the process and not of one sink,
 * so the tests that write to a pipe reset it when they end. RecordingEventSink is checked by
 * itself, since it keeps events in memory.
 */
#include "sidecar/Sources/AudioTapCore/EventSink.hpp"

#include <atomic>
#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits>
#include <nlohmann/json.hpp>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using tandu::Event;
using tandu::namedEvent;
using tandu::RecordingEventSink;
using tandu::serializedEvent;
using tandu::StdoutEventSink;

// The reading end of a pipe drained into a string; the writing end is handed to a sink.
class Pipe {
public:
    Pipe() {
        if (::pipe2(ends_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    }
    ~Pipe() {
        closeRead();
        closeWrite();
    }
    int writeEnd() const { return ends_[1]; }
    // Setting the descriptor to -1 makes a second call harmless. The destructor closes both ends
    // again after a test has already closed one, and by then the number could belong to another
    // open file.
    void closeRead() {
        if (ends_[0] >= 0) ::close(ends_[0]);
        ends_[0] = -1;
    }
    void closeWrite() {
        if (ends_[1] >= 0) ::close(ends_[1]);
        ends_[1] = -1;
    }
    // Closes the writing end first, because a read reports the end of the stream only when no
    // writer is left; otherwise readAll() would block forever. Everything must already be written
    // and fit in the pipe, since nothing reads before this call.
    std::string drain() {
        closeWrite();
        return readAll();
    }
    // Reads until every writing end is closed.
    std::string readAll() {
        std::string text;
        char buffer[4096];
        // Zero is the end of the stream and a negative count an error; both end the loop, and the
        // text read so far is returned.
        ssize_t n;
        while ((n = ::read(ends_[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
        return text;
    }

private:
    int ends_[2] = {-1, -1};
};

// Restores the process-wide output state that a test changes.
struct OutputStateReset {
    // Tests declare this before the pipe and the sink, so it is destroyed after them and the reset
    // comes last.
    ~OutputStateReset() { StdoutEventSink::resetOutputState(); }
};

// The expected lines also fix the key order: keys come out sorted, whatever order the event lists
// them in. Integers have no fraction, while the double 3.0 keeps its ".0". The float 0.1f, which
// widens to 0.10000000149011612, must print as 0.1 after eventNumber.
TEST(SerializedEvent, WritesCompactJsonWithTheNumberForms) {
    struct Case {
        Event event;
        // Empty when the whole event must be refused, not merely the field that cannot be written.
        std::optional<std::string> line;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {namedEvent("ready"), "{\"event\":\"ready\"}"},
        {{{"event", std::string("model_progress")},
          {"percent", std::int64_t{100}},
          {"bytes_total", std::int64_t{564000000}}},
         "{\"bytes_total\":564000000,\"event\":\"model_progress\",\"percent\":100}"},
        {{{"event", std::string("x")}, {"ts", 3.0}, {"flag", true}}, "{\"event\":\"x\",\"flag\":true,\"ts\":3.0}"},
        {{{"event", std::string("x")}, {"v", tandu::eventNumber(0.1f)}}, "{\"event\":\"x\",\"v\":0.1}"},
        {{{"event", std::string("x")}, {"text", std::string("a\"b\n\u00e9")}},
         "{\"event\":\"x\",\"text\":\"a\\\"b\\n\u00e9\"}"},
        // JSON would write null for these, or throw on the text: the event is dropped instead.
        {{{"event", std::string("x")}, {"ts", nan}}, std::nullopt},
        {{{"event", std::string("x")}, {"ts", -inf}}, std::nullopt},
        {{{"event", std::string("x")}, {"text", std::string("bad \xff")}}, std::nullopt},
        {{{"event", std::string("x")}, {std::string("k\xc3"), true}}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto line = serializedEvent(c.event);
        EXPECT_EQ(line, c.line);
    }
}

// A time made of frame lengths, added one by one as a recogniser's token times are (start plus a
// frame), prints as the decimal it stands for. Sweep: frame lengths of the recognisers (80, 40, 10 ms
// and a 4096-sample buffer's 1/48000 s multiples rounded to the µs) x frame counts over ten hours,
// against the decimal written from whole microseconds.
TEST(SerializedEvent, TimesPrintAsTheDecimalOfTheirMicroseconds) {
    // Uses integers only, so the expected text carries no rounding of its own. Adding 1000000
    // keeps the leading zeros: 1040000 gives "1." and, from "1040000" without its first digit,
    // "040000", trimmed to "1.04". A whole second keeps one zero, as in "3.0".
    const auto decimal = [](std::int64_t micros) {
        std::string text = std::to_string(micros / 1000000) + ".";
        std::string fraction = std::to_string(1000000 + micros % 1000000).substr(1);
        while (fraction.size() > 1 && fraction.back() == '0') fraction.pop_back();
        return text + fraction;
    };
    for (const std::int64_t frameMicros : {80000, 40000, 10000, 85333, 560000}) {
        const double frame = static_cast<double>(frameMicros) / 1e6;
        // The step is 1 up to k = 97 and then grows by about one percent of k, so small counts are
        // all tried and ten hours are still reached in few steps.
        for (std::int64_t k = 0; k < 36000000000 / frameMicros; k += 1 + k / 97) {
            const double start = frame * static_cast<double>(k);
            // Multiplying and then adding rounds twice, so the sum can miss the double nearest to
            // the decimal; eventSeconds has to absorb that difference.
            const double end = start + frame;
            const auto line = serializedEvent({{"event", std::string("x")}, {"ts", tandu::eventSeconds(end)}});
            ASSERT_EQ(line, "{\"event\":\"x\",\"ts\":" + decimal((k + 1) * frameMicros) + "}")
                << frameMicros << " us x " << (k + 1);
        }
    }
    // Not a number stays one, and is refused as before.
    EXPECT_EQ(serializedEvent({{"event", std::string("x")}, {"ts", tandu::eventSeconds(std::nan(""))}}), std::nullopt);
    // Negative times are rounded to their decimal too. The next value lies far beyond a 64-bit
    // count of microseconds and must come back unchanged.
    EXPECT_EQ(std::get<double>(tandu::eventSeconds(-0.5599999999999999)), -0.56);
    EXPECT_EQ(std::get<double>(tandu::eventSeconds(1e300)), 1e300);
}

TEST(StdoutEventSink, WritesOneLinePerEventAndDropsWhatCannotBeWritten) {
    OutputStateReset reset;
    Pipe pipe;
    StdoutEventSink sink(pipe.writeEnd());
    sink.emit(namedEvent("starting"));
    // The refused event must leave no trace between its neighbours, not even an empty line.
    sink.emit({{"event", std::string("x")}, {"v", std::numeric_limits<double>::infinity()}});
    sink.emit(namedEvent("ready"));
    EXPECT_EQ(pipe.drain(), "{\"event\":\"starting\"}\n{\"event\":\"ready\"}\n");
}

TEST(StdoutEventSink, LinesFromManyThreadsArriveWhole) {
    OutputStateReset reset;
    Pipe pipe;
    StdoutEventSink sink(pipe.writeEnd());
    std::string collected;
    std::thread reader([&] { collected = pipe.readAll(); });
    // The reader drains concurrently so that the writers never fill the pipe.
    constexpr int kThreads = 4, kEvents = 300;
    const std::string text(3000, 'y');
    {
        // The jthreads join as this block ends, so the writing end is closed only after the last
        // emit. That close lets readAll() return, and only after the join is it sound to look at
        // collected.
        std::vector<std::jthread> writers;
        for (int t = 0; t < kThreads; ++t)
            writers.emplace_back([&, t] {
                for (int i = 0; i < kEvents; ++i)
                    sink.emit({{"event", std::string("e")}, {"thread", std::int64_t{t}}, {"text", text}});
            });
    }
    pipe.closeWrite();
    reader.join();
    int lines = 0;
    size_t start = 0;
    for (size_t end; (end = collected.find('\n', start)) != std::string::npos; start = end + 1) {
        const auto json = nlohmann::json::parse(collected.substr(start, end - start));
        EXPECT_EQ(json.at("text"), text);
        ++lines;
    }
    // The loop leaves start just past the last newline; equality means no unfinished line follows
    // it.
    EXPECT_EQ(start, collected.size());
    EXPECT_EQ(lines, kThreads * kEvents);
}

TEST(StdoutEventSink, AReaderThatIsGoneClosesTheOutputOnce) {
    OutputStateReset reset;
    std::atomic<int> calls = 0;
    StdoutEventSink::setOutputClosedHandler([&] { ++calls; });
    // By default a write to a pipe without a reader kills the process with SIGPIPE. Ignored, the
    // signal gives way to a failed write that the sink can notice.
    const auto previous = std::signal(SIGPIPE, SIG_IGN);
    {
        Pipe pipe;
        pipe.closeRead();
        StdoutEventSink sink(pipe.writeEnd());
        sink.emit(namedEvent("ready"));
        // This second emit meets an output already closed and must not call the handler again.
        sink.emit(namedEvent("stopped"));
    }
    std::signal(SIGPIPE, previous);
    EXPECT_TRUE(StdoutEventSink::outputClosed());
    EXPECT_EQ(calls.load(), 1);
}

TEST(RecordingEventSink, FiltersByNameInEmissionOrder) {
    RecordingEventSink sink;
    sink.emit(namedEvent("starting"));
    sink.emit(namedEvent("ready"));
    // An "event" that is not a string, and an event without that key, match no name but still
    // count among the five recorded.
    sink.emit({{"event", std::int64_t{1}}});
    sink.emit({{"state", std::string("ready")}});
    sink.emit({{"event", std::string("ready")}, {"n", std::int64_t{2}}});
    const auto ready = sink.events("ready");
    ASSERT_EQ(ready.size(), 2u);
    EXPECT_EQ(ready[0], namedEvent("ready"));
    EXPECT_EQ(std::get<std::int64_t>(ready[1].at("n")), 2);
    EXPECT_EQ(sink.events().size(), 5u);
    sink.clear();
    EXPECT_TRUE(sink.events().empty());
}

}  // namespace
