#include "facts/transcript_scan.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <iterator>
#include <new>
#include <set>
#include <utility>

#include <pcre2.h>

#include "facts/line_readers.hpp"
#include "facts/transcript_line.hpp"
#include "foundation/timefmt.hpp"
#include "foundation/timestamp.hpp"
#include "platform/fs.hpp"
#include "platform/heap.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

namespace korvel {
namespace {

// A claim that something is absent, undecided or not found:
//   (no|not|never|hasn't been|has not been|haven't|wasn't|isn't|is not)
//     \s+ (\w+\s+){0,4} (decided|decision|settled|chosen|picked|established|
//     recorded|determined|specified|agreed|found|selected|documented|mentioned)
//   | (found|find|finds|see|saw) no\b | to be decided
//   | not (yet )?(decided|settled|chosen|specified)
//   | still (open|pending|undecided|to be) | TBD
//   | (don't|do not|doesn't|does not) (have|contain|include|mention|record)
//   | no (record|mention|decision|evidence) | couldn't find | could not find
//   | nothing in
// with case ignored. Only whether the text holds a match counts, so the
// pattern below is those alternatives grouped by their first letters, which
// spares the matcher trying each of them at every letter of the text; "not
// (yet )?…" and "no decision" are left out as the first alternative holds
// them. The tests hold it to the list above.
std::string absence_pattern() {
  const std::string then =
      R"(\s+(?:\w+\s+){0,4}(?:decided|decision|settled|chosen|picked|established|recorded|determined|)"
      R"(specified|agreed|found|selected|documented|mentioned))";
  return "(?i)n(?:o(?:t?" + then + "| (?:record|mention|evidence)|thing in)|ever" + then + ")" +
         "|ha(?:s(?:n't| not) been|ven't)" + then + "|wasn't" + then + "|is(?:n't| not)" + then +
         R"(|f(?:ound|inds?) no\b|s(?:(?:ee|aw) no\b|till (?:open|pending|undecided|to be))|t(?:o be decided|bd))"
         R"(|do(?:n't|esn't| not|es not) (?:have|contain|include|mention|record)|could(?:n't| not) find)";
}

// Compiled on first use, shared read-only by every scan afterwards.
class AbsenceRegex {
 public:
  AbsenceRegex() {
    int err = 0;
    PCRE2_SIZE offset = 0;
    const std::string pattern = absence_pattern();
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF | PCRE2_UCP,
                          &err, &offset, nullptr);
    if (code_) pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);  // falls back to the interpreter
  }
  ~AbsenceRegex() { pcre2_code_free(code_); }
  AbsenceRegex(const AbsenceRegex&) = delete;
  AbsenceRegex& operator=(const AbsenceRegex&) = delete;

  // `checked` skips the matcher's own UTF-8 check, for text known to be
  // well-formed (the matcher's behaviour on ill-formed text is undefined).
  bool matches(std::string_view text, bool checked = false) const {
    if (!code_) return false;
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(code_, nullptr);
    if (!md) return false;
    int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                         checked ? PCRE2_NO_UTF_CHECK : 0, md, nullptr);
    pcre2_match_data_free(md);
    return rc >= 0;
  }

 private:
  pcre2_code* code_ = nullptr;
};

const AbsenceRegex& absence_regex() {
  static const AbsenceRegex regex;
  return regex;
}

enum class Client { ClaudeCode, Codex, Other };

constexpr ProbeSet probe_set(std::initializer_list<Probe> probes) {
  ProbeSet set = 0;
  for (Probe p : probes) set |= probe_bit(p);
  return set;
}

Client client_kind(std::string_view client) {
  if (client == "claude-code") return Client::ClaudeCode;
  if (client == "codex") return Client::Codex;
  return Client::Other;
}

std::optional<std::string> valid_text(std::optional<std::string_view> bytes) {
  if (!bytes || !utf8::valid(*bytes)) return std::nullopt;
  return std::string(*bytes);
}

