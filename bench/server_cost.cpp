// What the running server costs, as its users see it: starts the real program headless, measures
// the CPU time of the whole process while it idles, then while it plays N voices of the synth
// benchmark's SinOsc * EnvGen -> Out (started over OSC as any client would), and prints CPU per
// voice-sample beside the same voices rendered in-process in this run, with each thread's share.
// With --pd it runs Pd in real time with the same voices (bench/peers/pd_realtime.sh) beside each
// figure, over the same seconds, so that the two are taken in one sitting.
//
//   server_cost [--seconds T] [--block B] [--period P] [--synths N,N,...] [--binary PATH]
//               [--pd bench/peers/pd_realtime.sh]
//   server_cost --help
//
// CPU times and runs come from the scheduler's statistics in /proc (nanoseconds; where the kernel
// keeps none, clock ticks of 10 ms, so measure for 10 s or more). Pd's figure is what its script
// prints: 10 ms steps, so at Pd's idle of well under 1 % of a core take 30 s or more.

#include <dirent.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/VoiceWorld.h"
#include "tests/support/OscBuilder.h"
#include "tests/support/ServerProcess.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Settings {
    double seconds = 10.0;
    int block = 64;
    int period = 128;  // the program's default hardware buffer: the headless driver's period
    std::vector<int> synths = {200, 800};
    std::string binary = AURALITH_BINARY;
    std::string pdScript;
};

// Pd in real time beside a measurement: the peers' script started before the span and read after
// it. Empty text when no script was given or it printed nothing.
class PdBeside {
public:
    PdBeside(const std::string& script, int voices, double seconds)
    {
        if (script.empty())
            return;
        const std::string command = "sh '" + script + "' " + std::to_string(voices) + " " +
                                    std::to_string(static_cast<int>(seconds + 0.5)) + " 2>/dev/null";
        pipe_ = popen(command.c_str(), "r");
    }
    ~PdBeside()
    {
        if (pipe_)
            pclose(pipe_);
    }
    PdBeside(const PdBeside&) = delete;
    PdBeside& operator=(const PdBeside&) = delete;

    std::string result()
    {
        if (!pipe_)
            return {};
        std::string text;
        char line[512];
        while (std::fgets(line, sizeof line, pipe_))
            text += line;
        pclose(pipe_);
        pipe_ = nullptr;
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        return text;
    }

private:
    FILE* pipe_ = nullptr;
};

// utime + stime of one /proc stat line, in seconds; the command name may hold spaces, so the
// fields are counted from the closing parenthesis. Clock ticks of 10 ms: the fallback where the
// kernel keeps no scheduler statistics.
double CpuSecondsOfStatLine(const std::string& line)
{
    const size_t close = line.rfind(')');
    if (close == std::string::npos)
        return 0.0;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    double ticks = 0.0;
    for (int i = 3; i <= 15 && rest >> field; ++i)
        if (i == 14 || i == 15)
            ticks += std::stod(field);
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string ReadLine(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// One thread: its name, the CPU seconds it has run and how many times it was put on a processor
// (each wake from a sleep is one; so is each return after being preempted).
struct ThreadCpu {
    std::string name;
    double seconds = 0.0;
    long long runs = -1;  // -1: unknown (no scheduler statistics)
};

// The scheduler's own account (/proc/.../schedstat: nanoseconds on a processor, nanoseconds
// waiting, times run) is exact where the stat line's ticks are 10 ms apart, which at an idle
// server's 1 % of a core is a tenth of the figure over 10 s.
ThreadCpu ReadThread(const std::string& task)
{
    ThreadCpu thread;
    thread.name = ReadLine(task + "/comm");
    std::istringstream sched(ReadLine(task + "/schedstat"));
    long long runNanos = 0, waitNanos = 0, runs = 0;
    if (sched >> runNanos >> waitNanos >> runs) {
        thread.seconds = 1e-9 * static_cast<double>(runNanos);
        thread.runs = runs;
    } else {
        thread.seconds = CpuSecondsOfStatLine(ReadLine(task + "/stat"));
    }
    return thread;
}

std::map<int, ThreadCpu> ThreadTimes(pid_t pid)
{
    std::map<int, ThreadCpu> times;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* tasks = opendir(dir.c_str());
    if (!tasks)
        return times;
    while (dirent* e = readdir(tasks)) {
        if (e->d_name[0] == '.')
            continue;
        times[std::atoi(e->d_name)] = ReadThread(dir + "/" + e->d_name);
    }
    closedir(tasks);
    return times;
}

struct Span {
    double cpu = 0.0;   // process CPU seconds
    double wall = 0.0;  // seconds
    std::map<int, ThreadCpu> before, after;
};

// CPU and wakes of each thread over the span; a thread that started during it counts from zero,
// and one that ended during it is not counted (the server starts and ends none while it runs).
Span Measure(pid_t pid, double seconds)
{
    Span span;
    span.before = ThreadTimes(pid);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    span.after = ThreadTimes(pid);
    span.wall = std::chrono::duration<double>(Clock::now() - t0).count();
    for (const auto& [tid, end] : span.after) {
        const auto start = span.before.find(tid);
        span.cpu += end.seconds - (start != span.before.end() ? start->second.seconds : 0.0);
    }
    return span;
}

void PrintThreads(const Span& span)
{
    for (const auto& [tid, end] : span.after) {
        const auto start = span.before.find(tid);
        const bool known = start != span.before.end();
        const double used = end.seconds - (known ? start->second.seconds : 0.0);
        std::printf("      thread %-16s %6.2f %% of a core", end.name.c_str(), 100.0 * used / span.wall);
        if (end.runs >= 0)
            std::printf(", %6.0f runs a second", static_cast<double>(end.runs - (known ? start->second.runs : 0)) / span.wall);
        std::printf("\n");
    }
}

// CPU seconds of this thread, for the in-process figure.
double ThreadCpuNow()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Sleeps to each block's planned time on the monotonic clock, as the headless driver does.
class BlockPacer {
public:
    explicit BlockPacer(int block) : period_(static_cast<int64_t>(1e9 * block / voice_bench::kSampleRate))
    {
        clock_gettime(CLOCK_MONOTONIC, &wake_);
    }
    void waitForNextBlock()
    {
        wake_.tv_nsec += period_;
        wake_.tv_sec += wake_.tv_nsec / 1'000'000'000;
        wake_.tv_nsec %= 1'000'000'000;
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake_, nullptr) == EINTR) {
        }
    }

private:
    int64_t period_;
    timespec wake_{};
};

