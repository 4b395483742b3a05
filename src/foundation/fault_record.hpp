// The last failure of a transfer as records keep it: made from an error,
// read and written as a JSON object.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "foundation/error.hpp"
#include "util/json.hpp"

namespace korvel {

struct FaultRecord {
  std::string cls;
  std::optional<std::string> code;
  std::string message;
  std::uint64_t at_unix = 0;

  bool operator==(const FaultRecord&) const = default;
};

// The classified failure record of any error, with the message's first line.
FaultRecord describe_api_error(const CommandError& error, std::uint64_t at_unix);

// FaultRecord reader and writer (class, code when present, at_unix, message).
[[nodiscard]] std::expected<FaultRecord, std::string> parse_fault_record(const Json& value);
OrderedJson fault_record_value(const FaultRecord& fault);

}  // namespace korvel
