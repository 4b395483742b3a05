/*
 * Builds and serializes FaultRecord: describe_api_error classifies an error and keeps the first
 * line of its message, and the JSON reader and writer use the same four keys.
 */
#include "foundation/fault_record.hpp"

#include "foundation/error_class.hpp"
#include "util/strict_fields.hpp"

namespace korvel {

FaultRecord describe_api_error(const CommandError& error, std::uint64_t at_unix) {
  ErrorClass cls = classify_error(error);
  const std::string& message = error.text();
  // Keeps only the text before the first newline. A trailing '\r' is dropped only when a newline
  // was actually cut, so "a\r\nb" gives "a" while a lone "a\r" stays as it is.
  std::string line = message.substr(0, message.find('\n'));
  if (line.size() < message.size() && !line.empty() && line.back() == '\r') line.pop_back();
  return {std::move(cls.cls), std::move(cls.code), std::move(line), at_unix};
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

}  // namespace korvel