struct AbsenceSlot {
  std::optional<SecondsText> at;
  std::uint64_t record = 0;
  std::uint64_t compactions = 0;
};

// What the scan keeps of its findings until it ends. A scan can run beside
// an upload's part buffers and a transcript can hold tens of thousands of
// findings, so each is held small (times inline, a turn as the range of its
// actions) and in a deque, which grows by small blocks; finish() gives them
// their public form.
struct HeldAbsence {
  std::uint64_t turn = 0;
  std::uint64_t record = 0;
  std::uint64_t compactions = 0;
  std::optional<SecondsText> at;
  bool closed = false;
};

struct HeldTurn {
  std::uint64_t turn = 0;
  std::size_t start = 0;  // its first action's place in the action list
  std::size_t end = 0;    // one past its last
  bool prompted = false;
  bool closed = false;
};

struct OpenTurn {
  std::uint64_t number = 0;
  bool prompted = false;
  std::size_t start = 0;  // action count when the turn opened
  std::optional<AbsenceSlot> absence;
};

// The working context as found on the remembered line; both parts absent
// means none.
std::optional<Environment> make_environment(std::optional<std::string> cwd,
                                            std::optional<std::string> branch) {
  if (!cwd && !branch) return std::nullopt;
  Environment env;
  env.cwd = std::move(cwd);
  env.git_branch = std::move(branch);
  return env;
}

std::optional<Environment> claude_environment(std::string_view line) {
  auto v = parse_line(line);
  if (!v || !v->is_object()) return std::nullopt;
  std::optional<std::string> cwd, branch;
  if (const Json* c = json::find(*v, "cwd"); c && c->is_string()) cwd = c->get<std::string>();
  if (const Json* b = json::find(*v, "gitBranch");
      b && b->is_string() && !b->get_ref<const std::string&>().empty())
    branch = b->get<std::string>();
  return make_environment(std::move(cwd), std::move(branch));
}

std::optional<Environment> codex_environment(std::string_view line) {
  auto v = parse_line(line);
  const Json* payload = v ? json::find(*v, "payload") : nullptr;
  if (!payload || !payload->is_object()) return std::nullopt;
  std::optional<std::string> cwd, branch;
  if (const Json* c = json::find(*payload, "cwd"); c && c->is_string()) cwd = c->get<std::string>();
  if (const Json* git = json::find(*payload, "git"))
    if (const Json* b = json::find(*git, "branch"); b && b->is_string()) branch = b->get<std::string>();
  return make_environment(std::move(cwd), std::move(branch));
}

