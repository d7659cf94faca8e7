/*
 * Exercises the logger's two outputs: records sent to the system log, which an in-memory sink
 * collects, and lines mirrored to standard error, which are captured by redirecting the descriptor
 * to a file. The settings and the sink belong to the whole process, so the fixture saves them
 * before installing its own sink and puts them back afterwards. Tests log, restore the descriptor,
 * and then parse the captured text. Further tests make the console write fail, through a closed
 * descriptor or a pipe without a reader, and check where the failure is reported.
 */
#include "Vocalith/Shared/AppLogger.hpp"
#include "platform/log/MemoryLogSink.hpp"
#include "tools/harness/TempFolder.hpp"

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <pthread.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using vocalith::AppLogger;
using Level = AppLogger::Level;

// Sends a file descriptor (stderr or stdout) to a temporary file while alive.
class CapturedFd {
public:
    // Redirects at descriptor level, so writes that bypass the C and C++ streams are caught too.
    // The file name combines process id and descriptor, so two live captures of one descriptor
    // would share a file.
    explicit CapturedFd(int fd) : fd_(fd) {
        path_ = std::filesystem::temp_directory_path() /
                ("applogger-" + std::to_string(::getpid()) + "-" + std::to_string(fd) + ".txt");
        // O_APPEND puts each write at the current end of the file, so writes from several threads
        // cannot overwrite one another.
        const int file = ::open(path_.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_APPEND, 0600);
        // Keeps a second handle on the original target; without it dup2 would close the last
        // reference this object could restore.
        saved_ = ::dup(fd_);
        ::dup2(file, fd_);
        ::close(file);
    }
    // The descriptor goes back before the file is removed, so nothing keeps writing to a deleted
    // file.
    ~CapturedFd() {
        restore();
        std::filesystem::remove(path_);
    }
    void restore() {
        // Makes a second call harmless: tests restore early, and the destructor calls this again.
        if (saved_ < 0) return;
        ::dup2(saved_, fd_);
        ::close(saved_);
        saved_ = -1;
    }
    // Works after restore() as well, because the file stays until the destructor runs.
    std::string text() const {
        std::ifstream in(path_);
        std::stringstream buffer;
        buffer << in.rdbuf();
        return buffer.str();
    }

private:
    int fd_;
    int saved_ = -1;
    std::filesystem::path path_;
};

// Splits "[HH:mm:ss.SSS] [LABEL] [Vocalith.Category] message" into its parts; none when the
// line does not have that shape.
struct ConsoleLine {
    std::string time, label, category, message;
};

// Checks the time by fixed positions, then searches for the delimiters after it.
std::optional<ConsoleLine> parseConsoleLine(const std::string& line) {
    // Tests the bounds for each position, so a line that ends early gives false instead of reading
    // past its end.
    auto digits = [&](size_t at, size_t count) {
        for (size_t i = at; i < at + count; ++i)
            if (i >= line.size() || line[i] < '0' || line[i] > '9') return false;
        return true;
    };
    // "] [" must fill positions 13 to 15, so a line that passes has at least 16 characters and the
    // search from 16 starts within it.
    if (line.size() < 15 || line[0] != '[' || !digits(1, 2) || line[3] != ':' || !digits(4, 2) || line[6] != ':' ||
        !digits(7, 2) || line[9] != '.' || !digits(10, 3) || line.compare(13, 3, "] [") != 0)
        return std::nullopt;
    ConsoleLine parsed;
    parsed.time = line.substr(1, 12);
    const size_t labelEnd = line.find("] [Vocalith.", 16);
    if (labelEnd == std::string::npos) return std::nullopt;
    parsed.label = line.substr(16, labelEnd - 16);
    // 12 is the length of "] [Vocalith.", so the category starts right after the dot.
    const size_t categoryStart = labelEnd + 12;
    // The first "] " ends the category; later brackets stay part of the message.
    const size_t categoryEnd = line.find("] ", categoryStart);
    if (categoryEnd == std::string::npos) return std::nullopt;
    parsed.category = line.substr(categoryStart, categoryEnd - categoryStart);
    parsed.message = line.substr(categoryEnd + 2);
    return parsed;
}

