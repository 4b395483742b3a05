// The retry bookkeeping that the transfer records (upload.json and
// download.json) share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "foundation/fault_record.hpp"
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

// Reads the record's four retry keys into retry; each is optional and a
// null last_fault is none.
void read_retry_state(StrictFields& record, RetryState& retry);
// Appends the four keys in their written order, last_fault only when set.
void put_retry_state(OrderedJson& record, const RetryState& retry);

}  // namespace korvel
