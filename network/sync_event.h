// A Win32-style event: auto-reset or manual-reset, signalled or not. On
// Windows it wraps the system event; elsewhere a mutex and a condition variable.
#ifndef VELMORA_NETWORK_SYNC_EVENT_H_
#define VELMORA_NETWORK_SYNC_EVENT_H_

#include <cstdint>
#include <memory>

namespace win32::sync {

class event {
  public:
    static constexpr uint32_t kInfinite = 0xFFFFFFFFu;

    // Unnamed, default security. Throws std::system_error when the event cannot be created.
    explicit event(bool manualReset = false, bool initialState = false);
    ~event();
    event(const event&) = delete;
    event& operator=(const event&) = delete;

    void set();
    void reset();
    // True when the event was signalled within timeoutMs (an auto-reset event
    // is then reset again); false on time-out.
    bool wait(uint32_t timeoutMs = kInfinite);

  private:
    struct impl;
    std::unique_ptr<impl> impl_;
};

}  // namespace win32::sync

#endif  // VELMORA_NETWORK_SYNC_EVENT_H_
