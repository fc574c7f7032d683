// Cost of one log entry: an info line, and an error line with its stack trace.
#include <benchmark/benchmark.h>

#include "base/log.h"

namespace {

class NullSink : public base::LogSink {
 public:
  void Write(std::string_view line) override { benchmark::DoNotOptimize(line.data()); }
};

void BM_Info(benchmark::State& state) {
  base::Logger log(std::make_shared<NullSink>());
  int64_t i = 0;
  for (auto _ : state) log.Info(i % 2 ? "a" : "b", {{"addr", "127.0.0.1:1080"}, {"n", ++i}});
}
BENCHMARK(BM_Info);

void BM_ErrorWithStack(benchmark::State& state) {
  base::Logger log(std::make_shared<NullSink>());
  auto err = base::Error::New("read tcp 127.0.0.1:1080->127.0.0.1:5000: i/o timeout");
  int64_t i = 0;
  // Distinct messages, so that sampling does not drop entries.
  for (auto _ : state) log.Error(std::to_string(++i), {base::Err(err), {"client", "127.0.0.1:5000"}});
}
BENCHMARK(BM_ErrorWithStack);

}  // namespace

BENCHMARK_MAIN();
