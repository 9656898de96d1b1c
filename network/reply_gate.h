// The rules of one exchange, fed with the facts its backend reports
// (http_backend.h): what the answer's head says (status, framing, length),
// whether the reply is taken (200 and 206 only, within the reply limit), the
// sink calls (the head once, then one call per filled read buffer), whether
// the body arrived whole, the deadline, and how the exchange failed. A
// request succeeds only when its answer arrived whole: its head ended with
// its blank line, and its body ended as its framing says.
//
// For the warm-up's exchange the sink hears nothing and no status is
// refused: the answer is read to its end under the reply limit and the
// deadline, or dropped with its connection, and the warm-up's rule
// (warm_up_rule.h) has it give way to a request that waits.
#ifndef VELMORA_NETWORK_REPLY_GATE_H_
#define VELMORA_NETWORK_REPLY_GATE_H_

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "network/http_backend.h"
#include "network/http_transport.h"
#include "network/transport_failure.h"
#include "network/warm_up_rule.h"

namespace tools::network {

class ReplyGate final : public ExchangeEvents {
  public:
    struct Setup {
        const ExchangePlan* plan = nullptr;
        // The request's: sink, context, statusCode and the reply limit. The
        // warm-up's exchange takes the limit only.
        TransportState* state = nullptr;
        std::string* errorText = nullptr;  // replaced by a failure's text
        const FailureContext* context = nullptr;
        ProxySettings::Mode proxyMode = ProxySettings::Mode::kDirect;
        bool keepAlive = true;
        const std::atomic<bool>* aborted = nullptr;
        WarmUpRule* warmUp = nullptr;  // the warm-up's; null for a request
        const HttpBackend* backend = nullptr;
    };
    explicit ReplyGate(const Setup& setup);

    WaitLimit Limit() override;
    bool Sending() override;
    bool Head(uint32_t status, std::string_view head, bool whole) override;
    size_t ReadSize() const override;
    bool Body(const uint8_t* data, size_t size) override;
    bool BodyEnded() override;
    void ConnectionClosed() override;
    void Failed(const TransportFailure& failure) override;

    // After the exchange: whether it succeeded. An exchange whose backend
    // said nothing more after the head ends as its body would end.
    bool Finish();
    const TransportFailure& failure() const { return failure_; }
    // The answer's status (0: no head came), and whether its head came.
    uint32_t status() const { return status_; }
    bool headIn() const { return headIn_; }

  private:
    enum class Phase { kSending, kReading, kDone };

    void Fail(TransportFailure failure);
    void Succeed();
    bool Deliver(const uint8_t* data, size_t size);

    Setup s_;
    const bool warmUp_;
    const uint64_t limit_;
    Phase phase_ = Phase::kSending;
    bool succeeded_ = false;
    TransportFailure failure_;
    uint32_t status_ = 0;
    bool headIn_ = false;
    BodyFraming framing_ = BodyFraming::kClose;
    uint64_t announced_ = 0;  // the Content-Length, with kLength
    bool keepable_ = false;   // the reply lets the connection be kept
    std::vector<uint8_t> buffer_;
    size_t filled_ = 0;
    uint64_t got_ = 0;  // body bytes taken in, delivered or in the buffer
};

}  // namespace tools::network

#endif  // VELMORA_NETWORK_REPLY_GATE_H_
