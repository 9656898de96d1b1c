#include "common/log_file.h"

namespace common {

void log_file::open_append(const std::string& path) {
    close();
    path_ = path;
    handle_ = open_handle(path);
    id_known_ = handle_ != kInvalid && handle_id(handle_, &id_);
    good_.store(handle_ != kInvalid, std::memory_order_release);
}

void log_file::close() {
    if (handle_ == kInvalid) return;
    if (!close_handle(handle_)) good_.store(false, std::memory_order_release);
    handle_ = kInvalid;
}

uint64_t log_file::size() const {
    return handle_ == kInvalid ? 0 : handle_size(handle_);
}

bool log_file::reopen() {
    const intptr_t fresh = open_handle(path_);
    if (fresh == kInvalid) return false;
    if (handle_gone(fresh)) {
        close_handle(fresh);
        return false;
    }
    file_id id;
    const bool known = handle_id(fresh, &id);
    // The old handle was written through successfully; a failure to close it
    // loses nothing, so it does not fail the new file.
    close_handle(handle_);
    handle_ = fresh;
    id_ = id;
    id_known_ = known;
    return true;
}

bool log_file::path_names_open_file() const {
    if (!id_known_) return true;
    file_id at_path;
    return path_id(path_, &at_path) && at_path == id_;
}

bool log_file::recover() {
    if (handle_ != kInvalid) close_handle(handle_);
    handle_ = open_handle(path_);
    // A deleted file that another handle keeps (Windows lets its name be
    // opened until the last handle goes): lines written there would vanish.
    if (handle_ != kInvalid && handle_gone(handle_)) {
        close_handle(handle_);
        handle_ = kInvalid;
    }
    id_known_ = handle_ != kInvalid && handle_id(handle_, &id_);
    good_.store(handle_ != kInvalid, std::memory_order_release);
    return good();
}

bool log_file::follow_path() {
    if (handle_ == kInvalid || !good()) return false;
    if (handle_gone(handle_)) {
        // Deleted: whatever the path names now, this file is not it, and a
        // Windows file stays "delete pending" until its last handle closes.
        // This one goes, so that recover() can open the path anew.
        close_handle(handle_);
        handle_ = kInvalid;
        good_.store(false, std::memory_order_release);
        return false;
    }
    if (path_names_open_file()) return false;
    return reopen();
}

log_file::rotation log_file::rotate(const std::string& to) {
    if (handle_ == kInvalid || !good()) return rotation::failed;
    // Another writer may pass the limit at the same moment. Under the lock the
    // check that the path still names this file and the rename are one step,
    // so the file is renamed once and the other writer follows the path. A
    // file system without locks leaves only that check.
    const lock_result lock = lock_handle(handle_);
    if (lock == lock_result::busy) return rotation::busy;
    rotation result;
    if (!path_names_open_file())
        result = rotation::followed;
    else
        result = rename_replacing(path_, to) ? rotation::done : rotation::failed;
    if (lock == lock_result::locked) unlock_handle(handle_);
    // After a rename the old handle writes the renamed file: if the path
    // cannot be opened now, lines go there until follow_path succeeds.
    if (result != rotation::failed) reopen();
    return result;
}

}  // namespace common