// The logger's process-wide settings and the system-log sink as they were, put back at the end
// of the test.
class SavedLoggerSettings {
public:
    SavedLoggerSettings()
        : level_(AppLogger::minimumLevel()),
          mirrors_(AppLogger::mirrorsToConsole()),
          failuresToSystemLog_(AppLogger::reportsConsoleFailuresToSystemLog()),
          subsystem_(AppLogger::defaultSubsystem()),
          sink_(platform::currentLogSink()) {}
    ~SavedLoggerSettings() {
        AppLogger::setMinimumLevel(level_);
        AppLogger::setMirrorsToConsole(mirrors_);
        AppLogger::setReportsConsoleFailuresToSystemLog(failuresToSystemLog_);
        AppLogger::setDefaultSubsystem(subsystem_);
        platform::installLogSink(sink_);
    }
    // A copy would restore the same settings a second time, possibly over newer ones.
    SavedLoggerSettings(const SavedLoggerSettings&) = delete;
    SavedLoggerSettings& operator=(const SavedLoggerSettings&) = delete;

private:
    Level level_;
    bool mirrors_;
    bool failuresToSystemLog_;
    std::string subsystem_;
    std::shared_ptr<platform::LogSink> sink_;
};

// Member order matters: saved is built first and so remembers the sink that was installed before
// this fixture's own. It is also destroyed last and puts that sink back.
struct AppLoggerRouting : ::testing::Test {
    SavedLoggerSettings saved;
    std::shared_ptr<platform::MemoryLogSink> sink = platform::MemoryLogSink::install();
};

// Logs an error while standard error is closed, and returns what reached standard output.
std::string standardOutputOfAnErrorWithStderrClosed(const std::string& message) {
    const AppLogger logger("Closed");
    // Opened while standard error still exists: open() takes the lowest free number, so after the
    // close it could receive descriptor 2, and the logger's write would then succeed.
    CapturedFd out(STDOUT_FILENO);
    const int savedErr = ::dup(STDERR_FILENO);
    ::close(STDERR_FILENO);
    logger.error(message);
    ::dup2(savedErr, STDERR_FILENO);
    ::close(savedErr);
    out.restore();
    return out.text();
}

// Each message is the lower-case first letter of its level, which lets the routing test match a
// console label with its message.
void logAtEveryLevel(const AppLogger& logger) {
    logger.debug("d");
    logger.info("i");
    logger.notice("n");
    logger.warning("w");
    logger.error("e");
    logger.fault("f");
}

TEST_F(AppLoggerRouting, RoutesEachLevelByTheMinimumLevelAndTheMirrorSwitch) {
    struct Case {
        Level minimum;
        bool mirrors;
        std::vector<std::string> systemLog;  // messages, in order
        std::vector<std::string> console;    // labels, in order
    };
    // The mirror carries warning and above, even when the minimum is debug. Switching it off
    // empties the console but leaves the system log as it was, and raising the minimum cuts both.
    const Case cases[] = {
        {Level::debug, true, {"d", "i", "n", "w", "e", "f"}, {"WARN", "ERROR", "FAULT"}},
        {Level::error, true, {"e", "f"}, {"ERROR", "FAULT"}},
        {Level::debug, false, {"d", "i", "n", "w", "e", "f"}, {}},
        {Level::notice, true, {"n", "w", "e", "f"}, {"WARN", "ERROR", "FAULT"}},
        {Level::fault, false, {"f"}, {}},
    };
    // Made once, before the settings change, so the cases also show that level and mirror switch
    // are read when a message is logged.
    const AppLogger logger("Routing");
    for (const auto& c : cases) {
        sink->clear();
        AppLogger::setMinimumLevel(c.minimum);
        AppLogger::setMirrorsToConsole(c.mirrors);
        CapturedFd err(STDERR_FILENO);
        logAtEveryLevel(logger);
        err.restore();

        std::vector<std::string> logged;
        for (const auto& record : sink->records()) logged.push_back(record.message);
        EXPECT_EQ(logged, c.systemLog) << "minimum " << static_cast<int>(c.minimum) << " mirrors " << c.mirrors;

        std::vector<std::string> labels;
        std::istringstream lines(err.text());
        std::string line;
        while (std::getline(lines, line)) {
            const auto parsed = parseConsoleLine(line);
            ASSERT_TRUE(parsed) << line;
            EXPECT_EQ(parsed->category, "Routing");
            // "WARN" gives "w", the message logged at that level, so a label printed with the
            // wrong message is caught.
            EXPECT_EQ(parsed->message, std::string(1, static_cast<char>(std::tolower(parsed->label[0]))));
            labels.push_back(parsed->label);
        }
        EXPECT_EQ(labels, c.console) << "minimum " << static_cast<int>(c.minimum) << " mirrors " << c.mirrors;
    }
}

