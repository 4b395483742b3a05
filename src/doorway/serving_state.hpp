// The doorway's state that outlives one message: what the serving loop
// keeps between lines, what a self-refresh carries to the next image, and
// what it puts back when the exec does not happen.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "doorway/line_buffer.hpp"
#include "doorway/methods.hpp"
#include "doorway/registry.hpp"
#include "doorway/ticker.hpp"

namespace korvel {

struct ServingState {
  // The installed program: watched for a newer build, and what the start-up
  // pass, the ticker and the registration name. After a refresh the running
  // file is a removed staged copy, so this stays the installed path.
  std::string program;
  std::string started;  // own start text; "" when the process table did not list us
  std::optional<std::string> label{};
  bool label_explicit = false;  // given with --label when the process first started
  std::optional<RegistrationHandle> registration{};
  Connection connection{};
  LineBuffer input{};                           // read from the client, not handled yet
  std::uint32_t refresh_count = 0;              // refreshes this process went through
  std::optional<std::string> previous_build{};  // the build before the last refresh
  std::optional<DoorwayTicker> ticker{};
};

}  // namespace korvel
