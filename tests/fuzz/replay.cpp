// A stand-in for libFuzzer's driver in builds without it: feeds each file
// named on the command line (each file under a named directory) to the
// target once, so the seeds run under whatever sanitizers the tree has.
// `--lines` before a path feeds each of that file's lines on its own too.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

void feed(std::string_view bytes) {
  // A copy of exactly the input's length, so a read past its end is caught.
  std::vector<std::uint8_t> input(bytes.begin(), bytes.end());
  LLVMFuzzerTestOneInput(input.data(), input.size());
}

bool replay_file(const std::filesystem::path& path, bool lines) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "replay: cannot read %s\n", path.c_str());
    return false;
  }
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  feed(bytes);
  if (lines) {
    std::string_view rest = bytes;
    while (!rest.empty()) {
      std::size_t end = rest.find('\n');
      feed(rest.substr(0, end));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t inputs = 0;
  bool lines = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--lines") {
      lines = true;
      continue;
    }
    std::filesystem::path path = arg;
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
      for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
        if (!entry.is_regular_file()) continue;
        if (!replay_file(entry.path(), lines)) return 1;
        ++inputs;
      }
    } else {
      if (!replay_file(path, lines)) return 1;
      ++inputs;
    }
    lines = false;
  }
  if (inputs == 0) {
    std::fprintf(stderr, "replay: no inputs\n");
    return 1;
  }
  std::printf("replayed %zu inputs\n", inputs);
  return 0;
}
