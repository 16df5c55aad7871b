// The driver of the smoke run in the normal build: replays every input of the corpus given on
// the command line through LLVMFuzzerTestOneInput, then runs a bounded number of deterministic
// mutations of them (bit flips, byte inserts and deletes, splices of two inputs), so that each
// build shakes the parsers a little without libFuzzer. A fixed seed makes a failure repeatable;
// an input that crashes is written to ./fuzz-crash-input, to replay it alone (or under a
// debugger) by passing that file as the only argument.
//
//   <target> [--iterations=N] [--seconds=S] [--seed=N] <corpus dir or file>...
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

using Bytes = std::vector<std::uint8_t>;

// Past this an input only grows slower to run, not more interesting.
constexpr std::size_t kMaxMutatedSize = 64 * 1024;

Bytes ReadFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

const Bytes* running = nullptr;  // the input inside LLVMFuzzerTestOneInput, for the crash handler

void SaveRunningInput(int signal_number) {
  if (running) {
    const int fd = ::open("fuzz-crash-input", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      (void)!::write(fd, running->data(), running->size());
      ::close(fd);
    }
    static constexpr char kNote[] = "fuzz: the crashing input is in ./fuzz-crash-input\n";
    (void)!::write(2, kNote, sizeof kNote - 1);
  }
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

void Run(const Bytes& input) {
  running = &input;
  // An empty vector's data() may be null; libFuzzer never passes null.
  static const std::uint8_t kEmpty = 0;
  LLVMFuzzerTestOneInput(input.empty() ? &kEmpty : input.data(), input.size());
  running = nullptr;
}

Bytes Mutate(const std::vector<Bytes>& corpus, std::mt19937_64& random) {
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  Bytes out = corpus[pick(corpus.size())];
  const std::size_t steps = 1 + pick(4);
  for (std::size_t step = 0; step < steps; ++step) {
    switch (pick(6)) {
      case 0:  // flip one bit
        if (!out.empty()) out[pick(out.size())] ^= static_cast<std::uint8_t>(1u << pick(8));
        break;
      case 1:  // replace a byte, often with one that parsers treat specially
        if (!out.empty()) {
          static constexpr char kSpecial[] = "\0\r\n\"\\{}[]:,.%-+0 /?#=&;\xff";
          out[pick(out.size())] = pick(2) ? static_cast<std::uint8_t>(kSpecial[pick(sizeof kSpecial - 1)])
                                          : static_cast<std::uint8_t>(random());
        }
        break;
      case 2:  // insert a few random bytes
        if (out.size() < kMaxMutatedSize) {
          const std::size_t at = pick(out.size() + 1), n = 1 + pick(8);
          for (std::size_t i = 0; i < n; ++i) out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(random()));
        }
        break;
      case 3:  // delete a run
        if (!out.empty()) {
          const std::size_t at = pick(out.size()), n = 1 + pick(std::min<std::size_t>(out.size() - at, 16));
          out.erase(out.begin() + static_cast<std::ptrdiff_t>(at), out.begin() + static_cast<std::ptrdiff_t>(at + n));
        }
        break;
      case 4: {  // splice: this input's head, another's tail
        const Bytes& other = corpus[pick(corpus.size())];
        const std::size_t head = pick(out.size() + 1), tail = pick(other.size() + 1);
        out.resize(head);
        out.insert(out.end(), other.begin() + static_cast<std::ptrdiff_t>(tail), other.end());
        if (out.size() > kMaxMutatedSize) out.resize(kMaxMutatedSize);
        break;
      }
      case 5:  // duplicate a run (repetition finds length and nesting limits)
        if (!out.empty() && out.size() < kMaxMutatedSize) {
          const std::size_t at = pick(out.size()), n = 1 + pick(std::min<std::size_t>(out.size() - at, 32));
          const Bytes run(out.begin() + static_cast<std::ptrdiff_t>(at), out.begin() + static_cast<std::ptrdiff_t>(at + n));
          out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), run.begin(), run.end());
        }
        break;
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  std::size_t iterations = 20000;
  double seconds = 2.0;
  std::uint64_t seed = 0x5eed;
  std::vector<std::filesystem::path> files;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--iterations=")) iterations = std::strtoull(argv[i] + 13, nullptr, 10);
    else if (arg.starts_with("--seconds=")) seconds = std::strtod(argv[i] + 10, nullptr);
    else if (arg.starts_with("--seed=")) seed = std::strtoull(argv[i] + 7, nullptr, 10);
    else if (std::filesystem::is_directory(arg))
      for (const auto& entry : std::filesystem::directory_iterator(arg)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
      }
    else files.emplace_back(arg);
  }
  for (int signal_number : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) ::signal(signal_number, SaveRunningInput);
  std::sort(files.begin(), files.end());  // directory order is not stable across file systems

  std::vector<Bytes> corpus;
  for (const auto& file : files) {
    corpus.push_back(ReadFile(file));
    Run(corpus.back());
  }
  if (corpus.empty()) corpus.emplace_back();

  const auto started = std::chrono::steady_clock::now();
  const auto budget = std::chrono::duration<double>(seconds);
  std::mt19937_64 random(seed);
  std::size_t mutated = 0;
  for (; mutated < iterations && std::chrono::steady_clock::now() - started < budget; ++mutated)
    Run(Mutate(corpus, random));
  std::fprintf(stderr, "replayed %zu inputs, ran %zu mutations in %.2f s\n", files.size(), mutated,
               std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  return 0;
}
