#include "native/log/LogLineBuffer.h"

#include <charconv>
#include <utility>

LogLineBuffer::LogLineBuffer(std::size_t capacityBytes, std::size_t longestLine)
    : capacity_(capacityBytes), longestLine_(longestLine > 0 ? longestLine : 1) {}

std::string LogLineBuffer::noticeText(std::uint64_t dropped, std::string_view where) {
    return "[auralith] " + std::to_string(dropped) + (dropped == 1 ? " log line" : " log lines") + " dropped: " +
           std::string(where) + "\n";
}

std::uint64_t LogLineBuffer::reportedIn(std::string_view line) {
    constexpr std::string_view kTag = "[auralith] ";
    if (line.substr(0, kTag.size()) != kTag) return 0;
    line.remove_prefix(kTag.size());
    std::uint64_t count = 0;
    const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), count);
    if (error != std::errc()) return 0;
    line.remove_prefix(static_cast<std::size_t>(end - line.data()));
    for (const std::string_view rest : {std::string_view(" log line dropped: "), std::string_view(" log lines dropped: ")}) {
        if (line.substr(0, rest.size()) == rest) return count;
    }
    return 0;
}

void LogLineBuffer::append(std::string_view bytes) {
    while (!bytes.empty()) {
        const std::size_t end = bytes.find('\n');
        const std::size_t room = longestLine_ - partial_.size();
        if (end != std::string_view::npos && end <= room) {
            partial_.append(bytes.data(), end);
            bytes.remove_prefix(end + 1);
            completeLine(std::exchange(partial_, std::string()));
        } else if (end == std::string_view::npos && bytes.size() <= room) {
            partial_.append(bytes.data(), bytes.size());
            return;
        } else {
            partial_.append(bytes.data(), room);
            bytes.remove_prefix(room);
            completeLine(std::exchange(partial_, std::string()));
        }
    }
}

void LogLineBuffer::endPartialLine() {
    if (!partial_.empty()) completeLine(std::exchange(partial_, std::string()));
}

void LogLineBuffer::completeLine(std::string line) {
    line.push_back('\n');
    // The notice goes where the lines went missing, before the first line kept after them; it
    // needs room too, or it would push the buffer past its bound. Once a line is dropped, the
    // lines after it are too until a write has gone through: a short line that still fits would
    // otherwise break one gap into many, each with its notice, while the output takes nothing.
    // A drop line of another part of the log (the lanes') counts the lines it reports: dropped, or
    // not written, it hands them on to the next notice instead of counting as one line.
    std::string notice = dropped_ > 0 ? noticeText(dropped_) : std::string();
    const std::uint64_t reported = reportedIn(line);
    if (droppingUntilWritten_ || heldBytes_ + inFlight_ + notice.size() + line.size() > capacity_) {
        dropped_ += reported > 0 ? reported : 1;
        droppingUntilWritten_ = true;
        return;
    }
    if (!notice.empty()) {
        heldBytes_ += notice.size();
        entries_.push_back({std::move(notice), dropped_});
        dropped_ = 0;
    }
    heldBytes_ += line.size();
    entries_.push_back({std::move(line), reported});
}

bool LogLineBuffer::hasWork() const { return !entries_.empty() || (dropped_ > 0 && !lastWriteFailed_); }

LogLineBuffer::Batch LogLineBuffer::take(std::size_t maxBytes) {
    Batch batch;
    if (entries_.empty()) {
        // Every line held has been written and more went missing after them: say so now rather
        // than when the next line comes, which may be never.
        if (dropped_ > 0 && !lastWriteFailed_) {
            batch.text = noticeText(dropped_);
            batch.reported = dropped_;
            dropped_ = 0;
        }
        inFlight_ = batch.text.size();
        return batch;
    }
    while (!entries_.empty()) {
        Entry& front = entries_.front();
        if (!batch.text.empty() && batch.text.size() + front.text.size() > maxBytes) break;
        batch.text += front.text;
        if (front.reported > 0) {
            batch.reported += front.reported;
        } else {
            ++batch.lines;
        }
        heldBytes_ -= front.text.size();
        entries_.pop_front();
    }
    inFlight_ = batch.text.size();
    return batch;
}

void LogLineBuffer::finished(const Batch& batch, bool written) {
    inFlight_ = 0;
    lastWriteFailed_ = !written;
    if (written) droppingUntilWritten_ = false;
    if (!written) dropped_ += batch.lines + batch.reported;
}
