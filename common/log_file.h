// The log file as the logger's writer sees it: opened for appending, shared
// for reading, writing and renaming with other processes, written without
// buffering, and rotated by renaming it aside.
//
// Several processes may append to one log. Each holds its own handle, so a
// rotation by one leaves the others writing to the renamed file; they follow
// the path again (follow_path) before each batch. Rotations are serialised by
// a lock on the file being rotated, so two writers that pass the limit at once
// rename it only once.
//
// The rotation logic is portable (log_file.cpp); the handle operations under
// it have one implementation per platform (log_file_posix.cpp,
// log_file_win.cpp).
#ifndef VELMORA_COMMON_LOG_FILE_H_
#define VELMORA_COMMON_LOG_FILE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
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
    // Appends the `size` bytes with one write, so that they land whole in one
    // file. Returns how many were written: fewer when a write failed (disk
    // full, a byte-range lock of another program on Windows, the file size
    // limit on POSIX), which puts the file in a failed state.
    size_t write(const char* data, size_t size);
    // After a failure: closes the handle and opens the path again, creating
    // the file when missing. Returns good().
    bool recover();
    // Closes the file; a failed close marks the file failed.
    void close();
    bool good() const { return good_.load(std::memory_order_acquire); }
    bool is_open() const { return handle_ != kInvalid; }

    // The size of the open file, through its handle (other writers' lines
    // included); 0 when it cannot be read.
    uint64_t size() const;

    // When the path no longer names the open file (another writer rotated it,
    // or it was deleted), opens the path again, creating the file when
    // missing. Returns true when the file was switched. If the path cannot be
    // opened the current handle stays, so lines are never dropped for it.
    // A deleted file is another matter, as lines written to it vanish (on
    // Windows it stays "delete pending" while a handle is open, and its name
    // cannot be opened anew until the last one closes): its handle is closed
    // and the file is in a failed state, for recover().
    bool follow_path();

    enum class rotation {
        done,      // renamed to `to`; the path is a fresh file
        followed,  // another writer had rotated it; switched to the path's file
        busy,      // another writer is rotating it now
        failed,    // the rename failed; the file stays as it was
    };
    // Renames the open file to `to`, replacing any file there, and opens a
    // fresh file on the path. Only the file this handle writes is renamed:
    // if the path already names another file, that is followed instead.
    rotation rotate(const std::string& to);

  private:
    // The identity of a file on its volume (device and inode; volume serial
    // and file index on Windows).
    struct file_id {
        uint64_t volume = 0;
        uint64_t index = 0;
        bool operator==(const file_id& o) const { return volume == o.volume && index == o.index; }
    };
    enum class lock_result { locked, busy, unsupported };

    // Opens the path for appending with the sharing described above.
    static intptr_t open_handle(const std::string& path);
    static bool close_handle(intptr_t handle);
    static bool handle_id(intptr_t handle, file_id* id);
    // Looks at the path without opening it for reading or writing; false when
    // nothing can be examined there.
    static bool path_id(const std::string& path, file_id* id);
    static uint64_t handle_size(intptr_t handle);
    // Whether the file has been deleted (no name left, or delete pending).
    static bool handle_gone(intptr_t handle);
    // An exclusive lock that does not wait and does not block other writers'
    // appends; it only excludes another lock on the same file.
    static lock_result lock_handle(intptr_t handle);
    static void unlock_handle(intptr_t handle);
    static bool rename_replacing(const std::string& from, const std::string& to);

    // Opens the path again and swaps the new handle in; false (the current
    // handle kept) when it cannot be opened.
    bool reopen();
    // Whether the path still names the open file. True when the file's
    // identity is unknown, so that such a file is never abandoned.
    bool path_names_open_file() const;

    static constexpr intptr_t kInvalid = -1;
    intptr_t handle_ = kInvalid;  // descriptor or HANDLE
    std::atomic<bool> good_{false};
    std::string path_;
    file_id id_;
    bool id_known_ = false;
};

}  // namespace common

#endif  // VELMORA_COMMON_LOG_FILE_H_