TEST_F(AppLoggerRouting, MapsLevelsToSystemLogTypes) {
    const AppLogger logger("com.vocalith.tts", "G2PModel");
    CapturedFd err(STDERR_FILENO);
    logAtEveryLevel(logger);
    err.restore();
    const auto records = sink->records();
    // Fatal, because the loop below indexes a table of six entries.
    ASSERT_EQ(records.size(), 6u);
    // Six levels map to five types: notice becomes the default type, and both warning and error
    // become error.
    const platform::LogType expected[] = {platform::LogType::debug,       platform::LogType::info,
                                          platform::LogType::defaultType, platform::LogType::error,
                                          platform::LogType::error,       platform::LogType::fault};
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].type, expected[i]) << i;
        EXPECT_EQ(records[i].subsystem, "com.vocalith.tts");
        EXPECT_EQ(records[i].category, "G2PModel");
    }
}

TEST_F(AppLoggerRouting, DisabledSystemLogTypesAreNotWrittenButStillMirrored) {
    // This threshold belongs to the sink and is separate from the logger's minimum level, so it
    // must not silence the console.
    sink->setLowestEnabledType(platform::LogType::fault);
    const AppLogger logger("Quiet");
    CapturedFd err(STDERR_FILENO);
    logger.warning("still on the console");
    err.restore();
    EXPECT_TRUE(sink->records().empty());
    EXPECT_NE(err.text().find("[WARN] [Vocalith.Quiet] still on the console\n"), std::string::npos);
}

TEST_F(AppLoggerRouting, ConsoleLineHasTheExactFormatAndLocalTime) {
    struct RereadZone {
        ~RereadZone() { tzset(); }  // runs after TZ is back as it was
    } reread;
    const harness::ScopedEnvironmentVariable utc("TZ", "UTC");
    // The C library caches the zone, so a changed TZ is certain to apply to local time only after
    // this call.
    tzset();
    const auto stamp = [] {
        // Not time(): it reads a coarse clock that can lag the logger's by a tick.
        const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
        std::tm utc{};
        gmtime_r(&now, &utc);
        char text[16];
        std::strftime(text, sizeof text, "%H:%M:%S", &utc);
        return std::string(text);
    };
    const AppLogger logger("com.vocalith.tts", "AudioSourceFactory");
    CapturedFd err(STDERR_FILENO);
    // The logged time has to lie between two stamps taken around the call, which avoids expecting
    // an exact second.
    const std::string before = stamp();
    logger.warning("first\nsecond");
    const std::string after = stamp();
    err.restore();

    const std::string text = err.text();
    // 13 characters up to the end of the milliseconds plus 52 for the rest, counting both
    // newlines.
    ASSERT_EQ(text.size(), 65u) << text;
    // Passed whole instead of line by line, since the message has a newline of its own; only the
    // final one is cut off.
    const auto parsed = parseConsoleLine(text.substr(0, text.size() - 1));
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(text.substr(13), "] [WARN] [Vocalith.AudioSourceFactory] first\nsecond\n");
    EXPECT_GE(parsed->time.substr(0, 8), before);
    EXPECT_LE(parsed->time.substr(0, 8), after);
}

TEST_F(AppLoggerRouting, ConcurrentLinesArriveWhole) {
    const AppLogger logger("Threads");
    const std::string payload(2000, 'x');
    CapturedFd err(STDERR_FILENO);
    {
        // Leaving this block joins the threads, so all 200 lines are written before the descriptor
        // is restored.
        std::vector<std::jthread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < 50; ++i) logger.error(std::to_string(t) + payload);
            });
    }
    err.restore();
    std::istringstream lines(err.text());
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        const auto parsed = parseConsoleLine(line);
        ASSERT_TRUE(parsed) << line.substr(0, 80);
        EXPECT_EQ(parsed->label, "ERROR");
        EXPECT_EQ(parsed->message.size(), 2001u);
        // Skips the thread digit at position 0. Any other character among the x's would mean that
        // two lines were mixed.
        EXPECT_EQ(parsed->message.find_first_not_of('x', 1), std::string::npos);
    }
    EXPECT_EQ(count, 200);
}

