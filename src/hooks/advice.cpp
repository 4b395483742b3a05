#include "hooks/advice.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <ranges>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace korvel::hooks {
namespace {

constexpr std::string_view kHead =
    "Korvel: this command was not run. A session command works only as one plain `korvel …` Bash call: the Korvel hook attaches this session's identity to exactly that, and to nothing wrapped in other shell syntax (a redirect, a pipe, `;`, `&&`, quotes, `cd`). ";
constexpr std::string_view kTail =
    " Its output and exit status come back to you as they are, so no `2>&1`, pipe or `echo $?` is needed.";
constexpr std::string_view kCaptured =
    " The line captured the command's output in a `$(…)`: run it on its own and read the output as it comes back.";
constexpr std::string_view kDetailed =
    "This line made the command depend on other shell logic, so run one at a time, each as its own Bash call with nothing added, and decide the next from the result instead of running them as a list";
constexpr std::string_view kNotEstablished =
    "after or inside other shell syntax that this hook does not evaluate, so whether the line would have run it is not established";
constexpr std::string_view kWhereNotEstablished =
    " Where that is not established, run the command only if the logic of your line calls for it.";
constexpr std::string_view kAlsoNamed =
    " The line also names a session command where this hook does not read one (behind a keyword such as `if`, behind an assignment or `env`, or as text): if your line meant to run that one, it needs its own plain Bash call as well.";
constexpr std::string_view kGrouped =
    ". The line is too long to give each command its conditions in turn, so each set of conditions is given once, followed in brackets by the commands that ran under it, in order";
constexpr std::string_view kOutsideBrackets = "; a command outside brackets ran unconditionally";
constexpr std::string_view kUnlessMarked = ", unless marked";
constexpr std::string_view kMarked = " (not established)";
// What stands for a condition the answer's limit leaves out; the advice
// then says so.
constexpr std::string_view kLeftOut = "…";
constexpr std::string_view kSomeLeftOut =
    "; a condition shown as … is left out to keep this answer short, and so is every one after it: read those from your line";

// A command longer than this that a condition names is quoted in full where
// the advice first names it and by its first kCommandStart characters after
// that: behind one long command, a line of many session commands would
// otherwise repeat it for each of them, and the advice would grow with the
// square of the line.
constexpr std::size_t kLongCommand = 64;
constexpr std::size_t kCommandStart = 32;
constexpr std::string_view kGivenAbove = "…` (given in full above)";

// Text written in two passes: one that only counts its bytes, to choose a
// form and size the string, and one that keeps them.
class Text {
 public:
  explicit Text(std::string* out = nullptr) : out_(out) {}
  Text& operator<<(std::string_view s) {
    size_ += s.size();
    if (out_) out_->append(s);
    return *this;
  }
  std::size_t size() const { return size_; }

 private:
  std::string* out_;
  std::size_t size_ = 0;
};

// How the advice names one use.
void write_name(Text& t, const SessionCommandUse& use) {
  if (use.plain_text) {
    t << "`" << *use.plain_text << "`";
    return;
  }
  t << "`korvel " << use.subcommand
    << " …` with plain arguments only (no quotes, variables or substitutions)";
}

// Writes conditions, quoting a long command in full only the first time.
class ConditionWriter {
 public:
  void write(Text& t, const Condition& c) {
    const auto [before, behind] = condition_parts(c.after);
    t << before;
    if (!shortened(c)) {
      t << c.what;
      if (is_long(c)) quoted_.insert(&c);
    } else {
      t << std::string_view(c.what).substr(0, 1 + kCommandStart) << kGivenAbove;
    }
    t << behind;
  }

  // The bytes write(c) would take now.
  std::size_t size(const Condition& c) const {
    const auto [before, behind] = condition_parts(c.after);
    return before.size() + (shortened(c) ? 1 + kCommandStart + kGivenAbove.size() : c.what.size()) +
           behind.size();
  }

 private:
  static bool is_long(const Condition& c) {
    return c.what.starts_with('`') && c.what.size() > kLongCommand + 2;
  }
  bool shortened(const Condition& c) const { return is_long(c) && quoted_.contains(&c); }