// ns of CPU per voice-sample with the voices rendered in-process: the floor the program is held to.
// Back to back, blocks find the voices in cache; paced at the block rate, as any real-time server
// renders, each block starts after a sleep in which the core may have lost them.
double InProcessNsPerVoiceSample(int synths, int block, double seconds, bool paced)
{
    voice_bench::VoiceWorld world(synths, block);
    if (!world.ready())
        return -1.0;
    const int blocks = static_cast<int>(seconds * voice_bench::kSampleRate) / block;
    BlockPacer pacer(block);
    double cpu = 0.0;
    for (int b = 0; b < blocks; ++b) {
        if (paced)
            pacer.waitForNextBlock();
        const double cpu0 = ThreadCpuNow();
        world.RunBlock();
        cpu += ThreadCpuNow() - cpu0;
    }
    return 1e9 * cpu / (static_cast<double>(blocks) * block * synths);
}

// The least a server with a period clock costs on this machine: a thread woken at every period's
// planned time, as the headless driver is when the blocks leave the gateway nothing to do. CPU
// share of a core, in-process.
double WakeFloorShare(int period, double seconds)
{
    const int periods = static_cast<int>(seconds * voice_bench::kSampleRate) / period;
    const double cpu0 = ThreadCpuNow();
    const auto t0 = Clock::now();
    BlockPacer pacer(period);
    for (int p = 0; p < periods; ++p)
        pacer.waitForNextBlock();
    const double cpu = ThreadCpuNow() - cpu0;
    return cpu / std::chrono::duration<double>(Clock::now() - t0).count();
}

bool Call(al_test::UdpOscClient& client, const osc_test::Bytes& packet, const std::string& answer)
{
    if (!client.send(packet))
        return false;
    return client.waitFor(answer, std::chrono::milliseconds(10000)).has_value();
}

std::vector<int> ParseList(const std::string& text)
{
    std::vector<int> values;
    std::istringstream in(text);
    std::string item;
    while (std::getline(in, item, ','))
        values.push_back(std::atoi(item.c_str()));
    return values;
}

constexpr const char* kUsage =
    "usage: server_cost [--seconds T (10)] [--block B (64)] [--period P (128)] [--synths N,N,... (200,800)]\n"
    "                   [--binary PATH] [--pd bench/peers/pd_realtime.sh]\n"
    "Starts the program headless and prints its CPU cost idle and per voice, beside the same voices\n"
    "rendered in-process (and Pd in real time with --pd); each figure takes T seconds.\n";

// A number an option takes: the whole text is a positive number, or the usage is printed and the
// program ends (status 2), so that "--seconds abc" never measures with 0.
double PositiveNumber(const std::string& key, const std::string& value)
{
    char* end = nullptr;
    const double number = std::strtod(value.c_str(), &end);
    if (value.empty() || *end != '\0' || !(number > 0)) {
        std::fprintf(stderr, "server_cost: %s takes a positive number, not '%s'\n%s", key.c_str(), value.c_str(), kUsage);
        std::exit(2);
    }
    return number;
}

