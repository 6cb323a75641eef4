// Soak tool: starts the real program once per command transport (UDP, TCP, Unix stream, Unix
// datagram, shared-memory command plane), sends each a random mix of valid and invalid commands
// for the chosen time, and prints, every report period and at the end: crashes, resident memory,
// late bundles, lost replies and audio that the headless timer skipped (xruns).
//
//   soak [--binary PATH] [--seconds S (60)] [--report-seconds S (10)] [--rate N (400 per transport)]
//        [--transports udp,tcp,uds,uds-dgram,shm] [--seed N]
//
// A reply is lost when a "/sync" stays unanswered for 10 s. A late bundle is one the server
// counted as late; the tool only sends bundles 20 to 300 ms ahead, so every one counted was late
// on the server's side. An xrun is a stall after which the headless timer stopped catching up:
// the frames on the segment's sample clock fell behind the wall clock by more than 8 periods for
// good. At the end each server's own counts of what it dropped are printed beside the figures.
// Needs only loopback; every server it starts it stops again (SIGTERM, exit status checked).

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "osc-codec/osc_codec.h"
#include "tests/support/FreePort.h"
#include "tests/support/OscBuilder.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/ShmPeer.h"
#include "tests/support/SynthDefWriter.h"
#include "tests/support/TransportLinks.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using osc_test::Bytes;
using al_test::DatagramLink;
using al_test::Link;
using al_test::ShmLink;
using al_test::StreamLink;

constexpr auto kLostAfter = 10s;
constexpr double kSampleRate = 48000.0;
constexpr int kPeriodFrames = 128;  // the headless timer's period
constexpr int kLatePeriods = 8;     // stalls longer than this are skipped, not caught up

struct Options {
  std::string binary = AURALITH_BINARY;
  double seconds = 60;
  double reportSeconds = 10;
  double rate = 400;  // commands per second per transport
  std::vector<std::string> transports = {"udp", "tcp", "uds", "uds-dgram", "shm"};
  uint64_t seed = 1;
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "soak: %s\nusage: soak [--binary PATH] [--seconds S] [--report-seconds S] [--rate N]\n"
               "            [--transports udp,tcp,uds,uds-dgram,shm] [--seed N]\n",
               why);
  std::exit(2);
}

Options parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) usage(("missing value after " + flag).c_str());
    const std::string value = argv[++i];
    if (flag == "--binary") {
      o.binary = value;
    } else if (flag == "--seconds") {
      o.seconds = std::atof(value.c_str());
    } else if (flag == "--report-seconds") {
      o.reportSeconds = std::atof(value.c_str());
    } else if (flag == "--rate") {
      o.rate = std::atof(value.c_str());
    } else if (flag == "--seed") {
      o.seed = std::strtoull(value.c_str(), nullptr, 10);
    } else if (flag == "--transports") {
      o.transports.clear();
      std::stringstream list(value);
      for (std::string t; std::getline(list, t, ',');) o.transports.push_back(t);
    } else {
      usage(("unknown option " + flag).c_str());
    }
  }
  if (o.seconds <= 0 || o.reportSeconds <= 0 || o.rate <= 0) usage("times and rate must be positive");
  return o;
}

// ---- what is sent ---------------------------------------------------------------------------

constexpr int kMulIndex = 2;  // BinaryOpUGen's multiply

