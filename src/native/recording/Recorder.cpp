#include "native/recording/Recorder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>
#include <thread>

#include "native/recording/RecordWriter.h"
#include "native/ThreadStop.h"

namespace {

constexpr double kMaxFifoRate = static_cast<double>(std::numeric_limits<int>::max() / Recorder::kFifoSeconds);

}  // namespace

Recorder::Recorder() = default;

Recorder::~Recorder() {
    if (isRecording()) stop();
    stopThreadWithoutKilling(thread_, -1);
}

RecordResult Recorder::start(const std::string& path, const std::string& format, int bitDepth,
                             const RecordSource& source) {
    std::lock_guard<std::mutex> lock(control_);
    RecordResult result{false, path, {}};
    if (writer_.load()) {
        result.error = "already recording";
        return result;
    }
    // A recording that ended by itself is forgotten once another is asked for.
    ended_.clear();
    if (path.empty()) {
        result.error = "no path given";
        return result;
    }
    result.error = RecordWriter::refusalFor(format, bitDepth);
    if (!result.error.empty()) return result;
    // A source that never feeds the recorder would leave an empty file behind a reported success.
    if (!source.feedsRecorder) {
        result.error = "no audio source to record from";
        return result;
    }
    const int channels = std::min(source.channels, kMaxChannels);

    // A directory that cannot be made shows as the file's open failing; its own reason is the
    // one the client needs then.
    std::error_code madeDirectory;
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent, madeDirectory);

    if (!thread_.isThreadRunning()) thread_.startThread();

    // Ten seconds of frames; the rate is held where that count fits an int.
    const double rate = source.sampleRate > 0 ? std::min(source.sampleRate, kMaxFifoRate) : 0.0;
    auto writer = std::make_unique<RecordWriter>(path, format, bitDepth, source.sampleRate, channels, &thread_,
                                                 static_cast<int>(rate) * kFifoSeconds);
    if (!writer->isOpen()) {
        result.error = madeDirectory ? "Directory '" + parent.string() + "' could not be created: " +
                                           madeDirectory.message()
                                     : writer->error();
        return result;
    }

    writer_.store(writer.release());
    path_ = path;
    result.ok = true;
    // Every format name but "flac" records a WAV file; the log says so when the name was another.
    const char* written = RecordWriter::writtenFormat(format);
    if (format != written)
        std::fprintf(stderr, "[recording] format '%s' is not one the recorder writes (wav, flac): writing WAV\n",
                     format.c_str());
    std::fprintf(stderr, "[recording] started: %s (%s, %dbit, %.0fHz, %dch)\n", path.c_str(), written, bitDepth,
                 source.sampleRate, channels);
    std::fflush(stderr);
    return result;
}

RecordResult Recorder::stop() {
    std::lock_guard<std::mutex> lock(control_);
    RecordResult result{false, path_, {}};
    if (!writer_.load()) {
        result.error = ended_.empty() ? std::string("not recording") : ended_;
        ended_.clear();
        path_.clear();
        return result;
    }
    // Closing the writer writes what is still queued; a file that could not be written whole is
    // reported as the stop's failure, with the file kept as far as it was written.
    const std::unique_ptr<RecordWriter> writer(detachWriter());
    result.error = writer->close();
    result.ok = result.error.empty();
    std::fprintf(stderr, "[recording] stopped: %s\n", path_.c_str());
    std::fflush(stderr);
    path_.clear();
    return result;
}

void Recorder::endIfRateIsNot(double sampleRate) {
    std::lock_guard<std::mutex> lock(control_);
    const RecordWriter* running = writer_.load();
    if (running == nullptr || std::lround(running->sampleRate()) == std::lround(sampleRate)) return;
    const long recorded = std::lround(running->sampleRate());
    const std::unique_ptr<RecordWriter> writer(detachWriter());
    const std::string notWhole = writer->close();
    ended_ = "the recording ended when the rate changed from " + std::to_string(recorded) + " Hz to " +
             std::to_string(std::lround(sampleRate)) + " Hz" + (notWhole.empty() ? "" : "; " + notWhole);
    std::fprintf(stderr, "[recording] ended: %s (%s)\n", path_.c_str(), ended_.c_str());
    std::fflush(stderr);
}

RecordWriter* Recorder::detachWriter() {
    RecordWriter* writer = writer_.exchange(nullptr);
    // A feed() that loaded the writer before the exchange entered first, so the epoch read here
    // shows it as odd, and its exit is the next change of the epoch.
    const uint32_t epoch = feedEpoch_.load();
    if (epoch & 1u) {
        while (feedEpoch_.load() == epoch) std::this_thread::yield();
    }
    return writer;
}

void Recorder::feed(const float* const* channelData, int numChannels, int frames) noexcept {
    feedEpoch_.fetch_add(1);
    if (RecordWriter* writer = writer_.load()) writer->write(channelData, numChannels, frames);
    feedEpoch_.fetch_add(1);
}
