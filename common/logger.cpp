#include "common/logger.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace common {

const char* level_tag(int32_t level) {
    static const char* const kTags[] = {"dbg", "inf", "act", "war", "err"};
    if (level < 0) return kTags[0];
    if (level > 4) return kTags[4];
    return kTags[level];
}

log_stamp system_log_stamp() {
    return log_stamp{current_local_time(), current_process_id(), current_thread_id()};
}

namespace {

// Writes v as printf's "%0<width>d" (zero_pad) or "%-<width>d" would.
char* put_decimal(char* p, int v, int width, bool zero_pad) {
    char digits[10];
    unsigned magnitude = v < 0 ? 0u - static_cast<unsigned>(v) : static_cast<unsigned>(v);
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    int used = n + (v < 0 ? 1 : 0);
    if (v < 0) *p++ = '-';
    if (zero_pad)
        for (; used < width; ++used) *p++ = '0';
    while (n > 0) *p++ = digits[--n];
    if (!zero_pad)
        for (; used < width; ++used) *p++ = ' ';
    return p;
}

char* put_text(char* p, const char* text) {
    while (*text != '\0') *p++ = *text++;
    return p;
}

}  // namespace

void log_prefix_writer::append(std::string& out, const log_stamp& s, int32_t level) {
    // "[%04d-%02d-%02d %02d:%02d:%02d %03d][pid:%-6d][tid:%-6d]%s ", written by
    // hand: printf costs more than the rest of a line.
    const local_time& t = s.time;
    if (time_text_.empty() || t.second != time_.second || t.minute != time_.minute ||
        t.hour != time_.hour || t.day != time_.day || t.month != time_.month ||
        t.year != time_.year) {
        char buf[80];
        char* p = buf;
        *p++ = '[';
        p = put_decimal(p, t.year, 4, true);
        *p++ = '-';
        p = put_decimal(p, t.month, 2, true);
        *p++ = '-';
        p = put_decimal(p, t.day, 2, true);
        *p++ = ' ';
        p = put_decimal(p, t.hour, 2, true);
        *p++ = ':';
        p = put_decimal(p, t.minute, 2, true);
        *p++ = ':';
        p = put_decimal(p, t.second, 2, true);
        *p++ = ' ';
        time_text_.assign(buf, p);
        time_ = t;
    }
    if (ids_text_.empty() || s.pid != pid_ || s.tid != tid_) {
        char buf[40];
        char* p = put_text(buf, "][pid:");
        p = put_decimal(p, static_cast<int>(s.pid), 6, false);
        p = put_text(p, "][tid:");
        p = put_decimal(p, static_cast<int>(s.tid), 6, false);
        *p++ = ']';
        ids_text_.assign(buf, p);
        pid_ = s.pid;
        tid_ = s.tid;
    }
    char buf[128];  // room for every number at its widest
    char* p = std::copy(time_text_.begin(), time_text_.end(), buf);
    p = put_decimal(p, t.millisecond, 3, true);
    p = std::copy(ids_text_.begin(), ids_text_.end(), p);
    p = put_text(p, level_tag(level));
    *p++ = ' ';
    // As printf into a 64-byte buffer would, at most 63 characters.
    const size_t n = static_cast<size_t>(p - buf);
    out.append(buf, n < 64 ? n : 63);
}

std::string format_log_prefix(const log_stamp& s, int32_t level) {
    std::string prefix;
    log_prefix_writer().append(prefix, s, level);
    return prefix;
}

logger::logger(std::string path, int32_t min_level, log_stamp_source stamp, uint64_t max_bytes,
               size_t max_backlog_bytes)
    : logger(config{std::move(path), min_level, stamp, max_bytes, max_backlog_bytes, nullptr}) {}

logger::logger(config settings)
    : min_level_(settings.min_level),
      max_backlog_bytes_(settings.max_backlog_bytes),
      stamp_(settings.stamp ? settings.stamp : system_log_stamp),
      max_bytes_(settings.max_bytes),
      rotated_path_(settings.path.empty() ? std::string() : settings.path + ".1"),
      has_file_(!settings.path.empty()),
      sink_(std::move(settings.sink)) {
    if (!has_file_ && !sink_) {
        writer_ended_ = true;
        return;
    }
    if (has_file_) file_.open_append(settings.path);
    // No wait for the thread to begin: lines queued before it runs wait in
    // pending_, and a host that creates its client under the Windows loader
    // lock (a DllMain or a global constructor) would wait for ever, since a
    // new thread starts only once that lock is free.
    writer_ = std::thread([this] {
        try {
            run();
        } catch (...) {
            // The thread primitives failed (run catches everything else):
            // the log ends here, and lines are no longer queued for it.
            try {
                std::lock_guard<std::mutex> lock(mutex_);
                writer_ended_ = true;
                pending_.clear();
                pending_text_.clear();
            } catch (...) {
            }
        }
    });
}

