// The log file as the logger's writer sees it: opened for appending, shared
// for reading and writing with other processes, written without buffering.
// One implementation per platform (log_file_posix.cpp, log_file_win.cpp).
#ifndef VELMORA_COMMON_LOG_FILE_H_
#define VELMORA_COMMON_LOG_FILE_H_

#include <atomic>
#include <cstddef>
#include <string>

namespace common {

class log_file {
  public:
    log_file() = default;
    ~log_file() { close(); }
    log_file(const log_file&) = delete;
    log_file& operator=(const log_file&) = delete;

    // Opens `path` (UTF-8) for appending, creating it when missing. On failure
    // the file is in a failed state.
    void open_append(const std::string& path);
    // Appends all `size` bytes; a short or failed write puts the file in a
    // failed state and returns false.
    bool write(const char* data, size_t size);
    // Closes the file; a failed close marks the file failed.
    void close();
    bool good() const { return good_.load(std::memory_order_acquire); }
    bool is_open() const { return handle_ != kInvalid; }

  private:
    static constexpr intptr_t kInvalid = -1;
    intptr_t handle_ = kInvalid;  // descriptor or HANDLE
    std::atomic<bool> good_{false};
};

}  // namespace common

#endif  // VELMORA_COMMON_LOG_FILE_H_