std::vector<synthdef_test::SynthDef> soakDefs() {
  using namespace synthdef_test;
  std::vector<SynthDef> defs;
  {  // soak-sine: SinOsc(freq) * amp -> Out(bus)
    SynthDef d("soak-sine");
    const int controls = d.addControls({{"freq", {440}}, {"amp", {0.05f}}, {"out", {0}}});
    const int sine = d.addUnit("SinOsc", kAudio, {output(controls, 0), d.constant(0)});
    const int product = d.addUnit("BinaryOpUGen", kAudio, {output(sine), output(controls, 1)}, 1, kMulIndex);
    d.addUnit("Out", kAudio, {output(controls, 2), output(product)}, 0);
    defs.push_back(d);
  }
  // soak-env: SinOsc(freq) * EnvGen(gate, attack and release, doneAction 2) -> Out(0), held until
  // its gate closes; soak-perc: the same envelope without a release node, so it ends by itself
  // after 60 ms (the synths started without an ID are of this kind, so that they do not pile up).
  for (const auto& [name, releaseNode] : {std::pair<const char*, float>{"soak-env", 1}, {"soak-perc", -99}}) {
    SynthDef d(name);
    const int controls = d.addControls({{"freq", {330}}, {"gate", {1}}});
    const int sine = d.addUnit("SinOsc", kAudio, {output(controls, 0), d.constant(0)});
    const int env = d.addUnit(
        "EnvGen", kControl,
        {output(controls, 1), d.constant(0.1f), d.constant(0), d.constant(1), d.constant(2), d.constant(0),
         d.constant(2), d.constant(releaseNode), d.constant(-99), d.constant(1), d.constant(0.01f), d.constant(1),
         d.constant(0), d.constant(0), d.constant(0.05f), d.constant(1), d.constant(0)});
    const int product = d.addUnit("BinaryOpUGen", kAudio, {output(sine), output(env)}, 1, kMulIndex);
    d.addUnit("Out", kAudio, {d.constant(0), output(product)}, 0);
    defs.push_back(d);
  }
  {  // soak-buf: PlayBuf(buf, looping) -> Out(1)
    SynthDef d("soak-buf");
    const int controls = d.addControls({{"buf", {0}}, {"rate", {1}}});
    const int player = d.addUnit("PlayBuf", kAudio,
                                 {output(controls, 0), output(controls, 1), d.constant(0), d.constant(0),
                                  d.constant(1), d.constant(0)});
    d.addUnit("Out", kAudio, {d.constant(1), output(player)}, 0);
    defs.push_back(d);
  }
  return defs;
}

uint64_t ntpNow(double aheadSeconds) {
  const double unix =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() + aheadSeconds;
  const double ntp = unix + 2208988800.0;
  return static_cast<uint64_t>(ntp * 4294967296.0);
}

class CommandMaker {
 public:
  explicit CommandMaker(uint64_t seed) : rng_(seed) {}

  int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  float between(float a, float b) { return std::uniform_real_distribution<float>(a, b)(rng_); }

  Bytes valid() {
    const int node = 1000 + below(300);
    const int buf = below(16);
    switch (below(22)) {
      case 0:
      case 1:
        return osc_test::message("/s_new", {defName(), node, 0, 0, "freq", between(100, 2000)});
      case 2: return osc_test::message("/s_new", {"soak-perc", -1, 1, 0, "freq", between(100, 2000)});
      case 3: return osc_test::message("/n_set", {node, "freq", between(100, 2000), "gate", float(below(2))});
      case 4: return osc_test::message("/n_free", {node});
      case 5: return osc_test::message("/n_run", {node, below(2)});
      case 6: return osc_test::message("/g_new", {2000 + below(20), below(2), 0});
      case 7: return osc_test::message(below(2) ? "/g_freeAll" : "/g_deepFree", {2000 + below(20)});
      case 8: return osc_test::message("/c_set", {below(64), between(-1, 1)});
      case 9: return osc_test::message("/c_getn", {below(64), below(8)});
      case 10: return osc_test::message("/b_alloc", {buf, 1 + below(4096), 1 + below(2)});
      case 11: return osc_test::message("/b_free", {buf});
      case 12: return osc_test::message("/b_fill", {buf, below(100), below(200), between(-1, 1)});
      case 13: return osc_test::message("/b_setn", {buf, below(10), 3, 0.1f, 0.2f, 0.3f});
      case 14: return osc_test::message("/b_getn", {buf, below(100), below(300)});
      case 15: return osc_test::message("/b_gen", {buf, "sine1", 7, 1.0f, 0.5f, 0.25f});
      case 16: return osc_test::message("/b_query", {buf});
      case 17: return osc_test::message("/n_query", {node});
      case 18:  // a whole-tree query is large: one in five of these
        return below(5) == 0 ? osc_test::message("/g_queryTree", {0, below(2)}) : osc_test::message("/n_query", {node});
      case 19: return osc_test::message("/status");
      case 20:
        return osc_test::message("/s_new", {"soak-buf", node, 0, 0, "buf", float(buf), "rate", between(-2, 2)});
      default: {
        std::vector<Bytes> elements;
        const int n = 1 + below(3);
        for (int i = 0; i < n; ++i) elements.push_back(simpleValid());
        return osc_test::bundle(ntpNow(between(0.02f, 0.3f)), elements);
      }
    }
  }

