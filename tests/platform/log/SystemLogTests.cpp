/*
 * Checks the path of a log record from a `SystemLog` handle to the sink installed at that moment,
 * and how the syslog sink decides what is enabled. The sink is state shared by the whole process:
 * `install` and `installLogSink` replace it for every handle. Tests that need to see records or
 * set a threshold therefore install a memory sink of their own first. The syslog sink is also
 * built directly on socket paths in a temporary folder, so that its answers do not depend on the
 * machine's logger.
 */
#include "platform/log/MemoryLogSink.hpp"
#include "tools/harness/TempFolder.hpp"

#include <cstring>
#include <gtest/gtest.h>
#include <optional>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

TEST(PlatformSystemLog, RecordsReachTheSinkInstalledAfterTheHandleWasMade) {
    // Made before the sink on purpose: a handle that kept the sink of its construction would miss
    // the record.
    const platform::SystemLog handle("com.example", "Unit");
    auto sink = platform::MemoryLogSink::install();
    handle.write(platform::LogType::error, "line one\nline two");

    const auto records = sink->records();
    // The line break must not split the message into two records.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].subsystem, "com.example");
    EXPECT_EQ(records[0].category, "Unit");
    EXPECT_EQ(records[0].type, platform::LogType::error);
    EXPECT_EQ(records[0].message, "line one\nline two");
}

TEST(PlatformSystemLog, EnabledCheckFollowsTheSink) {
    const platform::SystemLog handle("s", "c");
    auto sink = platform::MemoryLogSink::install();
    // The threshold includes its own type: `defaultType` stays enabled while debug and info, which
    // rank below it, do not.
    sink->setLowestEnabledType(platform::LogType::defaultType);
    EXPECT_FALSE(handle.isEnabled(platform::LogType::debug));
    EXPECT_FALSE(handle.isEnabled(platform::LogType::info));
    EXPECT_TRUE(handle.isEnabled(platform::LogType::defaultType));
    EXPECT_TRUE(handle.isEnabled(platform::LogType::fault));
}

TEST(PlatformSystemLog, InstallingNothingRestoresSyslog) {
    auto memory = platform::MemoryLogSink::install();
    // A null sink means "back to syslog", and the call hands back the sink it replaced.
    auto previous = platform::installLogSink(nullptr);
    EXPECT_EQ(previous, memory);
    EXPECT_NE(dynamic_cast<platform::SyslogSink*>(platform::currentLogSink().get()), nullptr);
    // Writing through syslog must simply work (the record goes to the machine's log, if any).
    platform::SystemLog("com.example", "Unit").write(platform::LogType::info, "syslog smoke test");
}

// A Unix socket of the given type listening at `path` while alive.
class ListeningSocket {
public:
    ListeningSocket(const std::string& path, int type) : fd_(::socket(AF_UNIX, type, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address is zeroed and its last byte is never written, so the path stays terminated;
        // a longer one would be cut.
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        // Binding creates the socket's name on disk. A datagram socket can then be reached at
        // once, but a stream socket refuses connections until it listens.
        bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                 (type != SOCK_STREAM || ::listen(fd_, 4) == 0);
    }
    // Closing leaves the name on disk; the cases use different names, so no bind meets an existing
    // one.
    ~ListeningSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool bound() const { return bound_; }

private:
    int fd_;
    bool bound_ = false;
};

TEST(PlatformSystemLog, WithoutALogSocketDebugAndInfoAreDisabled) {
    const harness::TempFolder folder("syslog");
    struct Case {
        const char* name;
        int listening;  // socket type, or 0 for none
        bool reachable;
    };
    const Case cases[] = {
        {"none", 0, false},
        {"datagram", SOCK_DGRAM, true},
        {"stream", SOCK_STREAM, true},
    };
    for (const auto& c : cases) {
        const std::string path = (folder / c.name).string();
        // Declared before the sink so that the socket is still open while the sink is asked. In
        // the "none" case it stays empty and nothing exists at the path.
        std::optional<ListeningSocket> socket;
        if (c.listening) {
            socket.emplace(path, c.listening);
            ASSERT_TRUE(socket->bound()) << path;
        }
        const platform::SyslogSink sink(path);
        EXPECT_EQ(sink.reachable(), c.reachable) << c.name;
        // Debug and info follow reachability; error and fault, checked below, stay enabled even
        // with no socket to take them.
        EXPECT_EQ(sink.isEnabled(platform::LogType::debug), c.reachable) << c.name;
        EXPECT_EQ(sink.isEnabled(platform::LogType::info), c.reachable) << c.name;
        EXPECT_TRUE(sink.isEnabled(platform::LogType::error)) << c.name;
        EXPECT_TRUE(sink.isEnabled(platform::LogType::fault)) << c.name;
    }
    EXPECT_FALSE(platform::SyslogSink(std::string(200, 'x')).reachable());  // longer than a socket path can be
}

}  // namespace