  std::unordered_set<const Condition*> quoted_;
};

void write_simple(Text& t, const std::vector<SessionCommandUse>& uses) {
  t << (uses.size() == 1 ? "Run this as its own Bash call, with nothing added: "
                         : "Run each of these as its own Bash call, in this order, with nothing added: ");
  for (std::size_t i = 0; i < uses.size(); ++i) {
    if (i > 0) t << ", then ";
    write_name(t, uses[i]);
  }
  t << ".";
}

// One sentence a use, each with all its conditions.
void write_each(Text& t, const std::vector<SessionCommandUse>& uses) {
  ConditionWriter conditions;
  std::vector<const Condition*> chain;
  t << kDetailed << ": ";
  for (std::size_t i = 0; i < uses.size(); ++i) {
    const SessionCommandUse& u = uses[i];
    if (i > 0) t << "; ";
    write_name(t, u);
    chain.clear();
    for (const Condition* c = u.conditions.get(); c; c = c->outer.get()) chain.push_back(c);
    if (chain.empty()) {
      t << (u.established ? " ran unconditionally" : " came ");
    } else {
      t << " ran ";
      for (auto c = chain.rbegin(); c != chain.rend(); ++c) {
        if (c != chain.rbegin()) t << " and ";
        conditions.write(t, **c);
      }
      if (!u.established) t << ", and ";
    }
    if (!u.established) t << kNotEstablished;
  }
}

// The uses in order, under the sets of conditions they ran under: a group
// holds the uses and the groups inside one condition, in order. A condition
// is one run of the commands before it (two runs of `make`, or "the list
// before it" behind two commands, are two conditions), and the uses under
// one stand together in the scan's order, so each group is made once and a
// bracket never states a condition another bracket states.
class Groups {
 public:
  explicit Groups(const std::vector<SessionCommandUse>& uses) : uses_(uses) {
    groups_.push_back(Group{});
    std::vector<std::pair<const Condition*, std::size_t>> open;  // condition, group; outermost first
    std::vector<const Condition*> fresh;
    for (std::size_t u = 0; u < uses.size(); ++u) {
      // Up from the innermost condition to the deepest one still open.
      fresh.clear();
      const Condition* c = uses[u].conditions.get();
      while (c && !(c->depth <= open.size() && open[c->depth - 1].first == c)) {
        fresh.push_back(c);
        c = c->outer.get();
      }
      open.resize(c ? c->depth : 0);
      for (const Condition* f : std::ranges::reverse_view(fresh)) {
        groups_.push_back(Group{f, {}});
        groups_[open.empty() ? 0 : open.back().second].items.push_back(Item{true, groups_.size() - 1});
        open.emplace_back(f, groups_.size() - 1);
      }
      groups_[open.empty() ? 0 : open.back().second].items.push_back(Item{false, u});
    }
  }

  // Whether an established use stands outside every bracket. A use that is
  // not established can stand there too (a here-document's substitution),
  // but its mark says that whether it runs is not known.
  bool has_unconditional() const {
    const auto& top = groups_.front().items;
    return std::any_of(top.begin(), top.end(),
                       [&](const Item& i) { return !i.group && uses_[i.index].established; });
  }

  // Writes the uses in their brackets. Each set of conditions is given in
  // full while the bytes that takes beyond a kLeftOut stand-in fit in
  // `budget`; from the first that does not on, every set is the stand-in.
  void write(Text& t, std::size_t budget) {
    conditions_ = ConditionWriter{};
    budget_ = budget;
    left_out_ = false;
    write_items(t, groups_.front());
  }

 private:
  struct Item {
    bool group = false;
    std::size_t index = 0;  // into groups_ or the uses
  };
  struct Group {
    const Condition* condition = nullptr;  // null for the line itself
    std::vector<Item> items;
  };

  void write_items(Text& t, const Group& g) {
    for (std::size_t i = 0; i < g.items.size(); ++i) {
      if (i > 0) t << ", then ";
      const Item& item = g.items[i];
      if (item.group) {
        write_group(t, groups_[item.index]);
      } else {
        write_name(t, uses_[item.index]);
        if (!uses_[item.index].established) t << kMarked;
      }
    }
  }

  // A group holding nothing but one group adds its condition to that one's
  // set; the nesting is as deep as the line's, so the recursion is bounded.
  void write_group(Text& t, const Group& first) {
    const Group* g = &first;
    write_condition(t, *g->condition);
    while (g->items.size() == 1 && g->items.front().group) {
      g = &groups_[g->items.front().index];
      t << " and ";
      write_condition(t, *g->condition);
    }
    t << " [";
    write_items(t, *g);
    t << "]";
  }

