// The asynchronous file logger, one per client.
//
// A log site builds one line in a short-lived logger_stream and lets it go out
// of scope; the line is stamped, queued, and appended to the file by the
// logger's own writer thread, which takes what is queued about once a
// millisecond at most (a line reaches the file within about that long), and
// handed to the logger's sink on that thread too:
//
//     common::log_line(common::kLogInfo) << "CVelmoraImpl::init " << value;
//
// log_line writes to the logger of the client whose thread is running: each
// client's worker thread is bound to the client's log_channel for its life,
// and a host thread for the length of each call into a client (log_binding).
// A line on a thread bound to no client goes nowhere. A log site holds a
// shared reference to the logger for the life of its line, so replacing or
// clearing the client's logger meanwhile is safe.
#ifndef VELMORA_COMMON_LOGGER_H_
#define VELMORA_COMMON_LOGGER_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/log_file.h"
#include "common/sys.h"

namespace common {

enum : int32_t {
    kLogDebug = 0,
    kLogInfo = 1,
    kLogAction = 2,
    kLogWarning = 3,
    kLogError = 4,
};

// "dbg", "inf", "act", "war", "err"; below 0 is "dbg", above 4 is "err".
const char* level_tag(int32_t level);

// What a line is stamped with. Tests replace the source to get fixed stamps.
struct log_stamp {
    local_time time;
    uint32_t pid;
    uint32_t tid;
};
using log_stamp_source = log_stamp (*)();
log_stamp system_log_stamp();

// "[2026-03-05 07:08:09 004][pid:42    ][tid:7     ]inf " (at most 63 characters).
std::string format_log_prefix(const log_stamp& stamp, int32_t level);

// Writes line prefixes for one writer. Lines come in bursts within one second
// from few threads, so the date and time and the ids of the previous line are
// kept as text and reused.
class log_prefix_writer {
  public:
    // Appends the prefix of format_log_prefix to out.
    void append(std::string& out, const log_stamp& stamp, int32_t level);

  private:
    local_time time_{};      // what time_text_ shows, to the second
    std::string time_text_;  // "[2026-03-05 07:08:09 "
    uint32_t pid_ = 0;
    uint32_t tid_ = 0;
    std::string ids_text_;  // "][pid:42    ][tid:7     ]"
};

// Producers stamp a line and queue it; the writer thread formats whatever has
// queued since it last ran and appends it to the file in one write. The
// writer is woken only when it sleeps: a busy writer finds new lines when it
// comes back for more. Only the writer touches the file while it runs.
//
// A write that fails (disk full, a byte-range lock another program holds on
// Windows, a network share that blips, the file deleted) loses nothing at
// once: the writer keeps what it could not write and tries again, opening
// the file anew each time, first after 10 ms and then twice as long each time
// up to a second. Meanwhile lines wait, up to `max_backlog_bytes` of them
// (4 MiB unless told otherwise); lines beyond that are dropped, and once the
// file takes lines again one line says how many: "<n> lines dropped while the
// log could not be written". shutdown() tries once more and does not wait for
// a file that still fails.
// Receives each line's level and text (without the prefix and the line end),
// on the logger's writer thread, in the order the lines were queued.
using log_sink = std::function<void(int32_t level, const std::string& text)>;

class logger {
  public:
    // How much line text may wait while the file cannot be written.
    static constexpr size_t kDefaultMaxBacklogBytes = 4u << 20;

    struct config {
        std::string path;  // empty: no file
        int32_t min_level = 0;
        log_stamp_source stamp = system_log_stamp;
        // With a value other than 0 the file is rotated once it holds more
        // than that: renamed to the path followed by ".1" (replacing an
        // older one) and started afresh. 0 means no limit.
        uint64_t max_bytes = 0;
        size_t max_backlog_bytes = kDefaultMaxBacklogBytes;
        log_sink sink;  // empty: none
    };

    // Without a path and without a sink the logger starts no thread and
    // accepts no lines. Otherwise the file (if any) is opened for appending
    // and the writer thread is started, whether or not the open succeeded;
    // the constructor does not wait for it to run (lines queued meanwhile
    // wait for it).
    explicit logger(config settings);
    logger(std::string path, int32_t min_level, log_stamp_source stamp = system_log_stamp,
           uint64_t max_bytes = 0, size_t max_backlog_bytes = kDefaultMaxBacklogBytes);
    ~logger();
    logger(const logger&) = delete;
    logger& operator=(const logger&) = delete;

    // Stamps and queues one line. Called by logger_stream.
    void write_line(int32_t level, std::string text);
    // Pushes what has been written towards the file. The writer writes
    // without buffering, so there is nothing left to push; kept as the point
    // where a line is known to be handed over.
    void flush();
    // Writes every line queued so far (and hands it to the sink), stops the
    // writer and closes the file. Lines queued afterwards are discarded. Not
    // from the sink: it runs on the writer, which this joins.
    void shutdown();

    int32_t min_level() const { return min_level_; }
    // Whether the last write failed, so that lines wait for the next try.
    bool writing_fails();
    uint64_t line_count() const { return line_count_.load(std::memory_order_relaxed); }
    void count_line() { line_count_.fetch_add(1, std::memory_order_relaxed); }