  Bytes invalid() {
    switch (below(8)) {
      case 0: {  // random bytes
        Bytes b(static_cast<size_t>(1 + below(200)));
        for (char& c : b) c = static_cast<char>(below(256));
        return b;
      }
      case 1: {  // a valid command cut short
        Bytes b = valid();
        b.resize(static_cast<size_t>(1 + below(static_cast<int>(b.size()))));
        return b;
      }
      case 2: return osc_test::message("/no_such_command", {1, 2.0f});
      case 3: return osc_test::message("/s_new", {42, "x", 1.5f});
      case 4: return osc_test::message("/b_fill", {below(16), 100, -1 - below(1000), 0.5f});
      case 5: return osc_test::message("/b_getn", {100000 + below(1000), 0, 10});
      case 6: return osc_test::message("/n_set", {-5, "freq"});
      default: {  // a bundle whose element size lies
        Bytes b = osc_test::bundle(ntpNow(0.05), {osc_test::message("/status")});
        b[19] = static_cast<char>(0x7f);
        return b;
      }
    }
  }

 private:
  std::string defName() {
    static const char* names[] = {"soak-sine", "soak-env", "soak-buf"};
    return names[below(3)];
  }
  Bytes simpleValid() {
    const int node = 1000 + below(300);
    switch (below(4)) {
      case 0: return osc_test::message("/s_new", {"soak-perc", -1, 0, 0, "freq", between(100, 900)});
      case 1: return osc_test::message("/n_set", {node, "gate", 0.0f});
      case 2: return osc_test::message("/c_set", {below(64), between(-1, 1)});
      default: return osc_test::message("/n_free", {node});
    }
  }
  std::mt19937_64 rng_;
};

// ---- one transport under soak -----------------------------------------------------------------

struct Figures {
  uint64_t sent = 0, refused = 0, invalid = 0, replies = 0;
  uint64_t syncs = 0, synced = 0, lost = 0;
  double worstSyncMs = 0;
};

long rssKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

class Soak {
 public:
  Soak(std::string kind, const Options& options, int index)
      : kind_(std::move(kind)), options_(options), maker_(options.seed * 1000003u + static_cast<uint64_t>(index)) {
    char dir[] = "/tmp/al-soak-XXXXXX";
    dir_ = mkdtemp(dir) ? dir : "/tmp";
  }
  ~Soak() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  bool start() {
    al_test::ServerProcess::Options o;
    o.binary = options_.binary;
    std::string banner;
    if (kind_ == "tcp") {
      o.overTcp = true;
    } else if (kind_ == "uds") {
      o.extraArgs = {"--uds", dir_ + "/s.sock"};
      banner = "  UDS stream socket ";
    } else if (kind_ == "uds-dgram") {
      o.extraArgs = {"--uds-dgram", dir_ + "/d.sock"};
      banner = "  UDS dgram socket ";
    } else if (kind_ == "shm") {
      o.extraArgs = {"--shm-commands"};
      banner = "SHM command plane";
    } else if (kind_ != "udp") {
      std::fprintf(stderr, "soak: unknown transport %s\n", kind_.c_str());
      return false;
    }
    o.waitUntilReady = kind_ == "udp" || o.overTcp;
    if (!server_.start(o)) {
      std::fprintf(stderr, "soak: %s server did not start:\n%s\n", kind_.c_str(), server_.stderrText().c_str());
      return false;
    }
    if (!banner.empty() && !server_.waitForStderr(banner, 30s)) {
      std::fprintf(stderr, "soak: %s server did not serve:\n%s\n", kind_.c_str(), server_.stderrText().c_str());
      return false;
    }
    // The segment is named after the UDP port, served or not.
    const uint16_t udpPort = server_.port();
    if (!metrics_.open(udpPort, 30s)) {
      std::fprintf(stderr, "soak: %s segment: %s\n", kind_.c_str(), metrics_.error().c_str());
      return false;
    }
    if (kind_ == "udp") link_ = DatagramLink::udp(udpPort);
    if (kind_ == "tcp") link_ = StreamLink::tcp(server_.tcpPort());
    if (kind_ == "uds") link_ = StreamLink::unixStream(dir_ + "/s.sock");
    if (kind_ == "uds-dgram") link_ = DatagramLink::unixDgram(dir_ + "/d.sock", dir_ + "/client.sock");
    if (kind_ == "shm") {
      if (!peer_.open(udpPort, 30s)) return false;
      link_ = std::make_unique<ShmLink>(&peer_);
    }
    started_ = Clock::now();
    startFrames_ = engineFrames();
    return link_ != nullptr && link_->alive();
  }

