/*
 * Exercises a channel that passes values from a sender to a receiver, with a second thread where
 * waiting matters. Values go in through send and come out through next until finish, finish with
 * an error, or cancel ends the channel. The first end wins: later ends change nothing, send
 * returns false and the termination hook is not called again. Finishing still lets buffered values
 * out, while cancelling drops them.
 */
#include "platform/concurrency/Channel.hpp"

#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using platform::Channel;
using platform::ChannelTermination;

// Collects until next gives nullopt, so somebody has to end the channel or this does not return.
// An error end throws out of here and loses the values gathered so far.
std::vector<int> drain(Channel<int>& channel) {
    std::vector<int> values;
    while (auto value = channel.next()) values.push_back(*value);
    return values;
}

TEST(Channel, GivesTheValuesInOrderThenTheEnd) {
    Channel<int> channel;
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(channel.send(i));
    channel.finish();
    EXPECT_FALSE(channel.send(9));                                        // after the end: dropped
    channel.finish(std::make_exception_ptr(std::runtime_error("late")));  // no effect
    EXPECT_EQ(drain(channel), (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(channel.next(), std::nullopt);  // the end stays the end
}

TEST(Channel, GivesTheValuesThenTheError) {
    Channel<std::string> channel;
    channel.send("a");
    channel.send("b");
    channel.finish(std::make_exception_ptr(std::runtime_error("broken")));
    EXPECT_EQ(channel.next(), "a");
    EXPECT_EQ(channel.next(), "b");
    // Asked twice because the error must stay: a second next throws it again instead of reporting
    // a plain end.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            channel.next();
            FAIL();
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "broken");
        }
    }
}

TEST(Channel, TerminationHookRunsOnceForEitherSide) {
    struct Case {
        const char* name;
        bool consumerStops;
        ChannelTermination expected;
    };
    for (const Case& c : {Case{"producer finishes", false, ChannelTermination::finished},
                          Case{"consumer stops", true, ChannelTermination::cancelled}}) {
        SCOPED_TRACE(c.name);
        Channel<int> channel;
        std::vector<ChannelTermination> seen;
        channel.onTermination([&](ChannelTermination how) { seen.push_back(how); });
        channel.send(1);
        if (c.consumerStops) {
            channel.cancel();
            EXPECT_FALSE(channel.send(2));
            EXPECT_EQ(channel.next(), std::nullopt);  // buffered values dropped
        }
        // In the first case this finish is the real end; in the second, cancel came before it and
        // these three calls are all late. Either way seen must hold one entry.
        channel.finish();
        channel.cancel();
        channel.finish(std::make_exception_ptr(std::runtime_error("x")));
        EXPECT_EQ(seen, (std::vector<ChannelTermination>{c.expected}));
        // A hook installed after the end runs at once with how it ended.
        std::vector<ChannelTermination> late;
        channel.onTermination([&](ChannelTermination how) { late.push_back(how); });
        EXPECT_EQ(late, (std::vector<ChannelTermination>{c.expected}));
    }
}

TEST(Channel, HookMayReenterTheChannel) {
    Channel<int> channel;
    bool sawRefusal = false;
    // The end must be recorded before the hook runs, or send would accept the 3. A hook called
    // under a non-recursive lock that send also takes would deadlock here.
    channel.onTermination([&](ChannelTermination) { sawRefusal = !channel.send(3) && channel.isTerminated(); });
    channel.finish();
    EXPECT_TRUE(sawRefusal);
}

TEST(Channel, ConsumerOnAnotherThreadSeesEveryValue) {
    Channel<int> channel;
    std::vector<int> seen;
    std::jthread consumer([&] { seen = drain(channel); });
    for (int i = 0; i < 1000; ++i) channel.send(i);
    channel.finish();
    // Join before reading seen, which the consumer assigns without a lock.
    consumer.join();
    ASSERT_EQ(seen.size(), 1000u);
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(seen[i], i);
}

TEST(Channel, StopRequestEndsTheWaitAndCancels) {
    Channel<int> channel;
    std::vector<ChannelTermination> seen;
    channel.onTermination([&](ChannelTermination how) { seen.push_back(how); });
    std::stop_source source;
    bool cancelled = false;
    std::jthread consumer([&] {
        try {
            channel.next(source.get_token());
        } catch (const platform::CancellationError&) {
            cancelled = true;
        }
    });
    // Nothing waits for the consumer to reach next, so the stop may land before or during its
    // wait; both must throw.
    source.request_stop();
    consumer.join();
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(seen, (std::vector<ChannelTermination>{ChannelTermination::cancelled}));
    EXPECT_FALSE(channel.send(1));
}

TEST(Channel, ReleasingTheLastConsumerHandleCancels) {
    auto channel = std::make_shared<Channel<int>>();
    std::vector<ChannelTermination> seen;
    channel->onTermination([&](ChannelTermination how) { seen.push_back(how); });
    {
        // The handle counts its owners apart from channel, which stays alive throughout, so
        // dropping the last handle copy is what cancels.
        auto handle = platform::consumerHandle(channel);
        auto copy = handle;
        EXPECT_EQ(copy.get(), channel.get());
        channel->send(1);
        EXPECT_EQ(copy->next(), 1);
        handle.reset();
        EXPECT_TRUE(seen.empty());  // one copy still held
    }
    EXPECT_EQ(seen, (std::vector<ChannelTermination>{ChannelTermination::cancelled}));
    EXPECT_FALSE(channel->send(2));
}

}  // namespace
