#include "clients/settings_json.hpp"

#include <algorithm>
#include <optional>

namespace korvel {
namespace {

// Reads a settings text through without keeping it, stopping at what the
// library's tree would keep wrongly: an integer literal too large for 64 bits
// (the library turns it into a double) and nesting deep enough that writing it
// back could exhaust the stack.
class SettingsCheck : public nlohmann::json_sax<Json> {
 public:
  std::optional<SettingsProblem> problem;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t& literal) override {
    if (std::none_of(literal.begin(), literal.end(),
                     [](char c) { return c == '.' || c == 'e' || c == 'E'; })) {
      problem = SettingsProblem::HugeInteger;
      return false;
    }
    return true;
  }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return deeper(); }
  bool key(string_t&) override { return true; }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override { return deeper(); }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const Json::exception&) override { return false; }

 private:
  bool deeper() {
    if (++depth_ <= kSettingsDepthLimit) return true;
    problem = SettingsProblem::TooDeep;
    return false;
  }
  int depth_ = 0;
};

}  // namespace

std::expected<Json, SettingsProblem> parse_settings_json(std::string_view text) {
  // The library reads a NUL byte as the end of the input; valid JSON never holds one.
  if (text.find('\0') != std::string_view::npos) return std::unexpected(SettingsProblem::NotJson);
  SettingsCheck check;
  bool ok = Json::sax_parse(text, &check, Json::input_format_t::json, /*strict=*/true,
                            /*ignore_comments=*/false);
  if (check.problem) return std::unexpected(*check.problem);
  if (!ok) return std::unexpected(SettingsProblem::NotJson);
  // Checked above: this parse succeeds and keeps every value as written.
  Json root = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (root.is_discarded()) return std::unexpected(SettingsProblem::NotJson);
  return root;
}

std::string settings_json_text(const Json& value) { return json::dump_pretty(value); }

}  // namespace korvel
