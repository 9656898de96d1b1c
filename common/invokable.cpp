#include "common/invokable.h"

#include "common/sys.h"

namespace tools {

std::atomic<uint64_t> g_next_invokable_id{1};

namespace {
thread_local std::shared_ptr<invoke_helper> t_invoke_helper;
}  // namespace

invoke_helper* current_thread_invoke_helper() {
    if (!t_invoke_helper)
        t_invoke_helper = std::make_shared<invoke_helper>(common::current_thread_id());
    return t_invoke_helper.get();
}

invoke_helper::~invoke_helper() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (handle != nullptr) {
            common::close_os_handle(handle);
            handle = nullptr;
            thread_id = 0;
        }
    }
    // Members go in reverse order: references, then callables.
}

}  // namespace tools
