#include "store/retry_state.hpp"

#include "util/strict_fields.hpp"

namespace korvel {

bool operator==(const FaultRecord& a, const FaultRecord& b) {
  return a.cls == b.cls && a.code == b.code && a.message == b.message && a.at_unix == b.at_unix;
}

std::expected<FaultRecord, std::string> parse_fault_record(const Json& v) {
  StrictFields f(v, "FaultRecord");
  FaultRecord fault;
  fault.cls = f.text("class");
  fault.code = f.nullable_text("code");
  fault.at_unix = f.integer<std::uint64_t>("at_unix");
  fault.message = f.text("message");
  return f.result(std::move(fault));
}

OrderedJson fault_record_value(const FaultRecord& fault) {
  OrderedJson v = OrderedJson::object();
  v["class"] = fault.cls;
  if (fault.code) v["code"] = *fault.code;
  v["at_unix"] = fault.at_unix;
  v["message"] = fault.message;
  return v;
}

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
