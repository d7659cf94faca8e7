/*
 * Starts programs as child processes and, on top of that, runs a private PulseAudio daemon and its
 * clients. ChildProcess prepares arguments and environment, forks, and stores the exit status once
 * the child is reaped; that stored status then stops any further signal or wait. PulseDaemon
 * writes its start script, launches the daemon from it and polls the socket before letting the
 * test go on. pactl and play start client programs in the same temporary folder, pointed at the
 * daemon by clientEnvironment. restart keeps the folder and script, so clients find the new daemon
 * at the old address.
 */
#include "tests/support/PulseDaemon.hpp"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace testsupport {

namespace fs = std::filesystem;

ChildProcess::ChildProcess(const std::vector<std::string>& arguments,
                           const std::map<std::string, std::string>& environment, const fs::path& log) {
    // One value per name: an entry of `environment` replaces the inherited one instead of standing
    // beside it as a duplicate.
    std::map<std::string, std::string> merged;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        // Split at the first '=' only, as a value may hold more: "A=b=c" gives the name A and the
        // value "b=c".
        const auto equals = text.find('=');
        if (equals != std::string::npos) merged[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const auto& [name, value] : environment) merged[name] = value;
    std::vector<std::string> env;
    for (const auto& [name, value] : merged) env.push_back(name + "=" + value);
    // These point into the strings of `env` and `args`, which must not grow or move from here on.
    // Both arrays are built before the fork because allocating memory in the child could deadlock
    // on a lock another thread held.
    std::vector<char*> envp, argv;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = arguments;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Appending keeps the output of earlier runs when a restarted daemon gets the same log.
    // Close-on-exec drops this descriptor in the new program, while the copies made by dup2 stay
    // open.
    const int output = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (output < 0) throw std::runtime_error("cannot open " + log.string());
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
        // Only what is safe between fork and exec. The child dies with the thread that started it,
        // so a test that crashes leaves no daemon behind.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent may have died before prctl took effect, and then no death signal would come.
        // A changed parent PID shows that case.
        if (::getppid() != parent) ::_exit(127);
        ::dup2(output, 1);
        ::dup2(output, 2);
        const int input = ::open("/dev/null", O_RDONLY);
        if (input >= 0) ::dup2(input, 0);
        // The signal mask survives exec, so signals blocked in the starting thread would stay
        // blocked in the program.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execvpe(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(output);
    // Only a failed fork throws here. A failed exec happens in the child and appears later as exit
    // status 127 from wait.
    if (pid_ < 0) throw std::runtime_error("fork failed for " + arguments.front());
}

ChildProcess::~ChildProcess() { kill(); }

void ChildProcess::signal(int number) const {
    // Once the child is reaped its PID may belong to another process, and kill with -1 would
    // address every process it may signal.
    if (pid_ > 0 && !status_) ::kill(pid_, number);
}

// Checks at least once, even with a zero timeout, then every 10 ms. After the child has been
// reaped, later calls return the stored status at once.
std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pid_ > 0 && !status_) {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // As in a shell, a signal's number is added to 128: exit(3) gives 3, death by SIGKILL
            // (9) gives 137.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (done < 0 || std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
}

void ChildProcess::kill() {
    // Makes a second call harmless, such as the destructor's after an explicit kill.
    if (pid_ <= 0 || status_) return;
    ::kill(pid_, SIGCONT);  // a stopped process dies as well, but is reaped only once it runs
    ::kill(pid_, SIGKILL);
    int status = 0;
    // Blocks until the child is reaped, so no zombie remains. The stored status is 137 however the
    // child ended.
    if (::waitpid(pid_, &status, 0) == pid_) status_ = 128 + SIGKILL;
}

