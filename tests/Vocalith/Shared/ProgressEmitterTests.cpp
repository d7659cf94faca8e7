/*
 * Exercises ProgressEmitter and the stream it hands out through whole sessions. Opening a session
 * puts 0.0 on the stream, reports follow, and finishing adds 1.0 and ends it, while failing ends
 * it with the given exception. One test reads from a second thread while the emitter is still
 * reporting.
 */
#include "Vocalith/Shared/ProgressEmitter.hpp"

#include <gtest/gtest.h>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using vocalith::ProgressEmitter;
using vocalith::ProgressStream;

// Collects values until the stream reports its end, so the session must be finished by this or
// another thread.
std::vector<double> drain(ProgressStream& stream) {
    std::vector<double> values;
    while (auto value = stream.next()) values.push_back(*value);
    return values;
}

TEST(ProgressEmission, SessionYieldsZeroReportsAndOne) {
    ProgressEmitter emitter;
    emitter.report(0.3);  // no session yet: nothing
    const auto stream = emitter.ensureSession();
    EXPECT_EQ(emitter.ensureSession(), stream);  // same stream, 0.0 written once
    emitter.report(0.5);
    emitter.report(1.7);
    emitter.report(-0.2);
    emitter.finishSession();
    emitter.finishSession();  // does nothing
    emitter.report(0.9);      // after the session: nothing
    // Reading after the finish still yields the five values: the stream keeps them until they are
    // taken. The 0.3 and 0.9 reported outside the session are absent.
    EXPECT_EQ(drain(*stream), (std::vector<double>{0.0, 0.5, 1.0, 0.0, 1.0}));

    const auto next = emitter.ensureSession();
    EXPECT_NE(next, stream);
    emitter.finishSession();
    EXPECT_EQ(drain(*next), (std::vector<double>{0.0, 1.0}));
}

TEST(ProgressEmission, FailureEndsTheIterationWithTheError) {
    ProgressEmitter emitter;
    const auto stream = emitter.ensureSession();
    emitter.report(0.25);
    emitter.failSession(std::make_exception_ptr(std::runtime_error("decoder failed")));
    // The failure has already closed the session, so this must not put a 1.0 ahead of or in place
    // of the error.
    emitter.finishSession();  // idle again: no 1.0
    EXPECT_EQ(stream->next(), 0.0);
    EXPECT_EQ(stream->next(), 0.25);
    try {
        stream->next();
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "decoder failed");
    }
    emitter.failSession(nullptr);  // without a session: harmless
}

TEST(ProgressEmission, ConsumerOnAnotherThreadSeesValuesInOrder) {
    ProgressEmitter emitter;
    const auto stream = emitter.ensureSession();
    std::vector<double> seen;
    std::jthread consumer([&] { seen = drain(*stream); });
    for (int i = 1; i < 100; ++i) emitter.report(i / 100.0);
    emitter.finishSession();
    consumer.join();
    ASSERT_EQ(seen.size(), 101u);
    // Writing i + 1 < size() avoids the unsigned wrap that size() - 1 would have on an empty
    // vector.
    for (size_t i = 0; i + 1 < seen.size(); ++i) EXPECT_LE(seen[i], seen[i + 1]);
    EXPECT_EQ(seen.back(), 1.0);
}

}  // namespace
