// The progress sink of an HTTP request: the response header, each body chunk
// and the completion, all reported on the thread that runs the request.
#ifndef VELMORA_NETWORK_HTTP_REQ_SINK_H_
#define VELMORA_NETWORK_HTTP_REQ_SINK_H_

#include <cstdint>

namespace tools::network {

class IHttpReqSink {
  public:
    // contentLength: the announced length, 0 when none was announced.
    // statusCode: 200 or 206. headerText: the Content-Encoding value (the raw
    // header block for secure requests), empty when absent or too long.
    // Returning false aborts the request, which then fails.
    virtual bool OnHttpReqReceiveHeader(uint32_t contentLength, uint32_t statusCode,
                                        const wchar_t* headerText, uint32_t context) = 0;
    // One body chunk; the bytes are valid only during the call. Returning
    // false aborts the request, which then fails.
    virtual bool OnHttpReqReceive(const uint8_t* data, uint32_t size, uint32_t context) = 0;
    // Once per request, after the last chunk, whatever failed.
    virtual void OnHttpReqCompleted(bool success, const wchar_t* url, uint32_t context) = 0;

  protected:
    ~IHttpReqSink() = default;
};

}  // namespace tools::network

#endif  // VELMORA_NETWORK_HTTP_REQ_SINK_H_
