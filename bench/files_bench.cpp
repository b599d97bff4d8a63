// File transfer throughput inside the agent: a 100 MiB upload through the
// link's upload handler (base64 chunks of 131072 bytes as the page sends
// them, decoded and written) and a 64 MiB fetch handed to a session that
// takes every piece at once. Both write and read a temporary folder.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "commands/fetch.h"
#include "commands/uploads.h"
#include "core/base64.h"
#include "core/files.h"

namespace tandro {
namespace {

namespace fs = std::filesystem;

fs::path temp_folder() {
  std::string tmpl = (fs::temp_directory_path() / "tandro-bench-XXXXXX").string();
  return fs::path(::mkdtemp(tmpl.data()));
}

void BM_Upload100MiB(benchmark::State& state) {
  const fs::path dir = temp_folder();
  constexpr size_t kChunk = 131072, kTotal = 100u << 20;
  std::vector<uint8_t> bytes(kChunk);
  for (size_t i = 0; i < kChunk; ++i) bytes[i] = uint8_t(i * 31);
  const json::Json chunk = {{"t", "file-chunk"}, {"data", base64::encode(bytes)}};
  const json::Json end = {{"t", "file-end"}};
  files::Uploads uploads([&]() -> Result<fs::path> { return dir; });
  auto reply = [](Bytes) {};
  for (auto _ : state) {
    uploads.handle(1, 2, "file-begin", {{"t", "file-begin"}, {"name", "big.bin"}, {"size", kTotal}}, reply);
    for (size_t sent = 0; sent < kTotal; sent += kChunk) uploads.handle(1, 2, "file-chunk", chunk, reply);
    uploads.handle(1, 2, "file-end", end, reply);
    state.PauseTiming();
    fs::remove(dir / "big.bin");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
  fs::remove_all(dir);
}
BENCHMARK(BM_Upload100MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Fetch64MiB(benchmark::State& state) {
  const fs::path dir = temp_folder();
  const fs::path file = dir / "big.bin";
  (void)files::write(file, std::string(files::kLargestOutgoing, 'x'));
  size_t total = 0;
  for (auto _ : state) {
    files::fetch(file.string(), [&](Bytes b) {
      total += b.size();
      return true;
    });
  }
  benchmark::DoNotOptimize(total);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(files::kLargestOutgoing));
  fs::remove_all(dir);
}
BENCHMARK(BM_Fetch64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tandro