logger::~logger() {
    shutdown();
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.clear();
    pending_text_.clear();
}

void logger::queue_line(const log_stamp& stamp, int32_t level, std::string_view text) {
    // The text first: a line is queued whole or not at all.
    pending_text_.append(text);
    try {
        pending_.push_back(queued_line{stamp, level, text.size()});
    } catch (...) {
        pending_text_.resize(pending_text_.size() - text.size());
        throw;
    }
    pending_bytes_ += text.size();
}

void logger::write_line(int32_t level, std::string text) {
    if (level < min_level_) return;
    const log_stamp stamp = stamp_();
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Once no writer will take lines (empty path, shut down) they are
        // dropped here instead of piling up.
        if (writer_ended_) return;
        if (failing_ &&
            (dropping_ || pending_bytes_ + held_bytes_ + text.size() > max_backlog_bytes_)) {
            dropping_ = true;
            ++dropped_;
            return;
        }
        queue_line(stamp, level, text);
        // One wake is enough however many lines arrive before the writer runs.
        wake = std::exchange(writer_sleeping_, false);
    }
    if (wake) condition_.notify_one();
}

bool logger::writing_fails() {
    std::lock_guard<std::mutex> lock(mutex_);
    return failing_;
}

void logger::flush() {
    // Lines reach the operating system when the writer appends them; there is
    // no user-space buffer in between.
}

void logger::shutdown() {
    if (writer_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_requested_ = true;
        }
        condition_.notify_all();
        writer_.join();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    writer_ended_ = true;
    file_.close();
}

namespace {

// How long lines gather after a batch before the writer takes the next one;
// a line reaches the file within about this long. A client logs a few lines
// per request, a few microseconds apart: woken for each one, the writer would
// cost a thread switch and a write per line, on a core the gateway's answer
// also needs, and would slow every request by about a third.
constexpr std::chrono::microseconds kGatherTime{1000};

// After a failed write the writer tries again after this long, doubling it
// each time up to the longest.
constexpr std::chrono::milliseconds kFirstRetryDelay{10};
constexpr std::chrono::milliseconds kLongestRetryDelay{1000};

}  // namespace

void logger::run() {
    std::vector<queued_line> batch;
    std::string batch_text;
    std::chrono::milliseconds retry_delay{0};
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        while (pending_.empty() && unwritten_.empty() && !stop_requested_) {
            writer_sleeping_ = true;
            condition_.wait(lock);
            writer_sleeping_ = false;
        }
        const bool stopping = stop_requested_;
        // The two vectors trade places, so both keep their storage.
        batch.swap(pending_);
        batch_text.swap(pending_text_);
        if (failing_) held_bytes_ += pending_bytes_;
        pending_bytes_ = 0;
        // Producers keep queueing while the batch is written.
        lock.unlock();
        bool written = true;
        size_t lost = 0;
        if (has_file_) {
            const size_t held = unwritten_.size();
            try {
                format_batch(batch, batch_text);
                written = write_unwritten();
            } catch (...) {
                // No memory to format the batch: its lines are lost whole,
                // and counted.
                if (unwritten_.size() > held) unwritten_.resize(held);
                lost = batch.size();
                written = false;
            }
        }
        if (sink_) feed_sink(batch, batch_text);
        batch.clear();
        batch_text.clear();
        lock.lock();
        if (lost != 0) {
            dropped_ += lost;
            dropping_ = true;
        }
        if (written) {
            if (failing_ || dropped_ != 0) resume_writing();
            retry_delay = std::chrono::milliseconds{0};
        } else {
            failing_ = true;
            held_bytes_ = unwritten_.size();
            retry_delay = retry_delay.count() == 0 ? kFirstRetryDelay
                                                   : std::min(2 * retry_delay, kLongestRetryDelay);
        }
        // At shutdown every line queued so far is written, as long as the
        // file takes them: a failing file gets no further try.
        if (stopping) {
            if (!written || pending_.empty()) break;
            continue;
        }
        // Lines gather for a moment before the next batch, and a failed write
        // waits its turn; producers do not wake the writer meanwhile, and
        // shutdown cuts the pause short.
        condition_.wait_for(lock, written ? kGatherTime : retry_delay,
                            [this] { return stop_requested_; });
    }
    writer_ended_ = true;
    pending_.clear();
    pending_text_.clear();
}

