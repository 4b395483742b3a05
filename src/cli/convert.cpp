#include "cli/convert.hpp"

#include "cli/tree.hpp"

namespace korvel {
namespace {

using args::Matches;

// Reads fields by their type; the first required value found absent ends
// the conversion.
struct Reader {
  Matches& m;
  std::optional<ConversionError> failure;

  template <typename T>
  void need(T& out, std::optional<T> v, std::string_view id) {
    if (v) {
      out = std::move(*v);
    } else if (!failure) {
      failure = ConversionError{ConversionError::Kind::MissingArgument,
                                "the following required argument was not provided: " + std::string(id)};
    }
  }
  // Any type a value comes in: required as T, optional as std::optional<T>.
  template <typename T>
  void read(T& out, std::string_view id) {
    need(out, args::take<T>(m, id), id);
  }
  template <typename T>
  void read(std::optional<T>& out, std::string_view id) {
    out = args::take<T>(m, id);
  }
  void read(bool& out, std::string_view id) { out = args::take_flag(m, id); }
};

template <typename Group>
Converted<Group> convert_group(Matches& matches);

// One command from its own matches: a group converts its chosen
// subcommand, any other command reads the fields it binds.
template <typename C>
Converted<C> convert_command(Matches& m) {
  C value{};
  if constexpr (requires { value.sub; }) {
    auto sub = convert_group<decltype(value.sub)>(m);
    if (!sub) return std::unexpected(sub.error());
    value.sub = std::move(*sub);
    return value;
  } else {
    Reader reader{m, {}};
    std::apply([&](const auto&... field) { (reader.read(value.*field.member, field.id), ...); }, C::fields());
    if (reader.failure) return std::unexpected(*reader.failure);
    return value;
  }
}

// The alternative of `Group` whose name the matches chose.
template <typename Group>
Converted<Group> convert_group(Matches& matches) {
  if (!matches.sub)
    return std::unexpected(ConversionError{ConversionError::Kind::MissingSubcommand,
                                           "a subcommand is required but one was not provided"});
  Converted<Group> out =
      std::unexpected(ConversionError{ConversionError::Kind::UnknownSubcommand,
                                      "the subcommand '" + matches.sub_name + "' wasn't recognized"});
  auto try_each = [&]<std::size_t... I>(std::index_sequence<I...>) {
    auto try_one = [&]<typename C>(std::type_identity<C>) {
      if (matches.sub_name != C::kName) return false;
      auto value = convert_command<C>(*matches.sub);
      out = value ? Converted<Group>(Group{std::move(*value)}) : std::unexpected(value.error());
      return true;
    };
    (try_one(std::type_identity<std::variant_alternative_t<I, Group>>{}) || ...);
  };
  try_each(std::make_index_sequence<std::variant_size_v<Group>>{});
  return out;
}

}  // namespace

IdentityOptions take_identity(args::Matches& matches) {
  return {args::take<std::string>(matches, kClientId), args::take<std::string>(matches, kSessionIdId),
          args::take<std::string>(matches, kSessionFileId)};
}

Converted<Commands> commands_from_matches(Matches& matches) { return convert_group<Commands>(matches); }

}  // namespace korvel