std::optional<std::string> claude_title(std::string_view line) {
  auto v = parse_line(line);
  const Json* t = v ? json::find(*v, "customTitle") : nullptr;
  if (!t || !t->is_string()) return std::nullopt;
  std::string_view trimmed = trim_white_space(t->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

class Scanner {
 public:
  explicit Scanner(std::string_view client) : client_(client_kind(client)) {}

  // The probes asked about on most lines; the rest (a system line's
  // subtype) are searched for on the lines that need them, which keeps the
  // pass over every line's quotes to the few pairs of bytes these patterns
  // start with.
  ProbeSet indexed_probes() const {
    switch (client_) {
      case Client::ClaudeCode: {
        ProbeSet set = probe_set({Probe::Timestamp, Probe::TypeCustomTitle, Probe::TypeSystem,
                                  Probe::TypeUser, Probe::ToolResult, Probe::IsMeta, Probe::IsMetaSpaced,
                                  Probe::IsCompactSummary, Probe::IsCompactSummarySpaced,
                                  Probe::TypeAssistant, Probe::Model, Probe::ToolUse, Probe::TypeText});
        if (!cwd_seen_) set |= probe_bit(Probe::Cwd);
        if (!scan_.client_version) set |= probe_bit(Probe::Version);
        return set;
      }
      case Client::Codex:
        return probe_set({Probe::Timestamp, Probe::SessionMeta, Probe::CliVersion, Probe::TypeCompacted,
                          Probe::TypeTurnContext, Probe::Model, Probe::EventMsg, Probe::UserMessage,
                          Probe::AgentMessage, Probe::ResponseItem, Probe::FunctionCall,
                          Probe::CustomToolCall});
      case Client::Other:
        break;
    }
    return probe_bit(Probe::Timestamp);
  }

  void line(std::string_view bytes) { line(TranscriptLine(bytes, indexed_probes())); }

  // A line indexed with indexed_probes().
  void line(const TranscriptLine& line) {
    ++record_;
    if (line.size() == 0) return;
    ++scan_.facts.record_count;
    const auto ts = line.value_after(Probe::Timestamp);
    if (!at_) at_.emplace();
    if (!ts || !timestamp_to_seconds(*ts, *at_)) at_.reset();
    if (at_) {
      if (!started_at_) started_at_ = at_;
      last_activity_at_ = at_;
    }
    if (client_ == Client::ClaudeCode)
      claude(line, at_);
    else if (client_ == Client::Codex)
      codex(line, at_);
  }

  TranscriptScan finish(std::uint64_t size_bytes) {
    close_turn(false);
    SessionFacts& f = scan_.facts;
    f.started_at = seconds_text(started_at_);
    f.last_activity_at = seconds_text(last_activity_at_);
    if (title_line_) f.source_title = claude_title(*title_line_);
    f.environment = std::move(environment_);
    for (const auto& a : actions_) {
      if (a.kind == ActionKind::Doorway) {
        ++f.korvel_actions;
        ++f.doorway_calls;
      } else if (a.kind == ActionKind::Mirror) {
        ++f.korvel_actions;
        ++f.consultations;
        ++(a.prompted ? f.prompted_consultations : f.unprompted_consultations);
      }
    }
    f.compactions = compactions_;
    f.size_bytes = size_bytes;
    scan_.turns.reserve(turns_.size());
    for (const HeldTurn& t : turns_) scan_.turns.push_back(summary(t));
    turns_.clear();
    scan_.absences.reserve(absences_.size());
    for (const HeldAbsence& a : absences_)
      scan_.absences.push_back(AbsenceClaim{a.turn, seconds_text(a.at), a.record, a.compactions, a.closed});
    absences_.clear();
    scan_.actions.reserve(actions_.size());
    std::move(actions_.begin(), actions_.end(), std::back_inserter(scan_.actions));
    actions_.clear();
    return std::move(scan_);
  }

 private:
  void claude(const TranscriptLine& line, const std::optional<SecondsText>& at) {
    if (line.has(Probe::TypeCustomTitle)) title_line_ = std::string(line.bytes());
    // The working-directory line is remembered once and never replaced, so
    // its environment can be read right away.
    if (!cwd_seen_ && line.has(Probe::Cwd)) {
      cwd_seen_ = true;
      environment_ = claude_environment(line.bytes());
    }
    if (!scan_.client_version) scan_.client_version = valid_text(line.value_after(Probe::Version));
    if (line.has(Probe::TypeSystem) && line.has(Probe::SubtypeCompactBoundary)) {
      ++compactions_;
      return;
    }
    if (PromptAnswer p = claude_user_prompt(line); p != PromptAnswer::NotPrompt) {
      prompt(p);
      if (line.has_slash_command())
        push_action(actions_, record_, 0, seconds_text(at), ActionKind::Skill, "slash", turn_.prompted,
                    std::nullopt, std::nullopt, {}, turn_.number, compactions_);
      return;
    }
    if (line.has(Probe::TypeAssistant)) {
      // Mostly the model already named.
      const auto model = line.value_after(Probe::Model);
      if (model && !model->empty() && model->front() != '<' && scan_.model != *model && utf8::valid(*model))
        scan_.model = std::string(*model);
    }
    std::uint64_t position = 0;
    for (auto& [name, input] : claude_tool_uses(line)) push_call(name, input, position++, at);
    if (absence_open()) check_absence(claude_assistant_text(line), at);
  }

  void codex(const TranscriptLine& line, const std::optional<SecondsText>& at) {
    if (!first_line_seen_) {
      first_line_seen_ = true;
      environment_ = codex_environment(line.bytes());
    }
    if (!scan_.client_version && line.has(Probe::SessionMeta))
      scan_.client_version = valid_text(line.value_after(Probe::CliVersion));
    if (line.has(Probe::TypeCompacted)) {
      ++compactions_;
      return;
    }
    if (line.has(Probe::TypeTurnContext)) {
      auto model = valid_text(line.value_after(Probe::Model));
      if (model && !model->empty()) scan_.model = std::move(model);
    }
    if (PromptAnswer p = codex_user_message(line); p != PromptAnswer::NotPrompt) {
      prompt(p);
      return;
    }
    if (auto call = codex_tool_call(line)) push_call(call->first, call->second, 0, at);
    if (absence_open()) check_absence(codex_agent_message(line), at);
  }

  void push_call(const std::string& name, const std::string& input, std::uint64_t position,
                 const std::optional<SecondsText>& at) {
    auto cls = classify_tool_call(name, input);
    if (!cls) return;
    push_action(actions_, record_, position, seconds_text(at), cls->kind, name, turn_.prompted,
                std::move(cls->surface), std::move(cls->verb), std::move(cls->paths), turn_.number,
                compactions_);
  }

  // A turn's first absence claim counts, and only if the turn ends without
  // actions, so its text is not read once either is there.
  bool absence_open() const { return !turn_.absence && actions_.size() == turn_.start; }

  // The texts come from the strict line readers, which accept only
  // well-formed UTF-8.
  void check_absence(const std::optional<std::string>& text, const std::optional<SecondsText>& at) {
    if (text && absence_regex().matches(*text, true)) turn_.absence = AbsenceSlot{at, record_, compactions_};
  }

  void prompt(PromptAnswer p) {
    const bool mentions = p == PromptAnswer::Mentions;
    close_turn(true);
    turn_ = OpenTurn{turn_.number + 1, mentions, actions_.size(), std::nullopt};
    scan_.prompt_count = turn_.number;
    if (mentions) ++scan_.facts.human_korvel_mentions;
  }

  void close_turn(bool closed) {
    if (actions_.size() == turn_.start) {
      if (turn_.absence)
        absences_.push_back(HeldAbsence{turn_.number, turn_.absence->record, turn_.absence->compactions,
                                        turn_.absence->at, closed});
      return;
    }
    turns_.push_back(HeldTurn{turn_.number, turn_.start, actions_.size(), turn_.prompted, closed});
  }

  TurnSummary summary(const HeldTurn& t) const {
    const ToolAction& first = actions_[t.start];
    const ToolAction& last = actions_[t.end - 1];
    TurnSummary s;
    s.turn = t.turn;
    s.prompted = t.prompted;
    s.closed = t.closed;
    s.actions = t.end - t.start;
    std::set<std::string_view> distinct;
    for (std::size_t i = t.start; i < t.end; ++i) {
      const ToolAction& a = actions_[i];
      if (a.kind == ActionKind::Doorway) s.opened = true;
      if (a.kind != ActionKind::Mirror) continue;
      ++s.mirror_reads;
      for (const auto& p : a.paths) {
        s.paths.push_back(p);
        distinct.insert(p);
      }
    }
    s.distinct_files = distinct.size();
    s.kind = first.kind;
    s.surface = first.surface;
    s.at = first.at;
    s.record = first.record;
    s.last_record = last.record;
    s.compactions_before = first.compactions;
    if (first.at && last.at) {
      auto t0 = parse_utc_timestamp(*first.at);
      auto t1 = parse_utc_timestamp(*last.at);
      if (t0 && t1 && *t1 >= *t0) s.duration_secs = *t1 - *t0;
    }
    return s;
  }

  const Client client_;
  TranscriptScan scan_;  // facts, model, version and prompts; the rest is held below
  std::deque<ToolAction> actions_;
  std::deque<HeldTurn> turns_;
  std::deque<HeldAbsence> absences_;
  OpenTurn turn_;
  std::optional<SecondsText> at_;  // the current line's time
  std::optional<SecondsText> started_at_;
  std::optional<SecondsText> last_activity_at_;
  std::uint64_t record_ = 0;
  std::uint64_t compactions_ = 0;
  std::optional<std::string> title_line_;
  bool cwd_seen_ = false;
  bool first_line_seen_ = false;
  std::optional<Environment> environment_;
};

// The read buffer. Lines wholly inside it are examined in place. The
// start of a line that a read cut off stays where it is until the next
// read needs the room; then it moves to the front, and the buffer grows (realloc,
// which can move a large block without copying it) only for a line longer
// than its room. So most bytes are written into memory once, by the read.
// Pages the buffer has not used yet are mapped in one call before a read
// fills them: a line of megabytes (a pasted image) otherwise faults them in
// one at a time.
class ReadBuffer {
 public:
  explicit ReadBuffer(std::size_t capacity)
      : data_(static_cast<char*>(std::malloc(capacity))), capacity_(capacity) {
    if (!data_) throw std::bad_alloc();
  }
  ~ReadBuffer() { std::free(data_); }
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;

  // The bytes not consumed yet.
  std::string_view view() const { return {data_ + begin_, size_ - begin_}; }
  // Drops the first n bytes of the view.
  void consume(std::size_t n) { begin_ += n; }

  // Makes room for `chunk` bytes after the view and returns where they go.
  // The view moves to the front once the room runs short or a few chunks
  // were consumed, so reads stay within the first few chunks of a buffer
  // that grew for one long line.
  char* room(std::size_t chunk) {
    if (begin_ > 0 && (capacity_ - size_ < chunk || begin_ >= 3 * chunk)) {
      std::memmove(data_, data_ + begin_, size_ - begin_);
      size_ -= begin_;
      begin_ = 0;
    }
    if (capacity_ - size_ < chunk) {
      const std::size_t capacity = std::max(capacity_ * 2, size_ + chunk);
      char* data = static_cast<char*>(std::realloc(data_, capacity));
      if (!data) throw std::bad_alloc();
      data_ = data;
      capacity_ = capacity;
    }
    if (size_ + chunk > touched_) {
      prefault_for_writing(data_ + touched_, size_ + chunk - touched_);
      touched_ = size_ + chunk;
    }
    return data_ + size_;
  }
  void filled(std::size_t n) { size_ += n; }

 private:
  char* data_;
  std::size_t begin_ = 0;
  std::size_t size_ = 0;
  std::size_t capacity_;
  std::size_t touched_ = 0;  // bytes at the front that were written or prefaulted
};

}  // namespace

bool absence_matches(std::string_view text) { return absence_regex().matches(text); }

TranscriptScan scan_transcript_reader(std::string_view bytes, std::uint64_t size_bytes,
                                      std::string_view client) {
  Scanner scanner(client);
  while (auto line = TranscriptLine::first_line(bytes, scanner.indexed_probes())) {
    scanner.line(*line);
    bytes.remove_prefix(line->bytes().size() + 1);
  }
  if (!bytes.empty()) scanner.line(bytes);
  return scanner.finish(size_bytes);
}

struct TranscriptScanner::State {
  explicit State(std::string_view client) : scanner(client), partial(std::size_t{64} << 10) {}
  // Appends bytes to the line a piece cut off.
  void keep(std::string_view bytes) {
    if (bytes.empty()) return;
    std::memcpy(partial.room(bytes.size()), bytes.data(), bytes.size());
    partial.filled(bytes.size());
  }
  void clear() { partial.consume(partial.view().size()); }
  Scanner scanner;
  ReadBuffer partial;
};

TranscriptScanner::TranscriptScanner(std::string_view client) : state_(std::make_unique<State>(client)) {}
TranscriptScanner::~TranscriptScanner() = default;
TranscriptScanner::TranscriptScanner(TranscriptScanner&&) noexcept = default;
TranscriptScanner& TranscriptScanner::operator=(TranscriptScanner&&) noexcept = default;

// Lines wholly inside the piece are examined in place; only a line that
// crosses a piece boundary is gathered in `partial`.
void TranscriptScanner::feed(std::string_view bytes) {
  State& state = *state_;
  if (!state.partial.view().empty()) {
    const void* nl = std::memchr(bytes.data(), '\n', bytes.size());
    if (!nl) {
      state.keep(bytes);
      return;
    }
    const auto len = static_cast<std::size_t>(static_cast<const char*>(nl) - bytes.data());
    state.keep(bytes.substr(0, len));
    state.scanner.line(state.partial.view());
    state.clear();
    bytes.remove_prefix(len + 1);
  }
  while (auto line = TranscriptLine::first_line(bytes, state.scanner.indexed_probes())) {
    state.scanner.line(*line);
    bytes.remove_prefix(line->bytes().size() + 1);
  }
  state.keep(bytes);
}

TranscriptScan TranscriptScanner::finish(std::uint64_t size_bytes) {
  if (!state_->partial.view().empty()) state_->scanner.line(state_->partial.view());
  state_->clear();
  return state_->scanner.finish(size_bytes);
}

Result<TranscriptScan> read_session_facts(const std::filesystem::path& path, std::string_view client) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(errno_to_error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno_to_error());
  const auto size_bytes = static_cast<std::uint64_t>(st.st_size);

  // Each read is small enough that its bytes are examined while they are
  // still in the cache.
  constexpr std::size_t kReadSize = std::size_t{128} << 10;
  // A line longer than this is not gathered: the pass drops its bytes as it
  // goes, and the few readers that want them read them again from the file
  // (a pasted image's megabytes are rarely asked for). The buffer then
  // never grows, and reads keep landing in memory already in use.
  constexpr std::size_t kGatherAtMost = 3 * kReadSize;
  ReadBuffer buffer(4 * kReadSize);
  Scanner scanner(client);
  // The pass over the line at the view's start; a line a read cut off keeps
  // its pass, which goes on over the next read's bytes.
  std::optional<LinePass> pass;
  std::uint64_t view_offset = 0;  // of the view's first byte in the file
  std::uint64_t line_offset = 0;  // of the line the pass is on
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.room(kReadSize), kReadSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_to_error());
    }
    if (n == 0) break;
    buffer.filled(static_cast<std::size_t>(n));
    const std::string_view bytes = buffer.view();
    std::size_t start = 0;
    for (;;) {
      if (!pass) {
        pass.emplace(scanner.indexed_probes());
        line_offset = view_offset + start;
      }
      const std::size_t end = pass->resume(bytes.substr(start));
      if (end == std::string_view::npos) break;
      const std::size_t dropped = pass->dropped();
      if (dropped == 0)
        scanner.line(pass->line(bytes.substr(start, end)));
      else
        scanner.line(pass->line_in_file(fd.get(), line_offset, end));
      pass.reset();
      start += end - dropped + 1;
    }
    if (pass && bytes.size() - start > kGatherAtMost) {
      const std::size_t drop = pass->droppable();
      pass->drop(drop);
      start += drop;
    }
    buffer.consume(start);
    view_offset += start;
  }
  if (pass && pass->dropped() > 0)
    scanner.line(TranscriptLine::in_file(fd.get(), line_offset, pass->dropped() + buffer.view().size()));
  else if (!buffer.view().empty())
    scanner.line(buffer.view());
  return scanner.finish(size_bytes);
}

Result<SessionFacts> transcript_facts_only(const std::filesystem::path& path, std::string_view client) {
  auto scan = read_session_facts(path, client);
  if (!scan) return std::unexpected(scan.error());
  return std::move(scan->facts);
}

}  // namespace korvel
