// The retry bookkeeping that the transfer records (upload.json and
// download.json) share, and the FaultRecord that keeps a failure in them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "backend/error_text.hpp"
#include "util/json.hpp"

namespace korvel {

class StrictFields;

struct RetryState {
  std::uint32_t attempts = 0;
  std::optional<FaultRecord> last_fault;
  bool parked = false;
  double next_retry_unix = 0;

  bool operator==(const RetryState&) const = default;
};

bool operator==(const FaultRecord& a, const FaultRecord& b);

// FaultRecord reader and writer (class, code when present, at_unix, message).
std::expected<FaultRecord, std::string> parse_fault_record(const Json& value);
OrderedJson fault_record_value(const FaultRecord& fault);

// Reads the record's four retry keys into retry; each is optional and a
// null last_fault is none.
void read_retry_state(StrictFields& record, RetryState& retry);
// Appends the four keys in their written order, last_fault only when set.
void put_retry_state(OrderedJson& record, const RetryState& retry);

}  // namespace korvel