  // Sends at the chosen rate until `until`, then waits for the last answers. Replies are read on
  // a thread of their own, so that a client busy sending never leaves them waiting.
  void run(Clock::time_point until) {
    std::atomic<bool> receiving{true};
    std::thread receiver([this, &receiving] {
      while (receiving.load()) collect(50);
    });
    sendOne(osc_test::message("/notify", {1}));
    const std::vector<char> file = synthdef_test::writeFile(soakDefs());
    sendOne(osc_test::message("/d_recv", {osc_test::Blob{Bytes(file.begin(), file.end())}}));
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / options_.rate));
    auto next = Clock::now();
    while (Clock::now() < until && !crashed_.load() && link_->alive()) {
      const bool invalid = maker_.below(10) == 0;
      if (invalid) {
        std::lock_guard<std::mutex> lock(mutex_);
        figures_.invalid++;
      }
      sendOne(invalid ? maker_.invalid() : maker_.valid());
      if (maker_.below(20) == 0) sendSync();
      next += period;
      std::this_thread::sleep_until(next);
    }
    sendSync();
    const auto drain = Clock::now() + kLostAfter + 1s;
    while (Clock::now() < drain) {
      std::this_thread::sleep_for(50ms);
      std::lock_guard<std::mutex> lock(mutex_);
      if (outstanding_.empty()) break;
    }
    receiving.store(false);
    receiver.join();
    expireSyncs(true);
  }

  // One report row; also notes a crash.
  void report(double elapsed) {
    watch();
    expireSyncs(false);
    std::lock_guard<std::mutex> lock(mutex_);
    const uint32_t late = metrics_.metric(al_test::ShmPeer::LateCount);
    rss_.push_back(rssKb(server_.pid()));
    std::printf("%7.0f s  %-9s rss %7.1f MB  sent %9" PRIu64 " (invalid %8" PRIu64 ", refused %5" PRIu64
                ")  replies %9" PRIu64 "  syncs %7" PRIu64 " answered %7" PRIu64 " lost %3" PRIu64
                "  worst %6.1f ms  late bundles %5u  xruns %3d (%.0f ms skipped)%s\n",
                elapsed, kind_.c_str(), rss_.back() / 1024.0, figures_.sent, figures_.invalid, figures_.refused,
                figures_.replies, figures_.syncs, figures_.synced, figures_.lost, figures_.worstSyncMs, late,
                xruns_, skippedFrames_ * 1000.0 / kSampleRate, crashed_ ? "  CRASHED" : "");
    std::fflush(stdout);
  }

  // Samples the rendered-block count against the wall clock; called often by the monitor.
  void watch() {
    if (crashed_.load()) return;
    if (!server_.running()) {
      crashed_.store(true);
      return;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started_).count();
    const double due = seconds * kSampleRate;
    const double rendered = static_cast<double>(engineFrames() - startFrames_);
    const double behind = due - rendered;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!haveBaseline_ || behind < baseline_) {
      baseline_ = behind;
      haveBaseline_ = true;
    }
    const double lostFrames = behind - baseline_;
    // A stall the timer caught up with leaves no deficit; one past its limit leaves the frames
    // it skipped. Count each new step of more than the limit as one xrun.
    const double limitFrames = double(kLatePeriods) * kPeriodFrames;
    if (lostFrames > skippedFrames_ + limitFrames) {
      ++pendingSteps_;
      if (pendingSteps_ >= 3) {  // still behind 3 samples later: skipped for good
        ++xruns_;
        skippedFrames_ = lostFrames;
        pendingSteps_ = 0;
      }
    } else {
      pendingSteps_ = 0;
    }
  }

  // The engine's sample clock: frames rendered since start, from the segment's sample-clock record
  // (located through the segment header; read again while its sequence word says it is being written).
  uint64_t engineFrames() const {
    const uint8_t* segment = metrics_.segment();
    uint32_t storage = 0, clock = 0;
    std::memcpy(&storage, segment + 4 * 1, 4);
    std::memcpy(&clock, segment + 4 * 27, 4);
    const auto* record = segment + storage + clock;
    for (;;) {
      const uint32_t before = reinterpret_cast<const std::atomic<uint32_t>*>(record)->load(std::memory_order_acquire);
      uint64_t frames = 0;
      std::memcpy(&frames, record + 8, 8);
      std::atomic_thread_fence(std::memory_order_acquire);
      const uint32_t after = reinterpret_cast<const std::atomic<uint32_t>*>(record)->load(std::memory_order_relaxed);
      if (before == after && (before & 1u) == 0) return frames;
    }
  }

  // Stops the server; its exit status (0 expected), or -1.
  int stop() {
    if (crashed_.load()) return -1;
    return server_.stop(SIGTERM);
  }

  bool crashed() const { return crashed_.load(); }
  std::string stderrTail() const {
    const std::string text = server_.stderrText();
    return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
  }
  const std::vector<long>& rss() const { return rss_; }
  Figures figures() {
    std::lock_guard<std::mutex> lock(mutex_);
    return figures_;
  }
  uint32_t late() { return metrics_.metric(al_test::ShmPeer::LateCount); }
  // What the server itself counted as lost: replies the OUT ring had no room for, bundles the
  // scheduler had no room for, and gaps in the IN ring's sequence numbers; and the OUT ring's
  // fullest (bytes).
  struct Drops {
    uint32_t replies, bundles, gaps, outPeak;
  };
  Drops drops() {
    return {metrics_.metric(al_test::ShmPeer::MessagesDropped), metrics_.metric(al_test::ShmPeer::SchedulerDropped),
            metrics_.metric(al_test::ShmPeer::SequenceGaps), metrics_.metric(al_test::ShmPeer::OutPeak)};
  }
  int xruns() {
    std::lock_guard<std::mutex> lock(mutex_);
    return xruns_;
  }
  const std::string& kind() const { return kind_; }

 private:
  void sendOne(const Bytes& packet) {
    const bool ok = link_->send(packet);
    std::lock_guard<std::mutex> lock(mutex_);
    (ok ? figures_.sent : figures_.refused)++;
  }

  void sendSync() {
    const int32_t id = nextSync_++;
    const Bytes packet = osc_test::message("/sync", {id});
    {
      // Noted before it goes: the answer may be read before send() returns.
      std::lock_guard<std::mutex> lock(mutex_);
      outstanding_[id] = Clock::now();
    }
    for (int attempt = 0; attempt < 1000; ++attempt) {
      if (link_->send(packet)) {
        std::lock_guard<std::mutex> lock(mutex_);
        figures_.sent++;
        figures_.syncs++;
        return;
      }
      if (!link_->alive()) break;
      std::this_thread::sleep_for(1ms);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    outstanding_.erase(id);
    figures_.refused++;
  }

  void collect(int waitMs) {
    std::vector<Bytes> payloads;
    link_->receive(&payloads, waitMs);
    for (const Bytes& p : payloads) {
      const auto decoded = auralith_osc::osc::decode_packet_depth(reinterpret_cast<const uint8_t*>(p.data()), p.size(), 0);
      std::lock_guard<std::mutex> lock(mutex_);
      figures_.replies++;
      if (!decoded || !decoded->message()) continue;
      const auto* m = decoded->message();
      if (m->address != "/synced" || m->args.empty()) continue;
      const auto* id = m->args[0].get<auralith_osc::osc::Int>();
      if (id == nullptr) continue;
      const auto it = outstanding_.find(id->value);
      if (it == outstanding_.end()) continue;
      figures_.synced++;
      figures_.worstSyncMs = std::max(
          figures_.worstSyncMs, std::chrono::duration<double, std::milli>(Clock::now() - it->second).count());
      outstanding_.erase(it);
    }
  }

  void expireSyncs(bool all) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = Clock::now();
    for (auto it = outstanding_.begin(); it != outstanding_.end();) {
      if (all || now - it->second > kLostAfter) {
        figures_.lost++;
        it = outstanding_.erase(it);
      } else {
        ++it;
      }
    }
  }

  const std::string kind_;
  const Options& options_;
  CommandMaker maker_;
  std::string dir_;
  al_test::ServerProcess server_;
  al_test::ShmPeer metrics_;
  al_test::ShmPeer peer_;
  std::unique_ptr<Link> link_;
  Clock::time_point started_;
  uint64_t startFrames_ = 0;

  std::mutex mutex_;
  Figures figures_;
  std::map<int32_t, Clock::time_point> outstanding_;
  int32_t nextSync_ = 1;
  std::vector<long> rss_;
  std::atomic<bool> crashed_{false};
  bool haveBaseline_ = false;
  double baseline_ = 0;
  double skippedFrames_ = 0;
  int pendingSteps_ = 0;
  int xruns_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const Options options = parseOptions(argc, argv);
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::unique_ptr<Soak>> soaks;
  for (size_t i = 0; i < options.transports.size(); ++i) {
    soaks.push_back(std::make_unique<Soak>(options.transports[i], options, static_cast<int>(i)));
    if (!soaks.back()->start()) return 1;
  }
  std::printf("soak: %zu servers (%s), %.0f s, %.0f commands/s each, seed %" PRIu64 "\n", soaks.size(),
              options.binary.c_str(), options.seconds, options.rate, options.seed);
  const auto begin = Clock::now();
  const auto until = begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds));
  std::vector<std::thread> senders;
  for (auto& s : soaks) senders.emplace_back([&s, until] { s->run(until); });

  std::atomic<bool> done{false};
  std::thread monitor([&] {
    auto nextReport = begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.reportSeconds));
    while (!done.load()) {
      std::this_thread::sleep_for(100ms);
      for (auto& s : soaks) s->watch();
      if (Clock::now() >= nextReport) {
        const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
        for (auto& s : soaks) s->report(elapsed);
        nextReport += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.reportSeconds));
      }
    }
  });
  for (std::thread& t : senders) t.join();
  done.store(true);
  monitor.join();

  const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
  std::printf("\nsoak: summary after %.0f s\n", elapsed);
  int faults = 0;
  for (auto& s : soaks) {
    s->report(elapsed);
    const Figures f = s->figures();
    const auto& rss = s->rss();
    const long first = rss.size() > 1 ? rss[1] : (rss.empty() ? 0 : rss[0]);  // after the first period's warm-up
    const long last = rss.empty() ? 0 : rss.back();
    const long peak = rss.empty() ? 0 : *std::max_element(rss.begin(), rss.end());
    const bool crashed = s->crashed();
    const Soak::Drops drops = s->drops();
    const int status = s->stop();
    std::printf("%-9s crash %s  exit %d  rss %.1f -> %.1f MB (peak %.1f)  commands %" PRIu64 "  lost replies %" PRIu64
                "  late bundles %u  xruns %d  (server: replies dropped %u, bundles dropped %u, sequence gaps %u, OUT ring peak %u bytes)\n",
                s->kind().c_str(), crashed ? "YES" : "no", status, first / 1024.0, last / 1024.0, peak / 1024.0,
                f.sent, f.lost, s->late(), s->xruns(), drops.replies, drops.bundles, drops.gaps, drops.outPeak);
    if (crashed || status != 0 || f.lost != 0) {
      std::printf("--- %s server's last output ---\n%s\n", s->kind().c_str(), s->stderrTail().c_str());
    }
    faults += crashed || status != 0 || f.lost != 0;
  }
  return faults == 0 ? 0 : 1;
}