  private:
    // A line as queued: formatted by the writer, off the producer's thread.
    // Its text is in the queue's one text buffer, so that the writer frees
    // nothing a producer allocated: memory freed by another thread costs the
    // producer's own later allocations (glibc sorts or merges it then).
    struct queued_line {
        log_stamp stamp;
        int32_t level;
        size_t length;  // of its text, which follows the line before's
    };

    void run();
    // Formats the lines onto the end of what waits to be written.
    void format_batch(const std::vector<queued_line>& lines, const std::string& text);
    // Hands each line to the sink.
    void feed_sink(const std::vector<queued_line>& lines, const std::string& text);
    // Under the mutex: queues one line.
    void queue_line(const log_stamp& stamp, int32_t level, std::string_view text);
    // Writes what waits, opening the file anew first if it failed before;
    // true when all of it was written.
    bool write_unwritten();
    // Under the mutex, after a failure: the file takes lines again.
    void resume_writing();
    // Rotates the file when it has passed max_bytes_.
    void rotate_if_full();

    std::thread writer_;
    std::mutex mutex_;
    std::condition_variable condition_;
    bool stop_requested_ = false;
    bool writer_ended_ = false;     // no writer will take lines any more
    bool writer_sleeping_ = false;  // the writer waits on condition_ for lines
    const int32_t min_level_;
    const std::string line_end_ = "\r\n";
    log_file file_;
    std::vector<queued_line> pending_;
    std::string pending_text_;  // the text of pending_'s lines, one after the other
    size_t pending_bytes_ = 0;  // text in pending_
    // While the file fails (all under the mutex): how much formatted text
    // waits in unwritten_, whether lines are being dropped (once one is, all
    // are until writing resumes, so that the count's line goes where they
    // were), and how many.
    bool failing_ = false;
    size_t held_bytes_ = 0;
    bool dropping_ = false;
    uint64_t dropped_ = 0;
    const size_t max_backlog_bytes_;
    std::string unwritten_;  // the writer's: formatted, not yet written
    log_prefix_writer prefix_;
    std::atomic<uint64_t> line_count_{0};  // lines handed over by logger_stream
    const log_stamp_source stamp_;
    const uint64_t max_bytes_;        // 0: no limit
    const std::string rotated_path_;  // where a full file is renamed to
    uint64_t next_rotation_try_ = 0;  // after a failed rename: the size to wait for
    const bool has_file_;
    const log_sink sink_;
    std::string sink_text_;  // the writer's: the line handed to the sink
};

// Where one client's lines go: its logger, which each init replaces and
// release ends. Any thread.
class log_channel {
  public:
    log_channel() = default;
    log_channel(const log_channel&) = delete;
    log_channel& operator=(const log_channel&) = delete;

    std::shared_ptr<logger> get() const;
    // The previous logger is released outside the lock: its destructor joins
    // its writer thread.
    void set(std::shared_ptr<logger> next);

  private:
    mutable std::mutex mutex_;
    std::shared_ptr<logger> current_;
};

// The channel the calling thread's lines go to; null: none, they are dropped.
const log_channel* bound_log_channel();
// Binds the calling thread to `channel` (null: none). One implementation per
// platform (log_binding_posix.cpp, log_binding_win.cpp).
void bind_log_channel(const log_channel* channel);

// Binds the calling thread to a channel for the life of the object, then
// back to the one it was bound to before: a call into one client from inside
// another's callback logs into the first while it runs.
class log_binding {
  public:
    explicit log_binding(const log_channel* channel) : previous_(bound_log_channel()) {
        bind_log_channel(channel);
    }
    ~log_binding() { bind_log_channel(previous_); }
    log_binding(const log_binding&) = delete;
    log_binding& operator=(const log_binding&) = delete;

  private:
    const log_channel* previous_;
};

// The logger of the calling thread's channel, or null.
std::shared_ptr<logger> bound_logger();

// One log line. Text inserted into it is kept only when the stream has an
// owner and its level reaches the owner's threshold; the line is committed
// when the stream is destroyed.
class logger_stream : private std::streambuf, public std::ostream {
  public:
    logger_stream(std::shared_ptr<logger> owner, int32_t level);
    ~logger_stream() override;
    logger_stream(const logger_stream&) = delete;
    logger_stream& operator=(const logger_stream&) = delete;

  protected:
    std::streambuf::int_type overflow(std::streambuf::int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int sync() override;

  private:
    bool accepts() const { return owner_ != nullptr && level_ >= threshold_; }

    int32_t level_;
    int32_t threshold_;
    std::shared_ptr<logger> owner_;
    std::string buffer_;
};

// A line on the calling thread's logger (see the top of this file).
inline logger_stream log_line(int32_t level) {
    return logger_stream(bound_logger(), level);
}

// Whether a line of `level` on the calling thread would be kept: for log
// sites whose text costs something to make.
bool log_wanted(int32_t level);

}  // namespace common

#endif  // VELMORA_COMMON_LOGGER_H_