void logger::resume_writing() {
    failing_ = false;
    held_bytes_ = 0;
    if (dropped_ == 0) return;
    // Every line still queued came before the first one dropped: the count
    // goes after them, where the dropped lines were.
    try {
        queue_line(stamp_(), kLogError,
                   std::to_string(dropped_) + " lines dropped while the log could not be written");
    } catch (...) {
        return;  // said with the next line that can be
    }
    dropped_ = 0;
    dropping_ = false;
}

void logger::feed_sink(const std::vector<queued_line>& lines, const std::string& text) {
    size_t at = 0;
    for (const queued_line& l : lines) {
        try {
            sink_text_.assign(text, at, l.length);
            sink_(l.level < kLogDebug   ? kLogDebug
                  : l.level > kLogError ? kLogError
                                        : l.level,
                  sink_text_);
        } catch (...) {
            // No memory for the line, or a sink that threw: that line is
            // not handed over; the next ones are.
        }
        at += l.length;
    }
}

void logger::format_batch(const std::vector<queued_line>& lines, const std::string& text) {
    size_t at = 0;
    for (const queued_line& l : lines) {
        prefix_.append(unwritten_, l.stamp, l.level);
        unwritten_.append(text, at, l.length);
        unwritten_ += line_end_;
        at += l.length;
    }
}

bool logger::write_unwritten() {
    // Another process sharing the log may have rotated it since the last
    // batch: this batch then goes to the file now on the path, not to the one
    // renamed aside. A batch that races with such a rotation lands whole in
    // the renamed file, which is kept. A deleted file is left for a new one.
    if (file_.follow_path()) next_rotation_try_ = 0;
    if (!file_.good()) {
        if (!file_.recover()) return false;
        next_rotation_try_ = 0;
    }
    if (unwritten_.empty()) return true;
    // One write: the batch never straddles a rotation. What a failing write
    // did write is not written again.
    unwritten_.erase(0, file_.write(unwritten_.data(), unwritten_.size()));
    if (!unwritten_.empty()) return false;
    if (max_bytes_ != 0) {
        try {
            rotate_if_full();
        } catch (...) {
            // No memory for the names: the batch is written, the rotation
            // is tried after the next one.
        }
    }
    return true;
}

void logger::rotate_if_full() {
    const uint64_t size = file_.size();
    if (size <= max_bytes_ || size < next_rotation_try_) return;
    if (file_.rotate(rotated_path_) == log_file::rotation::failed) {
        // The rename failed (another process holds the file without sharing
        // it for renaming, or the ".1" name is taken by a directory): keep
        // appending, and try again once the file has grown by another
        // sixteenth of the limit. A limit's worth of lines costs at most
        // sixteen failed renames however small the batches are, and the file
        // overshoots by little once the obstacle is gone.
        next_rotation_try_ = size + std::max<uint64_t>(max_bytes_ / 16, 1);
    } else {
        // Rotated here or by another writer, or another writer is rotating
        // it right now (the next batch follows the path then).
        next_rotation_try_ = 0;
    }
}

std::shared_ptr<logger> log_channel::get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return current_;
}

void log_channel::set(std::shared_ptr<logger> next) {
    std::shared_ptr<logger> previous;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        previous = std::exchange(current_, std::move(next));
    }
    // The previous logger is released outside the lock: its destructor joins
    // its writer thread.
}

std::shared_ptr<logger> bound_logger() {
    const log_channel* channel = bound_log_channel();
    return channel != nullptr ? channel->get() : nullptr;
}

bool log_wanted(int32_t level) {
    const std::shared_ptr<logger> log = bound_logger();
    return log != nullptr && level >= log->min_level();
}

logger_stream::logger_stream(std::shared_ptr<logger> owner, int32_t level)
    : std::streambuf(),
      std::ostream(static_cast<std::streambuf*>(this)),
      level_(level),
      threshold_(owner ? owner->min_level() : 1),
      owner_(std::move(owner)) {
    // Room for a typical line at once, rather than growing as it is written.
    if (accepts()) buffer_.reserve(128);
}

logger_stream::~logger_stream() {
    if (!buffer_.empty() && owner_) {
        owner_->write_line(level_, std::move(buffer_));
        owner_->count_line();
        owner_->flush();
    }
}

std::streambuf::int_type logger_stream::overflow(std::streambuf::int_type c) {
    if (accepts() &&
        !std::streambuf::traits_type::eq_int_type(c, std::streambuf::traits_type::eof()))
        buffer_.push_back(std::streambuf::traits_type::to_char_type(c));
    return std::streambuf::traits_type::not_eof(c);
}

std::streamsize logger_stream::xsputn(const char* s, std::streamsize n) {
    if (!accepts()) return 0;
    buffer_.append(s, static_cast<size_t>(n));
    return n;
}

int logger_stream::sync() {
    if (accepts()) owner_->flush();
    return 0;
}

}  // namespace common
