#include "platform/log/MemoryLogSink.hpp"

#include <gtest/gtest.h>

namespace {

TEST(PlatformSystemLog, RecordsReachTheSinkInstalledAfterTheHandleWasMade) {
    const platform::SystemLog handle("com.example", "Unit");
    auto sink = platform::MemoryLogSink::install();
    handle.write(platform::LogType::error, "line one\nline two");

    const auto records = sink->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].subsystem, "com.example");
    EXPECT_EQ(records[0].category, "Unit");
    EXPECT_EQ(records[0].type, platform::LogType::error);
    EXPECT_EQ(records[0].message, "line one\nline two");
}

TEST(PlatformSystemLog, EnabledCheckFollowsTheSink) {
    const platform::SystemLog handle("s", "c");
    auto sink = platform::MemoryLogSink::install();
    sink->setLowestEnabledType(platform::LogType::defaultType);
    EXPECT_FALSE(handle.isEnabled(platform::LogType::debug));
    EXPECT_FALSE(handle.isEnabled(platform::LogType::info));
    EXPECT_TRUE(handle.isEnabled(platform::LogType::defaultType));
    EXPECT_TRUE(handle.isEnabled(platform::LogType::fault));
}

TEST(PlatformSystemLog, InstallingNothingRestoresSyslog) {
    auto memory = platform::MemoryLogSink::install();
    auto previous = platform::installLogSink(nullptr);
    EXPECT_EQ(previous, memory);
    EXPECT_NE(dynamic_cast<platform::SyslogSink*>(platform::currentLogSink().get()), nullptr);
    // Writing through syslog must simply work (the record goes to the machine's log, if any).
    platform::SystemLog("com.example", "Unit").write(platform::LogType::info, "syslog smoke test");
}

}  // namespace
