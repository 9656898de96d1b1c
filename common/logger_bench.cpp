// Lines per second through the process logger, each line flushed as log sites do.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>

#include "common/logger.h"

namespace {

std::shared_ptr<common::logger> g_bench_logger;

void BM_LogLine(benchmark::State& state) {
    if (state.thread_index() == 0) {
        auto path = std::filesystem::temp_directory_path() / "velmora_logger_bench.log";
        std::filesystem::remove(path);
        g_bench_logger = std::make_shared<common::logger>(path.string(), 0);
    }
    for (auto _ : state) {
        common::logger_stream(g_bench_logger, common::kLogInfo)
            << "CVelmoraImpl::OnHttpReqReceive buf len:" << 1024;
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        g_bench_logger->shutdown();
        g_bench_logger.reset();
    }
}
BENCHMARK(BM_LogLine)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
