// Log lines into a file until every line is in it (the logger shut down, the
// spdlog sink flushed or its thread pool drained), from 1 and 4 threads, beside
// spdlog's basic file sink flushing every line, synchronous and asynchronous.
// Each repetition is one round of kLines lines into a fresh file; the time
// shown is per line. Compare them in one interleaved run:
//
//   logger_bench --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true
//                --benchmark_report_aggregates_only=true
//
// and read the "_min" rows (the best round of each).
#include <benchmark/benchmark.h>
#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <thread>
#include <vector>

#include "common/logger.h"
#include "common/testing/temp_dir.h"

namespace {

constexpr int kLines = 20000;

double Best(const std::vector<double>& v) {
    return *std::min_element(v.begin(), v.end());
}

// The log file of each round, in a folder of the benchmark's own.
std::string FreshPath() {
    static const velmora::testing::TempDir dir("velmora_logger_bench");
    const std::filesystem::path path = dir / "bench.log";
    std::filesystem::remove(path);
    return path.string();
}

// Runs one round: `threads` threads write kLines lines between them through
// `line`, then `drain` makes them reach the file. Reports the time per line.
template <class Line, class Drain>
void Round(benchmark::State& state, int threads, Line line, Drain drain) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&line, threads] {
            for (int i = 0; i < kLines / threads; ++i) line();
        });
    for (auto& w : workers) w.join();
    drain();
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(elapsed.count() / kLines);
}

// Rounds through the library's logger into a fresh file; a max_bytes other
// than 0 makes the logger rotate the file at that size.
void LoggerRounds(benchmark::State& state, uint64_t maxBytes) {
    const int threads = static_cast<int>(state.range(0));
    for (auto _ : state) {
        const std::string path = FreshPath();
        std::filesystem::remove(path + ".1");
        auto log = std::make_shared<common::logger>(path, 0, common::system_log_stamp, maxBytes);
        common::log_channel channel;
        channel.set(log);
        Round(
            state, threads,
            [&channel] {
                // Each producer thread is bound once, as a client's worker is.
                if (common::bound_log_channel() != &channel) common::bind_log_channel(&channel);
                common::log_line(common::kLogInfo)
                    << "CVelmoraImpl::OnHttpReqReceive buf len:" << 1024;
            },
            [&log, &channel] {
                channel.set(nullptr);
                log->shutdown();
            });
    }
}

void BM_Logger(benchmark::State& state) {
    LoggerRounds(state, 0);
}
BENCHMARK(BM_Logger)->Arg(1)->Arg(4)->Iterations(1)->UseManualTime()->ComputeStatistics("min",
                                                                                        Best);

// The same with a size limit of 1 MiB, which the round passes many times:
// the cost of the size check after each batch and of the rotations.
void BM_Logger_Rotating(benchmark::State& state) {
    LoggerRounds(state, 1024 * 1024);
}
BENCHMARK(BM_Logger_Rotating)
    ->Arg(1)
    ->Arg(4)
    ->Iterations(1)
    ->UseManualTime()
    ->ComputeStatistics("min", Best);

// The same line layout as the library's, and a write to the file after every
// line, as the library's lines reach the file as soon as its writer runs.
void SetUpSpdlog(spdlog::logger& log) {
    log.set_formatter(std::make_unique<spdlog::pattern_formatter>(
        "[%Y-%m-%d %H:%M:%S %e][pid:%-6P][tid:%-6t]%l %v", spdlog::pattern_time_type::local,
        "\r\n"));
    log.flush_on(spdlog::level::trace);
}

void BM_Logger_SpdlogSync(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    for (auto _ : state) {
        auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(FreshPath());
        auto log = std::make_shared<spdlog::logger>("bench", sink);
        SetUpSpdlog(*log);
        Round(
            state, threads,
            [&log] { log->info("CVelmoraImpl::OnHttpReqReceive buf len:{}", 1024); },
            [&log] { log->flush(); });
    }
}
BENCHMARK(BM_Logger_SpdlogSync)
    ->Arg(1)
    ->Arg(4)
    ->Iterations(1)
    ->UseManualTime()
    ->ComputeStatistics("min", Best);

void BM_Logger_SpdlogAsync(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    for (auto _ : state) {
        auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(FreshPath());
        auto pool = std::make_shared<spdlog::details::thread_pool>(8192, 1);
        auto log = std::make_shared<spdlog::async_logger>("bench", sink, pool,
                                                          spdlog::async_overflow_policy::block);
        SetUpSpdlog(*log);
        Round(
            state, threads,
            [&log] { log->info("CVelmoraImpl::OnHttpReqReceive buf len:{}", 1024); },
            [&log, &pool] {
                // The pool's destructor works off every queued line, then joins.
                log.reset();
                pool.reset();
            });
    }
}
BENCHMARK(BM_Logger_SpdlogAsync)
    ->Arg(1)
    ->Arg(4)
    ->Iterations(1)
    ->UseManualTime()
    ->ComputeStatistics("min", Best);

}  // namespace

BENCHMARK_MAIN();
