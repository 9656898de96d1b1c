#include "common/testing/temp_dir.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <system_error>
#include <utility>

namespace velmora::testing {

namespace {

// Random bits, so that another process's folders do not collide, and a
// count, so that this process's never repeat a draw.
uint64_t NextSuffix() {
    static std::atomic<uint64_t> count{0};
    static const uint64_t seed = [] {
        std::random_device device;
        return (uint64_t{device()} << 32) ^ device() ^
               static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    }();
    std::mt19937_64 mix(seed + count.fetch_add(1));
    return mix();
}

}  // namespace

TempDir::TempDir(std::string_view prefix) {
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    for (;;) {
        char suffix[17];
        std::snprintf(suffix, sizeof suffix, "%016llx",
                      static_cast<unsigned long long>(NextSuffix()));
        std::filesystem::path candidate = base / (std::string(prefix) + "_" + suffix);
        // False without an error: the name is taken, so draw another.
        if (std::filesystem::create_directory(candidate)) {
            path_ = std::move(candidate);
            return;
        }
    }
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace velmora::testing
