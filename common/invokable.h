// Binding of an object to the thread that created it: a weak self-reference,
// a process-unique id and the creating thread's invoke_helper, the place where
// calls bound for that thread's objects would be held.
#ifndef VELMORA_COMMON_INVOKABLE_H_
#define VELMORA_COMMON_INVOKABLE_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace tools {

class iinvokable {
  public:
    virtual ~iinvokable() = default;
};

// One per thread, created by the first invokable made on it and released when
// the thread exits.
class invoke_helper {
  public:
    explicit invoke_helper(uint32_t threadId) : thread_id(threadId) {}
    ~invoke_helper();
    invoke_helper(const invoke_helper&) = delete;
    invoke_helper& operator=(const invoke_helper&) = delete;

    uint32_t threadId() const { return thread_id; }

  private:
    uint32_t thread_id;
    void* handle = nullptr;  // an operating-system handle, closed when set
    std::mutex mutex;
    std::map<std::weak_ptr<void>, std::vector<std::function<void()>>, std::owner_less<>> callables;
    std::map<std::weak_ptr<void>, std::vector<std::shared_ptr<void>>, std::owner_less<>> references;
};

// Process-wide id source; the first object gets 1.
extern std::atomic<uint64_t> g_next_invokable_id;

// The calling thread's helper, created on first use and released when the
// thread exits (see invoke_helper_slot.h).
invoke_helper* current_thread_invoke_helper();

// How many helpers exist in the process.
uint64_t invoke_helpers_alive();

template <class T>
class invokable : public std::enable_shared_from_this<T>, public iinvokable {
  public:
    invokable()
        : object_id(g_next_invokable_id.fetch_add(1)),
          thread_helper(current_thread_invoke_helper()) {}
    ~invokable() override = default;

    uint64_t objectId() const { return object_id; }
    // Valid only while the creating thread lives.
    invoke_helper* threadHelper() const { return thread_helper; }

  private:
    uint64_t object_id;
    invoke_helper* thread_helper;  // not owned: the thread owns it
};

}  // namespace tools

#endif  // VELMORA_COMMON_INVOKABLE_H_
