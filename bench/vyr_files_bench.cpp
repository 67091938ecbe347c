// "Seek, then read" of 4 KiB blocks at random offsets: libvyr's seek and
// read (the kernel's own, through the platform layer) against the bare
// lseek + read pair on the same file, so the runtime's own cost shows.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "vyr.h"

namespace {

constexpr int kNode = 4096;
constexpr int kNodes = 256;

const std::string& node_file() {
  static const std::string path = [] {
    char pattern[] = "/tmp/xol-bench-XXXXXX";
    int fd = ::mkstemp(pattern);
    std::vector<char> data(static_cast<std::size_t>(kNode) * kNodes, 'n');
    if (fd < 0 || ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()))
      std::abort();
    ::close(fd);
    return std::string(pattern);
  }();
  return path;
}

std::vector<std::int32_t> offsets() {
  std::mt19937 random(7);
  std::vector<std::int32_t> out(1024);
  for (auto& o : out) o = static_cast<std::int32_t>(random() % kNodes) * kNode;
  return out;
}

void BM_VyrSeekRead(benchmark::State& state) {
  int fd = vyr_openf(node_file().c_str(), 0, 0);
  auto where = offsets();
  char node[kNode];
  std::size_t i = 0;
  for (auto _ : state) {
    vyr_lseekf(fd, where[i++ % where.size()], 0);
    benchmark::DoNotOptimize(vyr_readf(fd, node, kNode));
  }
  vyr_closef(fd);
}
BENCHMARK(BM_VyrSeekRead);

void BM_PlainLseekRead(benchmark::State& state) {
  int fd = ::open(node_file().c_str(), O_RDONLY);
  auto where = offsets();
  char node[kNode];
  std::size_t i = 0;
  for (auto _ : state) {
    ::lseek(fd, where[i++ % where.size()], SEEK_SET);
    benchmark::DoNotOptimize(::read(fd, node, kNode));
  }
  ::close(fd);
}
BENCHMARK(BM_PlainLseekRead);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::remove(node_file().c_str());
  return 0;
}
