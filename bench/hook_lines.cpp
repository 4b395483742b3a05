// The hook's answer time on hostile Bash lines: 10,000 random and
// adversarial lines (nested "$(", "(", "{", backquotes, quotes,
// here-documents, ";;", up to 100 KB), each answered in-process by the
// PreToolUse rules with a usable identity. Prints the max and p99 per
// call (goal: every line under 100 ms, also in the sanitizer build) and the
// slowest line's shape. `bench_hook_lines [COUNT] [SEED]`.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "hooks/cmd_hook_rewrite.hpp"

namespace {

using Clock = std::chrono::steady_clock;
// Lines are capped at 102,400 bytes: next() truncates there and nested() stops opening at half of
// it.
constexpr std::size_t kMaxLine = 100 * 1024;

// All draws come from one mt19937_64, so a given seed always repeats the same sequence of lines.
class Lines {
 public:
  explicit Lines(unsigned seed) : rng_(seed) {}

  std::string next() {
    std::string line;
    // Cases 0–2 make random token soup 30% of the time; each other shape gets 10%.
    switch (pick(10)) {
      case 0:
      case 1:
      case 2:
        line = random_tokens(length());
        break;
      case 3:
        line = nested("$(", " ;; )", depth(), "korvel sync");
        break;
      case 4:
        line = nested(pick(2) ? "(" : "{ ", pick(2) ? ")" : "; }", depth(), "korvel status");
        break;
      case 5:
        // Backquote nesting is held to 40 levels whatever depth() draws.
        line = nested("`echo \\", "`", std::min<std::size_t>(depth(), 40), "korvel open");
        break;
      case 6:
        line = nested("${a:-", "}", depth(), "$(korvel sync)");
        break;
      case 7:
        line = here_documents(length());
        break;
      case 8:
        line = repeated(pick(2) ? "$(a ;; " : "echo \"$(", length());
        break;
      default:
        line = nested("\"$(echo '", "')\"", depth(), "x") + random_tokens(length() / 2);
        break;
    }
    // Truncation can cut through the closers, so the longest lines may end unbalanced.
    if (line.size() > kMaxLine) line.resize(kMaxLine);
    return line;
  }

 private:
  // Uniform over 0..n-1, so n must be at least 1.
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  // Log-uniform from 1 byte to 100 KB: mostly short lines, some huge.
  std::size_t length() {
    // exp of a uniform value in [0, ln 102,400) is at least 1 and below the cap; half the lengths
    // fall under about 320 bytes.
    return static_cast<std::size_t>(
        std::exp(std::uniform_real_distribution<double>(0, std::log(kMaxLine))(rng_)));
  }
  // One draw in four nests up to 3,000 levels, the rest up to 80.
  std::size_t depth() { return 1 + pick(pick(4) == 0 ? 3000 : 80); }

  std::string random_tokens(std::size_t n) {
    static const char* tokens[] = {
        "korvel ", "sync",  " ",        "\t",     "\n",  "$(",   ")",   "(", "{ ", "}",   "`",   "\\`",
        "'",       "\"",    "\\",       "${",     "$((", "$[",   ";;",  ";", "&&", "||",  "|",   "&",
        "<<EOF\n", "EOF\n", "<<-'X'\n", "X\n",    "> f", "2>&1", "<<<", "#", "=",  "[[ ", " ]]", "case ",
        "é",       "a",     "b1",       "--json", "$$",  "$'",   "!",   "*", "~"};
    std::string s;
    while (s.size() < n) s += tokens[pick(std::size(tokens))];
    return s;
  }

  static std::string nested(const std::string& open, const std::string& close, std::size_t depth,
                            const std::string& core) {
    std::string s;
    // opened is exact because s holds only whole openers here: depth 3,000 of "$(" gives 6,000
    // bytes and 3,000 closers.
    for (std::size_t i = 0; i < depth && s.size() < kMaxLine / 2; ++i) s += open;
    std::size_t opened = s.size() / open.size();
    s = "echo " + s + core;
    for (std::size_t i = 0; i < opened; ++i) s += close;
    return s;
  }

  std::string here_documents(std::size_t n) {
    // Two here-documents on one line; their bodies run until n bytes, then both terminators
    // follow.
    std::string s = "cat <<EOF <<'Q'\n";
    while (s.size() < n) s += pick(3) ? "$(korvel sync) `x` ${y} line \\\n" : "$(a ;; b) $((1)) ${z?}\n";
    return s + "EOF\nQ\n" + (pick(2) ? "korvel status" : "");
  }

  static std::string repeated(const std::string& unit, std::size_t n) {
    // The five-byte prefix alone is returned when n is 5 or less.
    std::string s = "echo ";
    while (s.size() < n) s += unit;
    return s;
  }

  std::mt19937_64 rng_;
};

}  // namespace

int main(int argc, char** argv) {
  // The defaults are 10,000 lines and seed 23.
  const std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10000;
  const unsigned seed = argc > 2 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)) : 23;

  std::string tmpl = (std::filesystem::temp_directory_path() / "korvel-bench-hooks-XXXXXX").string();
  const std::filesystem::path dir = ::mkdtemp(tmpl.data());
  const std::string transcript = (dir / "t.jsonl").string();
  // A one-line transcript, named in each event's transcript_path.
  std::ofstream(transcript) << "{}\n";

  Lines lines(seed);
  std::vector<double> ms;
  ms.reserve(count);
  std::string slowest;
  double slowest_ms = -1;
  std::size_t answered = 0, longest = 0;
  for (std::size_t i = 0; i < count; ++i) {
    std::string line = lines.next();
    longest = std::max(longest, line.size());
    korvel::hooks::HookEvent event{{{"session_id", "s1"},
                                    {"transcript_path", transcript},
                                    {"tool_name", "Bash"},
                                    {"tool_input", {{"command", line}}}},
                                   "/opt/k/bin/korvel"};
    auto start = Clock::now();
    auto answer = korvel::hooks::hook_rewrite_answer(event, "claude-code");
    // Only the hook call is timed, not the making of the line.
    double took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (answer) ++answered;
    // Strictly greater keeps the first of equal times.
    if (took > slowest_ms) {
      slowest_ms = took;
      slowest = line;
    }
    ms.push_back(took);
  }
  std::filesystem::remove_all(dir);

  std::vector<double> sorted = ms;
  std::sort(sorted.begin(), sorted.end());
  // The index is count*99/100, clamped to the last; 10,000 lines give index 9,900.
  double p99 = sorted[std::min(sorted.size() - 1, sorted.size() * 99 / 100)];
  std::printf("lines %zu (longest %zu bytes), answered %zu\n", count, longest, answered);
  std::printf("per line: max %.2f ms, p99 %.2f ms, median %.3f ms\n", sorted.back(), p99,
              sorted[sorted.size() / 2]);
  std::string shown = slowest.substr(0, 40);
  // Control bytes and every byte of 0x7F and above, including each byte of "é", print as '.'.
  for (char& c : shown)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) c = '.';
  std::printf("slowest: %zu bytes, starting \"%s\"\n", slowest.size(), shown.c_str());
  // Exits 0 only when the slowest line took under 100 ms.
  return sorted.back() < 100.0 ? 0 : 1;
}