TEST_F(AppLoggerRouting, FailedStderrWriteIsReportedOnStdout) {
    EXPECT_EQ(standardOutputOfAnErrorWithStderrClosed("lost"), "Failed to write to stderr: Bad file descriptor\n");
    // The message itself still reached the system log; only its console copy was lost.
    ASSERT_EQ(sink->records().size(), 1u);
}

TEST_F(AppLoggerRouting, FailedStderrWriteGoesToTheSystemLogWhenStdoutIsTaken) {
    AppLogger::setReportsConsoleFailuresToSystemLog(true);
    // With the switch on, standard output stays empty and the report becomes a second record,
    // after the message it concerns.
    EXPECT_EQ(standardOutputOfAnErrorWithStderrClosed("lost"), "");
    const auto records = sink->records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].message, "lost");
    EXPECT_EQ(records[1].message, "Failed to write to stderr: Bad file descriptor");
    EXPECT_EQ(records[1].type, platform::LogType::error);
    EXPECT_EQ(records[1].category, "Closed");
}

// A console whose reader has gone: the warning is lost and reported on stdout, the process lives
// on, SIGPIPE keeps the disposition the host gave it and is not left pending. Run in a child so
// that a failure cannot take the test runner with it.
TEST_F(AppLoggerRouting, StderrPipeWithoutReaderNeitherKillsNorChangesTheProcess) {
    harness::TempFolder folder("applogger-pipe");
    const auto report = folder / "stdout.txt";
    // Empties the stdio buffers, so the child does not inherit unwritten output that could end up
    // in the report file.
    std::fflush(nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A disposition or mask inherited from the parent could hide the signal. With the default
        // action and nothing blocked, an unguarded write to the broken pipe would kill the child.
        std::signal(SIGPIPE, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        pthread_sigmask(SIG_SETMASK, &none, nullptr);
        int ends[2];
        // Each check has its own exit code, from 10 to 13, which tells the parent what failed.
        // _exit also skips the exit handlers copied from the test runner.
        if (::pipe(ends) != 0) ::_exit(10);
        ::close(ends[0]);
        ::dup2(ends[1], STDERR_FILENO);
        ::close(ends[1]);
        const int out = ::open(report.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
        ::dup2(out, STDOUT_FILENO);
        ::close(out);

        AppLogger("Gone").warning("nobody reads this");

        struct sigaction action {};
        // A null new action only reads the current one.
        sigaction(SIGPIPE, nullptr, &action);
        if (action.sa_handler != SIG_DFL) ::_exit(11);
        sigset_t pending;
        sigemptyset(&pending);
        sigpending(&pending);
        // A signal that was blocked during the write and never consumed would show up here.
        if (sigismember(&pending, SIGPIPE)) ::_exit(12);
        sigset_t mask;
        pthread_sigmask(SIG_SETMASK, nullptr, &mask);
        if (sigismember(&mask, SIGPIPE)) ::_exit(13);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Tells a normal exit from death by a signal, and names the signal in the second case.
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(harness::TempFolder::read(report), "Failed to write to stderr: Broken pipe\n");
}

TEST(AppLoggerSubsystem, DefaultSubsystemIsReadWhenALoggerIsMade) {
    const SavedLoggerSettings saved;
    EXPECT_EQ(AppLogger::defaultSubsystem(), "com.quorvane");
    // Keeps the subsystem in force now, even though the default changes on the next line.
    const AppLogger before("Early");
    AppLogger::setDefaultSubsystem("com.example.host");
    const AppLogger after("Late");
    EXPECT_EQ(before.subsystem(), "com.quorvane");
    EXPECT_EQ(after.subsystem(), "com.example.host");
    EXPECT_EQ(AppLogger("explicit", "Cat").subsystem(), "explicit");
}

TEST(AppLoggerLevel, RawValuesOrderAndDefaults) {
    EXPECT_EQ(vocalith::fromRawValue<Level>(0), Level::debug);
    EXPECT_EQ(vocalith::fromRawValue<Level>(5), Level::fault);
    // Valid raw values run from 0 to 5; the neighbours on both sides must give no level.
    EXPECT_EQ(vocalith::fromRawValue<Level>(-1), std::nullopt);
    EXPECT_EQ(vocalith::fromRawValue<Level>(6), std::nullopt);
    EXPECT_LT(Level::notice, Level::warning);
    // Holds whatever the test order only because tests that change these settings restore them.
    EXPECT_EQ(AppLogger::minimumLevel(), Level::debug);
    EXPECT_TRUE(AppLogger::mirrorsToConsole());
}

}  // namespace
