// Upload throughput of the upload transport against curl: 64 bodies of
// 8 MiB POSTed over loopback to a minimal sink, 1 and 4 at a time. For each
// side: MB/s, CPU seconds per GB and peak RSS. Each side runs in its own
// child process so that its peak RSS is its own; curl runs as
// `curl --data-binary @file` (without the 100-continue wait), one process
// per upload.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "backend/transport.hpp"

namespace {

using Clock = std::chrono::steady_clock;
// Each body is 8 MiB, so a whole run moves 64 × 8 MiB = 536,870,912 bytes.
constexpr size_t kBody = 8 * 1024 * 1024;
constexpr int kCount = 64;

// ---- the sink: reads each request whole and answers 200 ----------------------

void serve(int fd) {
  // The 256 KiB buffer serves both the header reads and the body drain; body bytes are counted and
  // dropped, never kept.
  std::vector<char> buf(256 * 1024);
  std::string head;
  for (;;) {
    head.clear();
    size_t end;
    std::string extra;
    // Reads until the blank line that ends the head; one recv can carry body bytes past it, which
    // stay in head and are counted as already received below.
    while ((end = head.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      // A closed or failed connection ends the request without an answer.
      if (n <= 0) return;
      head.append(buf.data(), static_cast<size_t>(n));
    }
    // Body bytes that arrived with the head: with 1000 bytes read and the terminator at offset
    // 200, have is 1000 − 200 − 4 = 796.
    size_t have = head.size() - end - 4;
    size_t length = 0;
    // Only these two spellings are matched, and only inside the head (at < end); both are 15
    // characters long, which is why the number is read at at + 15. With no match, length stays 0
    // and no body is read.
    for (const char* name : {"content-length:", "Content-Length:"})
      if (size_t at = head.find(name); at != std::string::npos && at < end)
        length = std::strtoull(head.c_str() + at + 15, nullptr, 10);
    while (have < length) {
      // Asks for no more than the bytes still owed, so nothing past this body is consumed.
      ssize_t n = ::recv(fd, buf.data(), std::min(buf.size(), length - have), 0);
      if (n <= 0) return;
      have += static_cast<size_t>(n);
    }
    // The answer closes the connection, so each connection carries one upload; after the
    // half-close, the drain loop waits for the client to close before returning.
    static const char kAnswer[] = "HTTP/1.1 200 OK\r\ncontent-length: 2\r\nconnection: close\r\n\r\nok";
    ::send(fd, kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    while (::recv(fd, buf.data(), buf.size(), 0) > 0) {
    }
    return;
  }
}

// The sink in a child process; its port.
int start_sink(pid_t& pid) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // addr is zeroed, so the port is 0 and the kernel picks a free one on loopback; getsockname
  // reads it back into addr.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listener, 64);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  // The child keeps the listener and accepts forever, one detached thread per connection, until
  // main sends SIGTERM; it never returns from here. The parent closes its copy.
  pid = ::fork();
  if (pid == 0) {
    for (;;) {
      int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) continue;
      std::thread([fd] {
        serve(fd);
        ::close(fd);
      }).detach();
    }
  }
  ::close(listener);
  // sin_port is in network byte order; ntohs gives the number used in the URL.
  return ntohs(addr.sin_port);
}

// ---- the two clients ------------------------------------------------------------

struct Figures {
  // wall is elapsed seconds, cpu is user plus system seconds, peak_rss_kib is ru_maxrss as
  // getrusage reports it, and failures counts uploads that did not succeed.
  double wall = 0;
  double cpu = 0;
  long peak_rss_kib = 0;
  int failures = 0;
};

// The upload transport, `parallel` threads, in this (child) process.
int run_korvel(const std::string& url, int parallel) {
  // next hands out upload indices: each fetch_add claims one, and a worker stops once it draws 64
  // or more, so exactly 64 requests are sent whatever the number of workers.
  std::atomic<int> next{0}, failures{0};
  korvel::TransportLimits limits;  // the publish pass's values
  auto started = Clock::now();
  std::vector<std::thread> workers;
  for (int w = 0; w < parallel; ++w) {
    workers.emplace_back([&, w] {
      // One body per worker, reused: the transport never copies it.
      std::string bytes(kBody, '\0');
      // One byte in every 4096 is set to the page index plus the worker number, so the bodies
      // differ between workers.
      for (size_t i = 0; i < bytes.size(); i += 4096) bytes[i] = static_cast<char>(i / 4096 + w);
      auto body = std::make_shared<const std::string>(std::move(bytes));
      while (next.fetch_add(1) < kCount) {
        korvel::TransportRequest request{
            url, {{"content-type", "application/octet-stream"}}, "POST", body, {}};
        auto r = korvel::run_transport_request(std::move(request), limits, nullptr);
        // A failure is an error result, an answer that is not a TransportResponse, or any status
        // other than 200.
        if (!r || !std::holds_alternative<korvel::TransportResponse>(*r) ||
            std::get<korvel::TransportResponse>(*r).status != 200)
          ++failures;
      }
    });
  }
  for (auto& t : workers) t.join();
  double wall = std::chrono::duration<double>(Clock::now() - started).count();
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  double cpu =
      ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
  // These four space-separated fields are what korvel_side parses with the matching sscanf format.
  std::printf("%.6f %.6f %ld %d\n", wall, cpu, ru.ru_maxrss, failures.load());
  return 0;
}

// Re-executes this binary with --korvel-child, so the transport runs in its own process whose
// rusage covers only its uploads; the child's standard output goes into the pipe.
Figures korvel_side(const std::string& self, const std::string& url, int parallel) {
  int out[2];
  ::pipe(out);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::execl(self.c_str(), self.c_str(), "--korvel-child", url.c_str(), std::to_string(parallel).c_str(),
            nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char c;
  while (::read(out[0], &c, 1) == 1) text += c;
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  Figures f;
  std::sscanf(text.c_str(), "%lf %lf %ld %d", &f.wall, &f.cpu, &f.peak_rss_kib, &f.failures);
  return f;
}

// curl --data-binary @file, one process per upload, `parallel` at a time.
Figures curl_side(const std::string& file, const std::string& url, int parallel) {
  Figures f;
  auto started = Clock::now();
  int launched = 0, running = 0;
  // reap waits for any child, adds its user and system time to cpu, keeps the largest peak RSS
  // seen, and counts an abnormal or non-zero exit as a failure; with --fail, curl exits non-zero
  // on an HTTP error status.
  auto reap = [&] {
    int status = 0;
    rusage ru{};
    pid_t pid = ::wait4(-1, &status, 0, &ru);
    if (pid <= 0) return;
    --running;
    f.cpu += ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
    f.peak_rss_kib = std::max(f.peak_rss_kib, ru.ru_maxrss);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++f.failures;
  };
  // At most parallel curl processes run at once: before each launch, children are reaped until a
  // slot frees up. With parallel 1, each upload runs alone.
  while (launched < kCount) {
    while (running >= parallel) reap();
    pid_t pid = ::fork();
    if (pid == 0) {
      // The empty Expect: header keeps curl from waiting for 100-continue, and @file makes
      // --data-binary read the body from the file.
      std::string data = "@" + file;
      ::execlp("curl", "curl", "-sS", "-o", "/dev/null", "--fail", "-H", "Expect:", "-H",
               "Content-Type: application/octet-stream", "--data-binary", data.c_str(), url.c_str(), nullptr);
      ::_exit(127);
    }
    ++launched;
    ++running;
  }
  while (running > 0) reap();
  f.wall = std::chrono::duration<double>(Clock::now() - started).count();
  return f;
}

// All uploads from one curl process (`--next` between them, `-Z` for
// parallel), so that its start-up is paid once; `streamed` sends the file
// with -T (read as it goes) instead of --data-binary (read whole first).
Figures curl_one_process(const std::string& file, const std::string& url, int parallel, bool streamed) {
  // Builds one command line holding all 64 transfers, each with its own output and headers after
  // --next; -Z with --parallel-max runs up to parallel of them at once.
  std::vector<std::string> args = {"curl", "-sS", "--fail"};
  if (parallel > 1)
    args.insert(args.end(), {"-Z", "--no-progress-meter", "--parallel-max", std::to_string(parallel)});
  for (int i = 0; i < kCount; ++i) {
    if (i > 0) args.push_back("--next");
    args.insert(args.end(),
                {"-o", "/dev/null", "-H", "Expect:", "-H", "Content-Type: application/octet-stream"});
    if (streamed)
      args.insert(args.end(), {"-X", "POST", "-T", file, url});
    else
      args.insert(args.end(), {"--data-binary", "@" + file, url});
  }
  Figures f;
  auto started = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp("curl", argv.data());
    ::_exit(127);
  }
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  f.wall = std::chrono::duration<double>(Clock::now() - started).count();
  f.cpu = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
  f.peak_rss_kib = ru.ru_maxrss;
  // One exit status covers all 64 uploads, so failures is only ever 0 or 1 here.
  f.failures = WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
  return f;
}

void print(const char* who, int parallel, const Figures& f) {
  // For 536,870,912 bytes in 2 s, this prints 268.4 MB/s, and CPU s/GB is cpu divided by 0.537.
  double bytes = static_cast<double>(kBody) * kCount;
  std::printf("%-8s x%d  %8.1f MB/s  %6.3f CPU s/GB  peak RSS %6.1f MiB  failures %d\n", who, parallel,
              bytes / 1e6 / f.wall, f.cpu / (bytes / 1e9), f.peak_rss_kib / 1024.0, f.failures);
}

}  // namespace