  void write_condition(Text& t, const Condition& c) {
    const std::size_t more = conditions_.size(c) - std::min(conditions_.size(c), kLeftOut.size());
    if (!left_out_ && more <= budget_) {
      budget_ -= more;
      conditions_.write(t, c);
    } else {
      left_out_ = true;
      t << kLeftOut;
    }
  }

  const std::vector<SessionCommandUse>& uses_;
  std::vector<Group> groups_;
  ConditionWriter conditions_;
  std::size_t budget_ = 0;
  bool left_out_ = false;
};

void write_grouped(Text& t, Groups& groups, bool any_unestablished, std::optional<std::size_t> budget) {
  t << kDetailed << kGrouped;
  if (budget) t << kSomeLeftOut;
  if (groups.has_unconditional()) t << kOutsideBrackets << (any_unestablished ? kUnlessMarked : "");
  if (any_unestablished) t << "; a command marked" << kMarked << " came " << kNotEstablished;
  t << ": ";
  groups.write(t, budget.value_or(std::numeric_limits<std::size_t>::max()));
}

enum class Forms { EachOrGrouped, Grouped };

std::string line_reason(const std::vector<SessionCommandUse>& uses, std::size_t mentions, std::size_t limit,
                        Forms forms) {
  const bool simple = uses.size() >= mentions && std::all_of(uses.begin(), uses.end(), [](const auto& u) {
                        return u.established && !u.conditions;
                      });
  const bool any_unestablished =
      std::any_of(uses.begin(), uses.end(), [](const SessionCommandUse& u) { return !u.established; });
  const bool captured =
      std::any_of(uses.begin(), uses.end(), [](const SessionCommandUse& u) { return u.captured; });

  // The notes that follow the advice, and the words around it.
  auto write_reason = [&](Text& t, auto&& write_advice) {
    t << kHead;
    write_advice(t);
    if (!simple) {
      t << ".";
      if (any_unestablished) t << kWhereNotEstablished;
      if (mentions > uses.size()) t << kAlsoNamed;
    }
    if (captured) t << kCaptured;
    t << kTail;
  };
  auto size_of = [&](auto&& write_advice) {
    Text t;
    write_reason(t, write_advice);
    return t.size();
  };
  auto make = [&](auto&& write_advice, std::size_t size) {
    std::string out;
    out.reserve(size);
    Text t(&out);
    write_reason(t, write_advice);
    return out;
  };

  auto simple_advice = [&](Text& t) { write_simple(t, uses); };
  if (simple) return make(simple_advice, size_of(simple_advice));
  auto each = [&](Text& t) { write_each(t, uses); };
  if (forms == Forms::EachOrGrouped)
    if (const std::size_t size = size_of(each); size <= limit) return make(each, size);
  // Each set of conditions once. Where even that passes the limit, the
  // conditions are given in order while they fit in what the limit leaves
  // beyond the form with all of them left out: that form only names the
  // uses, in their brackets, which takes a few bytes for each byte of the
  // line (every condition stands for an operator of the line), so it is
  // within any limit the hook sets.
  Groups groups(uses);
  auto grouped = [&](Text& t) { write_grouped(t, groups, any_unestablished, std::nullopt); };
  if (const std::size_t size = size_of(grouped); size <= limit) return make(grouped, size);
  const std::size_t floor = size_of([&](Text& t) { write_grouped(t, groups, any_unestablished, 0); });
  const std::size_t budget = limit - std::min(limit, floor);
  auto shortened = [&](Text& t) { write_grouped(t, groups, any_unestablished, budget); };
  return make(shortened, size_of(shortened));
}

}  // namespace

std::string compound_line_reason(const std::vector<SessionCommandUse>& uses, std::size_t mentions,
                                 std::size_t limit) {
  return line_reason(uses, mentions, limit, Forms::EachOrGrouped);
}

std::string grouped_line_reason(const std::vector<SessionCommandUse>& uses, std::size_t mentions,
                                std::size_t limit) {
  return line_reason(uses, mentions, limit, Forms::Grouped);
}

}  // namespace korvel::hooks
