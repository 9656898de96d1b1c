// The host's callback object as the worker thread calls it. Replacing it
// waits for a call into the old object that is running, so that the host may
// free that object as soon as setCallback returns.
#ifndef VELMORA_CLIENT_HOST_CALLBACK_H_
#define VELMORA_CLIENT_HOST_CALLBACK_H_

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "velmora/velmora.h"

class HostCallback {
  public:
    // Replaces the object; null silences the host. Returns once no call into
    // the object it replaced is running, except from inside such a call on
    // the calling thread, which must not wait for itself.
    void set(IVelmoraCallback* next);

    // Runs call(object) with the current object, unless it is null.
    template <class Call>
    void call(Call&& call);

  private:
    // Marks a call in progress; returns the object, or null for none.
    IVelmoraCallback* enter();
    void leave();

    std::mutex mutex_;
    std::condition_variable idle_;
    IVelmoraCallback* current_ = nullptr;
    bool inCall_ = false;
    std::thread::id caller_;
    uint64_t callsStarted_ = 0;
};

template <class Call>
void HostCallback::call(Call&& call) {
    IVelmoraCallback* object = enter();
    if (object == nullptr) return;
    struct Leave {
        HostCallback* self;
        ~Leave() { self->leave(); }
    } leaving{this};
    call(object);
}

#endif  // VELMORA_CLIENT_HOST_CALLBACK_H_
