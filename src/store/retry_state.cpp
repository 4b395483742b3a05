/*
 * Copies the four retry keys between a strict record reader and RetryState, each read with a
 * default and written back in the same order.
 */
#include "store/retry_state.hpp"

#include "util/strict_fields.hpp"

namespace korvel {

void read_retry_state(StrictFields& record, RetryState& retry) {
  retry.attempts = record.integer_or<std::uint32_t>("attempts", 0);
  // An absent or null last_fault leaves retry.last_fault as it was.
  if (const Json* fault = record.nullable("last_fault"))
    retry.last_fault = record.take(parse_fault_record(*fault));
  retry.parked = record.flag_or("parked", false);
  retry.next_retry_unix = record.number_or("next_retry_unix", 0);
}

void put_retry_state(OrderedJson& record, const RetryState& retry) {
  record["attempts"] = retry.attempts;
  if (retry.last_fault) record["last_fault"] = fault_record_value(*retry.last_fault);
  record["parked"] = retry.parked;
  record["next_retry_unix"] = retry.next_retry_unix;
}

}  // namespace korvel