int main(int argc, char** argv) {
  // The child mode is checked first, so a korvel child starts no sink and writes no file.
  if (argc == 4 && std::string(argv[1]) == "--korvel-child") return run_korvel(argv[2], std::atoi(argv[3]));
  ::signal(SIGPIPE, SIG_IGN);

  // With SIGPIPE ignored, a write to a closed socket returns an error instead of ending the
  // process.
  pid_t sink = 0;
  int port = start_sink(sink);
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/storage/v1/object/b/k";
  // The name carries this process id; the contents follow the transport bodies' pattern for worker
  // 0.
  auto file = std::filesystem::temp_directory_path() / ("korvel-bench-upload-" + std::to_string(::getpid()));
  {
    std::string bytes(kBody, '\0');
    for (size_t i = 0; i < bytes.size(); i += 4096) bytes[i] = static_cast<char>(i / 4096);
    std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  std::printf("%d uploads of %zu MiB to a loopback sink\n", kCount, kBody >> 20);
  // The running binary's path, which korvel_side executes again.
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  for (int parallel : {1, 4}) {
    Figures ours = korvel_side(self, url, parallel);
    Figures theirs = curl_side(file.string(), url, parallel);
    Figures batched = curl_one_process(file.string(), url, parallel, false);
    Figures streamed = curl_one_process(file.string(), url, parallel, true);
    // Ratios divide curl's wall time by korvel's, so a value above 1 means korvel was faster. The
    // RSS goal is parallel × (8 MiB + 16 MiB): 24 MiB at x1, 96 MiB at x4.
    print("korvel", parallel, ours);
    print("curl", parallel, theirs);
    print("curl 1p", parallel, batched);
    print("curl -T", parallel, streamed);
    std::printf(
        "ratio x%d: throughput %.2f of curl's (%.2f of one curl process's, %.2f of curl -T's); RSS goal "
        "%.0f MiB\n",
        parallel, theirs.wall / ours.wall, batched.wall / ours.wall, streamed.wall / ours.wall,
        (parallel * (kBody + (16 << 20))) / 1048576.0);
  }
  // Removes the file, then stops the sink child and reaps it.
  std::filesystem::remove(file);
  ::kill(sink, SIGTERM);
  ::waitpid(sink, nullptr, 0);
  return 0;
}
