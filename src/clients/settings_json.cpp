#include "clients/settings_json.hpp"

#include <algorithm>

namespace korvel {
namespace {

using DomParser = nlohmann::detail::json_sax_dom_parser<Json>;

// The library's tree builder, stopping at what it would keep wrongly: an
// integer literal too large for 64 bits (the library turns it into a
// double) and nesting deep enough that writing it back could exhaust the
// stack.
class SettingsReader : public DomParser {
 public:
  explicit SettingsReader(Json& value) : DomParser(value, /*allow_exceptions=*/false) {}

  std::optional<SettingsProblem> problem;

  bool start_object(std::size_t n) { return deeper() && DomParser::start_object(n); }
  bool start_array(std::size_t n) { return deeper() && DomParser::start_array(n); }
  bool end_object() {
    --depth_;
    return DomParser::end_object();
  }
  bool end_array() {
    --depth_;
    return DomParser::end_array();
  }
  bool number_float(Json::number_float_t value, const std::string& literal) {
    if (std::none_of(literal.begin(), literal.end(),
                     [](char c) { return c == '.' || c == 'e' || c == 'E'; })) {
      problem = SettingsProblem::HugeInteger;
      return false;
    }
    return DomParser::number_float(value, literal);
  }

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
  Json root;
  SettingsReader reader(root);
  bool ok = Json::sax_parse(text, &reader, nlohmann::detail::input_format_t::json, /*strict=*/true,
                            /*ignore_comments=*/false);
  if (reader.problem) return std::unexpected(*reader.problem);
  if (!ok || reader.is_errored()) return std::unexpected(SettingsProblem::NotJson);
  return root;
}

std::string settings_json_text(const Json& value) { return json::dump_pretty(value); }

}  // namespace korvel
