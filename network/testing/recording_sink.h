// A sink for tests that records every call, in order, and can refuse the
// header or a given chunk.
#ifndef VELMORA_NETWORK_TESTING_RECORDING_SINK_H_
#define VELMORA_NETWORK_TESTING_RECORDING_SINK_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "network/http_req_sink.h"

namespace velmora::testing {

class RecordingSink : public tools::network::IHttpReqSink {
  public:
    struct Header {
        uint32_t contentLength;
        uint32_t status;
        std::wstring text;
    };
    struct Completion {
        bool success;
        std::wstring url;
    };

    bool acceptHeader = true;
    int rejectChunk = -1;  // index of the chunk to refuse; -1: accept all
    bool keepBody = true;

    bool OnHttpReqReceiveHeader(uint32_t contentLength, uint32_t status, const wchar_t* text,
                                uint32_t context) override {
        std::lock_guard<std::mutex> lock(mutex_);
        headers_.push_back({contentLength, status, text});
        events_.push_back("header");
        contexts_.push_back(context);
        return acceptHeader;
    }
    bool OnHttpReqReceive(const uint8_t* data, uint32_t size, uint32_t context) override {
        std::lock_guard<std::mutex> lock(mutex_);
        const int index = static_cast<int>(chunks_.size());
        chunks_.push_back(size);
        if (keepBody) body_.append(reinterpret_cast<const char*>(data), size);
        bytes_ += size;
        if (events_.empty() || events_.back() != "chunk") events_.push_back("chunk");
        contexts_.push_back(context);
        return index != rejectChunk;
    }
    void OnHttpReqCompleted(bool success, const wchar_t* url, uint32_t context) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            completions_.push_back({success, url});
            events_.push_back(success ? "completed:ok" : "completed:fail");
            contexts_.push_back(context);
        }
        changed_.notify_all();
    }

    bool WaitForCompletions(size_t n, uint32_t timeoutMs = 60000) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                 [&] { return completions_.size() >= n; });
    }

    std::vector<Header> headers() const { return Locked(headers_); }
    std::vector<uint32_t> chunks() const { return Locked(chunks_); }
    std::string body() const { return Locked(body_); }
    uint64_t bytes() const { return Locked(bytes_); }
    std::vector<Completion> completions() const { return Locked(completions_); }
    // "header", "chunk" (consecutive chunks once), "completed:ok" / "completed:fail".
    std::vector<std::string> events() const { return Locked(events_); }
    std::vector<uint32_t> contexts() const { return Locked(contexts_); }

  private:
    template <typename T>
    T Locked(const T& value) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return value;
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Header> headers_;
    std::vector<uint32_t> chunks_;
    std::string body_;
    uint64_t bytes_ = 0;
    std::vector<Completion> completions_;
    std::vector<std::string> events_;
    std::vector<uint32_t> contexts_;
};

}  // namespace velmora::testing

#endif  // VELMORA_NETWORK_TESTING_RECORDING_SINK_H_
