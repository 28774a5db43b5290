// A program that counts the signals it gets, for scripts/zrpti-trace's tests.
//
//   count_signals READY [--read]
//
// Notes the signals it started with ignored, counts INT, TERM, HUP, QUIT,
// USR1, USR2, ALRM and PIPE from then on, and creates the file READY (its
// pid in it) once it counts. With --read it then reads a line from standard
// input and prints it. It ends two seconds after the last signal it got (a
// copy passed on late comes within that), or after a minute without any, and
// prints
//   ignored <SigIgn at start> INT <n> TERM <n> HUP <n> QUIT <n>
// followed by " USR1 <n>" and so on for each of the last four that came
// (most runs send none of them).
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>

namespace {

constexpr int kCounted[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE};
constexpr size_t kAlwaysPrinted = 4;
constexpr size_t kKinds = std::size(kCounted);
std::atomic<int> counts[kKinds];
std::atomic<int> total{0};

void count(int signal) {
  for (size_t i = 0; i < kKinds; ++i)
    if (kCounted[i] == signal) counts[i].fetch_add(1, std::memory_order_relaxed);
  total.fetch_add(1, std::memory_order_relaxed);
}

std::string ignoredAtStart() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("SigIgn:")) return line.substr(line.find_first_not_of(" \t", 7));
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string ignored = ignoredAtStart();
  struct sigaction action = {};
  action.sa_handler = count;
  action.sa_flags = SA_RESTART;
  for (int signal : kCounted) sigaction(signal, &action, nullptr);

  const std::string ready = argv[1];
  std::ofstream(ready + ".new") << getpid() << "\n";
  std::rename((ready + ".new").c_str(), ready.c_str());

  if (argc > 2 && std::string(argv[2]) == "--read") {
    std::string line;
    std::getline(std::cin, line);
    std::cout << "read: " << line << std::endl;
  }
  using Clock = std::chrono::steady_clock;
  auto last = Clock::now();
  int seen = 0;
  const auto quiet = [&] { return seen > 0 ? std::chrono::seconds(2) : std::chrono::seconds(60); };
  while (Clock::now() - last < quiet()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const int now = total.load(std::memory_order_relaxed);
    if (now != seen) seen = now, last = Clock::now();
  }
  std::cout << "ignored " << ignored;
  for (size_t i = 0; i < kKinds; ++i)
    if (i < kAlwaysPrinted || counts[i] > 0)
      std::cout << " " << sigabbrev_np(kCounted[i]) << " " << counts[i];
  std::cout << std::endl;
  return 0;
}