namespace {

// Whether a client connects to the socket at `path`. The daemon makes the socket's file (bind) before
// it listens on it: a client coming between the two is refused.
bool acceptsClients(const fs::path& path) {
    const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = path.string();
    if (name.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long: " + name);
    // The size check left room for the terminating zero copied here: with Linux's 108-byte
    // sun_path the longest name has 107 characters.
    std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
    const bool connected = ::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(client);
    return connected;
}

}  // namespace

PulseDaemon::PulseDaemon(Options options) : options_(std::move(options)), runtime_("pulse") {
    std::string properties = "device.description=Speakers";
    // The properties form one space-separated list inside the quotes of sink_properties:
    // "device.description=Speakers device.bus=platform".
    if (!options_.speakerProperties.empty()) properties += " " + options_.speakerProperties;
    // The socket comes last: once it exists, the devices and defaults are in place.
    runtime_.write("room.pa",
                   "load-module module-null-sink sink_name=speakers format=float32le rate=48000 channels=2 "
                   "channel_map=front-left,front-right sink_properties='" +
                       properties + "'\n" +
                       (options_.microphone ? "load-module module-remap-source source_name=mic "
                                              "master=speakers.monitor master_channel_map=front-right "
                                              "channel_map=mono\n"
                                              "set-default-source mic\n"
                                            : "") +
                       "set-default-sink speakers\n"
                       "load-module module-native-protocol-unix auth-anonymous=1 socket=" +
                       (runtime_ / "native").string() + "\n");
    start();
}

PulseDaemon::~PulseDaemon() = default;

std::string PulseDaemon::server() const { return "unix:" + (runtime_ / "native").string(); }

std::map<std::string, std::string> PulseDaemon::clientEnvironment() const {
    return {{"PULSE_SERVER", server()}, {"PULSE_RUNTIME_PATH", runtime_.path().string()}};
}

pid_t PulseDaemon::pid() const { return daemon_ ? daemon_->pid() : -1; }

void PulseDaemon::start() {
    std::error_code ignored;
    // A killed daemon leaves its socket file behind, and the new one must bind the same path. On
    // the first start there is nothing to remove.
    fs::remove(runtime_ / "native", ignored);
    const std::string home = runtime_.path().string();
    // The new child starts before the assignment drops the old one, which is why restart kills
    // first.
    daemon_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
                                 "--system=false", "--use-pid-file=false", "--disable-shm=true", "--realtime=false",
                                 "--high-priority=false", "-F", (runtime_ / "room.pa").string()},
        std::map<std::string, std::string>{{"XDG_RUNTIME_DIR", home}, {"HOME", home}, {"PULSE_SERVER", server()}},
        runtime_ / "daemon.log");
    paused_ = false;
    // Started once a client has connected, not once the socket's file exists.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!acceptsClients(runtime_ / "native")) {
        // The wait is both the pause between two connection attempts and the check for an early
        // end. Any status counts as a failure, 0 included, since the optional is tested and not
        // its value. If this throws out of the constructor, the daemon_ member still kills the
        // child.
        if (daemon_->wait(std::chrono::milliseconds(20)) || std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("the PulseAudio daemon did not start:\n" + log());
    }
}

void PulseDaemon::pause() {
    daemon_->signal(SIGSTOP);
    paused_ = true;
}

void PulseDaemon::resume() {
    daemon_->signal(SIGCONT);
    paused_ = false;
}

void PulseDaemon::kill() {
    if (daemon_) daemon_->kill();
}

void PulseDaemon::restart() {
    kill();
    start();
}

// The caller owns the player: dropping the returned object before pacat has ended kills it and
// cuts the sound off.
std::unique_ptr<ChildProcess> PulseDaemon::play(const std::vector<float>& interleaved, const std::string& name) {
    // The counter, shared with pactl, keeps files apart when a name is used twice: "play-1.raw",
    // then "play-2.raw".
    const std::string file = name + "-" + std::to_string(++plays_) + ".raw";
    // Four bytes a float: one second of stereo is 96,000 samples, or 384,000 bytes.
    runtime_.write(file, std::string(reinterpret_cast<const char*>(interleaved.data()), interleaved.size() * 4));
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{"pacat", "--playback", "--device=speakers", "--format=float32le", "--rate=48000",
                                 "--channels=2", "--raw", "--latency-msec=40", (runtime_ / file).string()},
        clientEnvironment(), runtime_ / (file + ".log"));
}

std::optional<std::string> PulseDaemon::pactl(const std::vector<std::string>& arguments) {
    std::vector<std::string> command = {"pactl"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const fs::path log = runtime_ / ("pactl-" + std::to_string(++plays_) + ".log");
    ChildProcess child(command, clientEnvironment(), log);
    const auto status = child.wait(std::chrono::seconds(10));
    // An empty optional also differs from 0, so a timeout gives none just like a failed command,
    // and the child's destructor then kills the process.
    if (status != 0) return std::nullopt;
    // The log holds standard output and standard error together.
    return harness::TempFolder::read(log);
}

std::vector<float> PulseDaemon::stereo(const std::vector<float>& left, const std::vector<float>& right) {
    // The longer channel sets the length and the shorter one ends in silence: 3 left and 2 right
    // samples give 6 values, the last of them 0.
    std::vector<float> out(2 * std::max(left.size(), right.size()), 0.0f);
    for (std::size_t i = 0; i < left.size(); ++i) out[2 * i] = left[i];
    for (std::size_t i = 0; i < right.size(); ++i) out[2 * i + 1] = right[i];
    return out;
}

std::string PulseDaemon::log() const { return harness::TempFolder::read(runtime_ / "daemon.log"); }

}  // namespace testsupport
