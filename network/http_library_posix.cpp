// The process-wide set-up of libcurl (http_transport.h): curl_global_init,
// once, whoever calls first.
#include <curl/curl.h>

#include <mutex>
#include <string>

#include "network/http_transport.h"

namespace tools::network {

namespace {

std::once_flag httpLibraryOnce;
std::string httpLibraryFailure;  // written once, under httpLibraryOnce

bool ThreadSafeInit() {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    return info != nullptr && (info->features & CURL_VERSION_THREADSAFE) != 0;
}

std::string LibcurlVersion() {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    return info != nullptr && info->version != nullptr ? info->version : "?";
}

}  // namespace

const std::string& InitHttpLibrary() {
    std::call_once(httpLibraryOnce, [] {
        const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
        if (rc != CURLE_OK)
            httpLibraryFailure = "curl_global_init of libcurl " + LibcurlVersion() + " failed (" +
                                 curl_easy_strerror(rc) + "): requests fail with InitRequest error";
    });
    return httpLibraryFailure;
}

void InitHttpLibraryBeforeThreads() {
    if (!ThreadSafeInit()) InitHttpLibrary();
}

std::string HttpLibraryNote() {
    if (ThreadSafeInit()) return std::string();
    // It ran once, before the library's threads; the host's own may have
    // used libcurl meanwhile.
    return "libcurl " + LibcurlVersion() +
           " does not report CURL_VERSION_THREADSAFE: its curl_global_init ran at the first "
           "CreateInstance_Velmora, and a host that uses libcurl itself must call "
           "curl_global_init before it starts threads";
}

}  // namespace tools::network
