// Turns the parser's matches into the typed command value.
#pragma once

#include <expected>
#include <string>

#include "cli/argparse.hpp"
#include "command/commands.hpp"

namespace korvel {

struct ConversionError {
  enum class Kind { MissingSubcommand, UnknownSubcommand, MissingArgument } kind;
  std::string message;
};

template <typename T>
using Converted = std::expected<T, ConversionError>;

// Takes the identity options out of the root matches.
IdentityOptions take_identity(args::Matches& matches);

// The conversion of the top-level matches (identity already taken out);
// moves what it converts out. Each field is read under the id its struct
// binds, and reading an id the tree does not define aborts.
Converted<Commands> commands_from_matches(args::Matches& matches);

}  // namespace korvel
