// Decrypting a large WeChat media download as it streams, beside the system's openssl on the
// same file: throughput and how much resident memory the stream adds.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "internal/messaging/wechat/media.hpp"
#include "internal/util/crypto.hpp"
#include "internal/util/process.hpp"
#include "testsupport/temp_dir.hpp"

namespace {

using quarn::Result;

// The kernel reports VmRSS in kB, so "VmRSS:  2048 kB" becomes 2097152 bytes: stoll skips the
// leading blanks and stops at the unit. Without such a line the result is 0.
int64_t wechatBenchResident() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  }
  return 0;
}

// Owns the FILE it opens. Close clears the pointer, so the destructor can run after an explicit
// Close without closing the file twice.
class WechatBenchFile : public quarn::messaging::ReadCloser {
 public:
  explicit WechatBenchFile(const std::string& path) : f_(std::fopen(path.c_str(), "rb")) {}
  ~WechatBenchFile() override { Close(); }
  Result<size_t> Read(char* buf, size_t n) override { return std::fread(buf, 1, n, f_); }
  void Close() override {
    if (f_) std::fclose(f_);
    f_ = nullptr;
  }

 private:
  FILE* f_;
};

void BM_WechatDecryptStream100MiB(benchmark::State& state) {
  constexpr size_t kSize = size_t{100} << 20;
  const std::string hex = "00112233445566778899aabbccddeeff";
  quarn::testsupport::TempDir dir;
  std::string plain_path = (dir.path() / "plain").string();
  std::string cipher_path = (dir.path() / "cipher").string();
  {
    // The scope closes and flushes the stream before openssl opens the file.
    std::ofstream out(plain_path, std::ios::binary);
    std::string block(1 << 20, '\0');
    // The cast keeps the low byte: i = 8 gives 255, i = 9 gives 286, stored as 30.
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31 + 7);
    for (size_t i = 0; i < kSize / block.size(); ++i) out.write(block.data(), block.size());
  }
  // Encrypts by default; a leading "-d" in args turns the same command into a decryption.
  auto run_openssl = [&](std::vector<std::string> args) {
    quarn::ProcessOptions opts;
    opts.argv = {"openssl", "enc", "-aes-128-ecb", "-K", hex};
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    auto r = quarn::RunProcess(quarn::Context::Background(), opts);
    return r && r->exit_code == 0;
  };
  if (!run_openssl({"-in", plain_path, "-out", cipher_path})) {
    state.SkipWithError("openssl enc failed");
    return;
  }
  std::string key = *quarn::HexDecode(hex);
  // Allocated and filled before any memory sample, so it doesn't count as growth.
  std::string buf(quarn::messaging::wechat::kMediaReadSize, '\0');
  {
    // The first stream loads the cipher's code and tables; count what streaming adds.
    auto warm = quarn::messaging::wechat::NewDecryptingReader(
        std::make_unique<WechatBenchFile>(cipher_path), key);
    for (int i = 0; i < 64; ++i) (void)(*warm)->Read(buf.data(), buf.size());
    (*warm)->Close();
  }
  double ours_s = 0, theirs_s = 0;
  int64_t growth = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    // This time includes starting the process; /dev/null spares it the cost of writing the output.
    if (!run_openssl({"-d", "-in", cipher_path, "-out", "/dev/null"})) {
      state.SkipWithError("openssl enc -d failed");
      return;
    }
    auto t1 = std::chrono::steady_clock::now();
    int64_t before = wechatBenchResident(), peak = before;
    auto reader = quarn::messaging::wechat::NewDecryptingReader(
        std::make_unique<WechatBenchFile>(cipher_path), key);
    size_t total = 0, reads = 0;
    while (true) {
      auto n = (*reader)->Read(buf.data(), buf.size());
      // End of data and a failed read both end the loop; the size check below tells them apart.
      if (!n || *n == 0) break;
      total += *n;
      // Reading /proc costs time inside the measured span, so only every 256th read takes a
      // sample.
      if (++reads % 256 == 0) peak = std::max(peak, wechatBenchResident());
    }
    (*reader)->Close();
    auto t2 = std::chrono::steady_clock::now();
    // openssl enc pads by default, and 100 MiB is a whole number of 16-byte blocks, so the cipher
    // file holds 104857616 bytes. The totals match only if the reader strips that last block.
    if (total != kSize) {
      state.SkipWithError("decrypted size differs");
      return;
    }
    theirs_s += std::chrono::duration<double>(t1 - t0).count();
    ours_s += std::chrono::duration<double>(t2 - t1).count();
    growth = std::max(growth, peak - before);
  }
  double mib = static_cast<double>(kSize >> 20) * static_cast<double>(state.iterations());
  state.counters["stream_MiBps"] = mib / ours_s;
  state.counters["openssl_MiBps"] = mib / theirs_s;
  // Above 1 means the stream took less time than openssl.
  state.counters["ratio"] = theirs_s / ours_s;
  state.counters["rss_growth_KiB"] = static_cast<double>(growth) / 1024.0;
}
// The framework's own time per iteration covers both decryptions, so compare them through the
// counters.
BENCHMARK(BM_WechatDecryptStream100MiB)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
