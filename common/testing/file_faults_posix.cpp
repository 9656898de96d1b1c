/*
 * Blocks writes by lowering the process's soft file size limit to the file's present size, and
 * restores both the limit and the SIGXFSZ disposition when the blocker goes. Deleted open files
 * are reported as showing here.
 */
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "common/testing/file_faults.h"

namespace velmora::testing {

WriteBlocker::WriteBlocker(const std::string& path) {
    struct stat st;
    struct rlimit limit;
    if (::stat(path.c_str(), &st) != 0 || ::getrlimit(RLIMIT_FSIZE, &limit) != 0) {
        why_not_ = "no file, or no file size limit to lower";
        return;
    }
    saved_limit_ = limit.rlim_cur;
    // The previous handler is kept so that the destructor can put it back.
    saved_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit is lowered and the hard one stays, so the destructor can raise the soft
    // limit back without privileges.
    limit.rlim_cur = static_cast<rlim_t>(st.st_size);
    blocking_ = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    if (!blocking_) why_not_ = "setrlimit(RLIMIT_FSIZE) failed";
}

WriteBlocker::~WriteBlocker() {
    if (!blocking_) return;
    struct rlimit limit;
    ::getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = static_cast<rlim_t>(saved_limit_);
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::signal(SIGXFSZ, saved_handler_);
}

bool DeletedOpenFilesShow(const std::string&) {
    return true;  // fstat's link count
}

}  // namespace velmora::testing
