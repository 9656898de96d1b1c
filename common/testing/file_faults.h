// File faults that the system itself causes, for tests of what the log's
// writer does about them.
//
// WriteBlocker makes writes to a file fail for a while:
// - Windows: a byte-range lock that another handle takes over the whole file
//   (locks are mandatory there: a write into a range locked by another handle
//   fails with ERROR_LOCK_VIOLATION);
// - POSIX: the process's file size limit (RLIMIT_FSIZE) lowered to the file's
//   present size, with SIGXFSZ ignored, so that a write past it fails with
//   EFBIG instead of ending the process. The limit holds for every file the
//   process writes, so a test keeps the block short and writes nothing else.
#ifndef VELMORA_COMMON_TESTING_FILE_FAULTS_H_
#define VELMORA_COMMON_TESTING_FILE_FAULTS_H_

#include <cstdint>
#include <string>

namespace velmora::testing {

class WriteBlocker {
  public:
    // Blocks writes to the existing file at `path` (UTF-8).
    explicit WriteBlocker(const std::string& path);
    // Lifts the block.
    ~WriteBlocker();
    WriteBlocker(const WriteBlocker&) = delete;
    WriteBlocker& operator=(const WriteBlocker&) = delete;

    // Whether writes to the file fail now; if not, why (Wine, for one, does
    // not enforce byte-range locks on writes).
    bool blocking() const { return blocking_; }
    const std::string& why_not() const { return why_not_; }

  private:
    bool blocking_ = false;
    std::string why_not_;
    intptr_t handle_ = -1;      // Windows: the handle holding the lock
    uint64_t saved_limit_ = 0;  // POSIX: the soft limit to restore
    void (*saved_handler_)(int) = nullptr;
};

// Whether a file deleted while a handle keeps it open shows as deleted
// through that handle (POSIX: no link left; Windows: "delete pending"). Wine
// does not show it. `dir` is where a scratch file may be made.
bool DeletedOpenFilesShow(const std::string& dir);

}  // namespace velmora::testing

#endif  // VELMORA_COMMON_TESTING_FILE_FAULTS_H_