// Options as the usage gives them; --help or -h prints the usage and ends the program, and so
// does an option it does not know, one without its value or a number that is not one (on
// standard error, status 2), so that a mistyped option never starts a measurement of minutes
// with the defaults.
Settings ParseArgs(int argc, char** argv)
{
    static const std::string kOptions[] = {"--seconds", "--block", "--synths", "--period", "--binary", "--pd"};
    Settings s;
    for (int i = 1; i < argc; ++i) {
        const std::string key = argv[i];
        if (key == "--help" || key == "-h") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        }
        if (std::find(std::begin(kOptions), std::end(kOptions), key) == std::end(kOptions)) {
            std::fprintf(stderr, "server_cost: unknown option %s\n%s", key.c_str(), kUsage);
            std::exit(2);
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "server_cost: missing value after %s\n%s", key.c_str(), kUsage);
            std::exit(2);
        }
        const std::string value = argv[++i];
        if (key == "--seconds") {
            s.seconds = PositiveNumber(key, value);
        } else if (key == "--block") {
            s.block = static_cast<int>(PositiveNumber(key, value));
        } else if (key == "--synths") {
            s.synths = ParseList(value);
            for (const int count : s.synths) PositiveNumber(key, std::to_string(count));
        } else if (key == "--period") {
            s.period = static_cast<int>(PositiveNumber(key, value));
        } else if (key == "--binary") {
            s.binary = value;
        } else {
            s.pdScript = value;
        }
    }
    return s;
}

}  // namespace

int main(int argc, char** argv)
{
    const Settings settings = ParseArgs(argc, argv);
    int most = 0;
    for (int n : settings.synths)
        most = std::max(most, n);

    al_test::ServerProcess server;
    al_test::ServerProcess::Options options;
    options.binary = settings.binary;
    options.extraArgs = {"-z", std::to_string(settings.block), "-Z", std::to_string(settings.period), "-n",
                         std::to_string(std::max(1024, 2 * most))};
    if (!server.start(options)) {
        std::fprintf(stderr, "server_cost: the program did not start: %s\n", server.stderrText().c_str());
        return 1;
    }
    const pid_t pid = server.pid();
    const double rate = voice_bench::kSampleRate;
    std::printf("auralith --headless -z %d -Z %d, %.0f Hz, %.1f s per figure\n", settings.block, settings.period, rate,
                settings.seconds);

    std::this_thread::sleep_for(std::chrono::seconds(1));
    PdBeside idlePd(settings.pdScript, 0, settings.seconds);
    const Span idle = Measure(pid, settings.seconds);
    const double idleShare = idle.cpu / idle.wall;
    std::printf("idle: %.2f %% of a core\n", 100.0 * idleShare);
    if (const std::string pd = idlePd.result(); !pd.empty())
        std::printf("      beside it: %s\n", pd.c_str());
    PrintThreads(idle);
    std::printf("floor: a thread woken every period, in-process: %.2f %% of a core\n",
                100.0 * WakeFloorShare(settings.period, settings.seconds));

    al_test::UdpOscClient client(server.port());
    const osc_test::Bytes def = synthdef_test::writeFile({voice_bench::VoiceDef()});
    if (!Call(client, osc_test::message("/d_recv", {osc_test::Blob{def}}), "/done")) {
        std::fprintf(stderr, "server_cost: the voice SynthDef was not loaded\n");
        return 1;
    }
    int running = 0;
    for (const int synths : settings.synths) {
        if (synths <= 0)
            continue;  // --synths 0: the idle figures alone
        for (; running < synths; ++running) {
            client.send(osc_test::message("/s_new", {"bench-voice", 1000 + running, 1, 0, "freq",
                                                     voice_bench::VoiceFrequency(running, synths), "amp", 0.001f}));
        }
        if (!Call(client, osc_test::message("/sync", {running}), "/synced")) {
            std::fprintf(stderr, "server_cost: no /synced after starting %d voices\n", synths);
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
        PdBeside pdBeside(settings.pdScript, synths, settings.seconds);
        const Span load = Measure(pid, settings.seconds);
        const std::string pd = pdBeside.result();
        const double voiceSamples = static_cast<double>(synths) * rate * load.wall;
        const double gross = 1e9 * load.cpu / voiceSamples;
        const double net = 1e9 * (load.cpu - idleShare * load.wall) / voiceSamples;
        const double inProcess = InProcessNsPerVoiceSample(synths, settings.block, settings.seconds, false);
        const double paced = InProcessNsPerVoiceSample(synths, settings.block, settings.seconds, true);
        std::printf("%d voices: %.2f %% of a core; %.2f ns per voice-sample (%.2f net of idle); in-process %.2f ns; "
                    "ratio %.2f (net of idle %.2f)\n",
                    synths, 100.0 * load.cpu / load.wall, gross, net, inProcess, inProcess > 0 ? gross / inProcess : 0.0,
                    inProcess > 0 ? net / inProcess : 0.0);
        std::printf("      in-process paced at the block rate: %.2f ns; net of idle against it: %.2f\n", paced,
                    paced > 0 ? net / paced : 0.0);
        if (!pd.empty())
            std::printf("      beside it: %s\n", pd.c_str());
        PrintThreads(load);
    }
    server.stop(SIGTERM);
    return 0;
}
