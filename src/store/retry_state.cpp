#include "store/retry_state.hpp"

#include "util/strict_fields.hpp"

namespace korvel {

void read_retry_state(StrictFields& f, RetryState& r) {
  r.attempts = f.integer_or<std::uint32_t>("attempts", 0);
  if (const Json* fault = f.nullable("last_fault")) r.last_fault = f.take(parse_fault_record(*fault));
  r.parked = f.flag_or("parked", false);
  r.next_retry_unix = f.number_or("next_retry_unix", 0);
}

void put_retry_state(OrderedJson& v, const RetryState& r) {
  v["attempts"] = r.attempts;
  if (r.last_fault) v["last_fault"] = fault_record_value(*r.last_fault);
  v["parked"] = r.parked;
  v["next_retry_unix"] = r.next_retry_unix;
}

}  // namespace korvel
