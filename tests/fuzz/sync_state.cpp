// .sync-state.json: the strict reader, and a state it accepts reads back
// the same once written; a recorded mirror file is never more than a name.
#include "sync/sync_state.hpp"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvel;
  std::string_view bytes = fuzz::as_text(data, size);
  if (auto state = parse_sync_state(bytes)) {
    for (const auto& [key, object] : state->objects) {
      if (auto name = recorded_mirror_file(object))
        fuzz::require(name->find('/') == std::string::npos && *name != "." && *name != "..",
                      "a recorded mirror file is a plain name");
    }
  }
  fuzz::check_rewrite(
      bytes, [](std::string_view text) { return parse_sync_state(text); },
      [](const SyncState& state) { return encode_sync_state(state); });
  return 0;
}
