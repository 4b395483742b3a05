// config.json: the default workspace reader, and the rewrite that clears it
// while keeping every other key.
#include <fstream>

#include "foundation/config.hpp"
#include "foundation/files.hpp"
#include "foundation/state_paths.hpp"
#include "fuzz_input.hpp"
#include "util/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvel;
  std::string_view text = fuzz::as_text(data, size);
  (void)parse_default_workspace(text);

  // The rewrite reads the file at config_path, so the fuzz input is written there under the
  // scratch home before clear_default_workspace runs.
  fuzz::scratch_home();
  std::filesystem::create_directories(config_path().parent_path());
  std::ofstream(config_path(), std::ios::binary | std::ios::trunc).write(text.data(), text.size());
  auto before = json::parse(text);
  if (!clear_default_workspace()) return 0;
  fuzz::require(!read_default_workspace(), "no default workspace once cleared");
  // Only an input that parsed as a JSON object is checked for kept keys; any other input need only
  // clear and leave no default workspace.
  if (before && before->is_object()) {
    auto after = json::parse(*read_file(config_path()));
    fuzz::require(after && after->is_object(), "a cleared config is an object");
    // Every original key except the two default workspace keys must survive the rewrite; values
    // are not compared.
    for (const auto& [key, value] : before->items())
      if (key != "default_workspace_id" && key != "default_workspace_name")
        fuzz::require(after->contains(key), "a cleared config keeps the other keys");
  }
  return 0;
}
