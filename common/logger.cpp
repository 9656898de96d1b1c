#include "common/logger.h"

#include <cstdio>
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

std::string format_log_prefix(const log_stamp& s, int32_t level) {
    char prefix[64];
    int n = std::snprintf(
        prefix, sizeof prefix, "[%04d-%02d-%02d %02d:%02d:%02d %03d][pid:%-6d][tid:%-6d]%s ",
        s.time.year, s.time.month, s.time.day, s.time.hour, s.time.minute, s.time.second,
        s.time.millisecond, static_cast<int>(s.pid), static_cast<int>(s.tid), level_tag(level));
    if (n < 0) return std::string();
    return std::string(prefix, static_cast<size_t>(n) < sizeof prefix ? static_cast<size_t>(n)
                                                                      : sizeof prefix - 1);
}

logger::logger(std::string path, int32_t min_level, log_stamp_source stamp)
    : min_level_(min_level), stamp_(stamp ? stamp : system_log_stamp) {
    if (path.empty()) {
        writer_ended_ = true;
        return;
    }
    file_.open_append(path);
    std::mutex started_mutex;
    std::condition_variable started_cv;
    bool started = false;
    writer_ = std::thread([this, &started_mutex, &started_cv, &started] {
        {
            // Notified under the lock: the constructor's locals may be gone
            // as soon as the lock is released.
            std::lock_guard<std::mutex> lock(started_mutex);
            started = true;
            started_cv.notify_all();
        }
        run();
    });
    std::unique_lock<std::mutex> lock(started_mutex);
    started_cv.wait(lock, [&] { return started; });
}

logger::~logger() {
    shutdown();
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.clear();
}

void logger::write_line(int32_t level, std::string text) {
    if (level < min_level_) return;
    std::string line = format_log_prefix(stamp_(), level);
    line.reserve(line.size() + text.size() + line_end_.size());
    line += text;
    line += line_end_;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Once no writer will take lines (empty path, failed file, shut down)
        // they are dropped here instead of piling up.
        if (writer_ended_) return;
        pending_.push_back(std::move(line));
    }
    condition_.notify_all();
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

void logger::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        condition_.wait(lock, [this] { return stop_requested_ || !pending_.empty(); });
        if (!file_.good()) break;
        if (pending_.empty()) break;  // stop requested and everything written
        std::list<std::string> batch;
        batch.swap(pending_);
        // Producers keep queueing while the batch is written.
        lock.unlock();
        write_batch(batch);
        lock.lock();
    }
    writer_ended_ = true;
    pending_.clear();
}

void logger::write_batch(std::list<std::string>& lines) {
    // One write per batch: the lines are joined into one buffer first.
    size_t total = 0;
    for (const auto& l : lines) total += l.size();
    std::string joined;
    joined.reserve(total);
    for (const auto& l : lines) joined += l;
    file_.write(joined.data(), joined.size());
}

namespace {
std::mutex g_logger_mutex;
std::shared_ptr<logger> g_logger;
}  // namespace

std::shared_ptr<logger> current_logger() {
    std::lock_guard<std::mutex> lock(g_logger_mutex);
    return g_logger;
}

void set_current_logger(std::shared_ptr<logger> next) {
    std::shared_ptr<logger> previous;
    {
        std::lock_guard<std::mutex> lock(g_logger_mutex);
        previous = std::exchange(g_logger, std::move(next));
    }
    // The previous logger is released outside the lock: its destructor joins
    // its writer thread.
}

logger_stream::logger_stream(std::shared_ptr<logger> owner, int32_t level)
    : std::streambuf(),
      std::ostream(static_cast<std::streambuf*>(this)),
      level_(level),
      threshold_(owner ? owner->min_level() : 1),
      owner_(std::move(owner)) {}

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
