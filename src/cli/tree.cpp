/*
 * Builds the argument tree that args::parse matches each invocation against, except the hook lines
 * that installed_hook_command already recognised. Small helpers fill args::Arg records with
 * designated initializers for the recurring shapes: the --json flag, the -w/--workspace option,
 * required positionals, plain flags, valued options and the client choice. Three builders assemble
 * the workspace, channel and top-level subcommand lists from those helpers. build_cli_command
 * hangs the lists under a root that carries three hidden global identity options. cli_command
 * keeps one tree for the life of the process.
 */
#include "cli/tree.hpp"

#include "assets.hpp"
#include "build_settings.hpp"

namespace korvel {
namespace {

using args::Arg;
using args::Command;
using args::Kind;

// Made when the tree is built: a global table would be constructed by every
// process at its start, the hooks' included.
std::vector<std::string_view> client_names() { return {"claude-code", "codex"}; }

// The default texts of `sync --delay` and `audit --limit`.
constexpr std::string_view kDelayDefault = "0";
// Kept as text because Arg::default_value takes a string view, even though both arguments that use
// these defaults are of kind U64.
constexpr std::string_view kLimitDefault = "50";

// Help for the channel name taken by join, leave and `session unlink --channel`; the channel
// group's own subcommands give their NAME no help text.
constexpr std::string_view kChannelNameHelp = "Channel name (a leading '#' is fine)";
// Default help of workspace_opt, used wherever --workspace is given without its own text: the
// channel subcommands, invite, join, leave and session unlink.
constexpr std::string_view kWorkspaceHelp = "Workspace to act in (needed only if you belong to several)";
// Help for --workspace inside the workspace group, whose subcommands accept the workspace by name
// or id; audit passes its own wording instead.
constexpr std::string_view kWorkspaceGroupHelp =
    "Workspace to act in (name or id; needed only if you belong to several)";

// A --json flag under the id json; the help defaults to the common wording, and only `open` passes
// its own.
Arg json_flag(std::string_view help = "Emit machine-readable JSON") {
  return {.id = "json", .long_name = "json", .kind = Kind::Flag, .help = help};
}
// The --workspace NAME option, also spelled -w, and not marked required; it is the only helper
// here that sets a short name.
Arg workspace_opt(std::string_view help = kWorkspaceHelp) {
  return {.id = "workspace", .long_name = "workspace", .short_name = 'w', .value_name = "NAME", .help = help};
}
// A required positional: the Arg gets an id and a value name but no long name, and an empty help
// unless one is passed, as with workspace create's NAME.
Arg positional(std::string_view id, std::string_view value_name, std::string_view help = {}) {
  return {.id = id, .value_name = value_name, .required = true, .help = help};
}
// A named flag under its own id. hidden defaults to false, and four flags pass true: sync
// --background, sync --continuation, install --managed-hook and mcp --handoff-probe.
Arg flag(std::string_view id, std::string_view long_name, std::string_view help, bool hidden = false) {
  return {.id = id, .long_name = long_name, .kind = Kind::Flag, .hidden = hidden, .help = help};
}
// An optional --name VALUE with no short name and no default value, as used for sync --channel,
// invite --revoke and doctor --bundle.
Arg option(std::string_view id, std::string_view long_name, std::string_view value_name,
           std::string_view help) {
  return {.id = id, .long_name = long_name, .value_name = value_name, .help = help};
}
// The required CLIENT positional, stored under the id target, of kind Choice with both client
// names unless a narrower list is passed; hook-authorize passes just codex. uninstall spells out
// its own target by hand, because there the target is required only unless --all is given.
Arg client_positional(std::string_view help, std::vector<std::string_view> choices = client_names()) {
  return {.id = "target",
          .value_name = "CLIENT",
          .kind = Kind::Choice,
          .choices = std::move(choices),
          .required = true,
          .help = help};
}
// A command with no arguments of its own whose subcommand is marked required; workspace, channel,
// session and mirror are built with it.
Command group(std::string_view name, std::string_view about, std::vector<Command> subs) {
  return {.name = name, .about = about, .subcommands = std::move(subs), .subcommand_required = true};
}

// The workspace group's subcommands. Those that act on an existing workspace and take no other
// input come from ws_only, while create, list, use, delete and join build their arguments by hand.
std::vector<Command> workspace_subcommands() {
  // Gives a subcommand only --workspace, with the name-or-id help, and --json; members, storage,
  // freeze, unfreeze, export and leave are built with it.
  auto ws_only = [](std::string_view name, std::string_view about) {
    return Command{.name = name, .about = about, .args = {workspace_opt(kWorkspaceGroupHelp), json_flag()}};
  };
  // use takes NAME unless --none is given, and marks --none as conflicting with NAME, so the two
  // are not meant to be given together. delete requires --confirm with the workspace id, and
  // offers --export and --dry-run beside --workspace and --json. join sets allow_hyphen on TOKEN,
  // as accept does for its token, whose help says tokens are base64url and may begin with '-'.
  return {
      {.name = "create",
       .about = "Create a workspace; a #general channel comes with it",
       .args = {positional("name", "NAME"), json_flag()}},
      {.name = "list",
       .about = "List your workspaces; `(current)` marks the one commands act on",
       .args = {json_flag()}},
      {.name = "use",
       .about = "Set the default workspace for commands that need one (`--none` forgets it)",
       .args = {{.id = "name", .value_name = "NAME", .required = true, .required_unless = "none"},
                {.id = "none",
                 .long_name = "none",
                 .kind = Kind::Flag,
                 .conflicts_with = "name",
                 .help = "Forget the default workspace instead of setting one"},
                json_flag()}},
      ws_only("members", "List the members of a workspace; the owner is marked"),
      ws_only(
          "storage",
          "What the workspace store holds — every linked session's revision and each channel's view of it, the sessions still to be published, and the objects an older release left behind"),
      ws_only("freeze", "Freeze a workspace: read-only for everyone until unfrozen (owner only)"),
      ws_only("unfreeze", "Unfreeze a workspace (owner only; refused once a delete has started)"),
      ws_only(
          "export",
          "Export every channel of a workspace to ~/.korvel/export/<id>/ with a manifest of sizes and checksums (owner only; resumable)"),
      ws_only(
          "leave",
          "Leave a workspace (members only; the owner deletes instead). What you shared stays, attributed; copies on this machine stay"),
      {.name = "delete",
       .about =
           "Delete a workspace and everything in it, for every member (owner only). Irreversible: type the workspace id again with --confirm. Nothing is exported unless --export is given",
       .args = {{.id = "confirm",
                 .long_name = "confirm",
                 .value_name = "ID",
                 .required = true,
                 .help = "The workspace id again, exactly, to confirm the deletion"},
                flag("export", "export",
                     "Freeze and export the workspace first (into ~/.korvel/export/<id>/)"),
                flag("dry_run", "dry-run",
                     "Show what would be deleted (channels, objects, bytes) and change nothing"),
                workspace_opt(kWorkspaceGroupHelp),
                json_flag()}},
      {.name = "join",
       .about = "Accept a workspace invitation: redeem the token you were sent",
       .args = {{.id = "token", .value_name = "TOKEN", .required = true, .allow_hyphen = true}, json_flag()}},
  };
}

// The channel group's subcommands, each of which takes --workspace with the plain help and --json.
// name_ws covers archive and unarchive, the two that need nothing else besides the channel name.
std::vector<Command> channel_subcommands() {
  auto name_ws = [](std::string_view name, std::string_view about) {
    return Command{
        .name = name, .about = about, .args = {positional("name", "NAME"), workspace_opt(), json_flag()}};
  };
  // create requires both NAME and --intent TEXT, while intent takes the replacement text as a
  // second positional. list adds --archived to include archived channels. delete requires
  // --confirm with the channel name repeated exactly, and offers --dry-run.
  return {
      {.name = "create",
       .about =
           "Create a channel (name: 1-60 lower-case letters/digits/'-'/'_') with its human-written intent — what the channel is for",
       .args =
           {positional("name", "NAME"),
            {.id = "intent",
             .long_name = "intent",
             .value_name = "TEXT",
             .required = true,
             .help =
                 "One or two sentences, in your words, on what this channel is for. Korvel shows it to LLMs as navigation context and never generates it"},
            workspace_opt(),
            json_flag()}},
      {.name = "intent",
       .about =
           "Set or replace a channel's human-written intent (e.g. for channels created before intents existed)",
       .args = {positional("name", "NAME"), positional("text", "TEXT", "The intent text, in your words"),
                workspace_opt(), json_flag()}},
      {.name = "list",
       .about =
           "List channels in a workspace; `(joined)` marks ones the invoking session is in (markers appear only with hook-injected identity)",
       .args = {workspace_opt(),
                flag("archived", "archived",
                     "Include archived channels (listed with an `(archived)` marker)"),
                json_flag()}},
      name_ws(
          "archive",
          "Archive a channel: read-only for everyone until unarchived (the channel's creator or the workspace owner; #general cannot be archived)"),
      name_ws(
          "unarchive",
          "Restore an archived channel (the channel's creator or the workspace owner); every link is as it was"),
      {.name = "delete",
       .about =
           "Delete a channel and everything shared to it, for every member (the channel's creator or the workspace owner). Irreversible: type the name again with --confirm. Other members' machines clear their local copy at their next sync",
       .args = {positional("name", "NAME"),
                {.id = "confirm",
                 .long_name = "confirm",
                 .value_name = "NAME",
                 .required = true,
                 .help = "The channel name again, exactly, to confirm the deletion"},
                flag("dry_run", "dry-run",
                     "Show what would be deleted (objects, bytes, sessions) and change nothing"),
                workspace_opt(),
                json_flag()}},
  };
}

// Builds the top-level commands. Four of them are groups made by group(): workspace, channel,
// session and mirror. Four are hidden: the three hook commands and install-managed-codex-hook.
// Only the three hook commands set quiet_refusal.
std::vector<Command> top_level_subcommands() {
  // A required option whose value is of kind Path and has no help text; reset-local uses it for
  // --user-home, --state-home and --journal.
  auto reset_path = [](std::string_view id, std::string_view long_name, std::string_view value_name) {
    return Arg{
        .id = id, .long_name = long_name, .value_name = value_name, .kind = Kind::Path, .required = true};
  };
  // reset-local requires a MODE positional of kind Mode and five options, none with help. login's
  // --email is value_optional, so it may stand alone. invite's EMAIL is not required, leaving room
  // for --link, --list or --revoke. sync's hidden --delay, --claim-due, --claimed-at and
  // --lifecycle carry the claim a background child was spawned with. uninstall's --user, --dry-run
  // and --as-target-user each name all in requires_id, and its target is required unless --all is
  // given, which it conflicts with.
  return {
      {.name = "reset-local",
       .about = "Operator-only local reset: inventory, apply/resume, verify, or reopen",
       .args = {{.id = "mode", .value_name = "MODE", .kind = Kind::Mode, .required = true},
                {.id = "user", .long_name = "user", .value_name = "USER", .required = true},
                reset_path("user_home", "user-home", "USER_HOME"),
                reset_path("state_home", "state-home", "STATE_HOME"),
                reset_path("journal", "journal", "JOURNAL"),
                {.id = "reset_id", .long_name = "reset-id", .value_name = "RESET_ID", .required = true}}},
      {.name = "login",
       .about = "Sign in (opens the browser for Google; --email for password login)",
       .args =
           {{.id = "email",
             .long_name = "email",
             .value_name = "EMAIL",
             .value_optional = true,
             .help =
                 "Use password login for this email instead of the browser flow. `--email` alone prompts for the address"}}},
      {.name = "logout", .about = "Delete the stored credentials"},
      {.name = "whoami", .about = "Show the signed-in identity", .args = {json_flag()}},
      group("workspace", "Manage workspaces (create, list, set the default)", workspace_subcommands()),
      group("channel", "Manage channels (create, list, archive, unarchive, delete)", channel_subcommands()),
      {.name = "invite",
       .about =
           "Invite a teammate to your workspace by email (emails them an accept link). Use --link, in a plain terminal only, to print a shareable accept URL to send yourself",
       .args =
           {{.id = "email",
             .value_name = "EMAIL",
             .help = "Email to send the invitation to (omit when using --link)"},
            flag(
                "link", "link",
                "Print a single-use accept URL to deliver manually instead of emailing it. Plain-interactive-terminal only: the URL is a credential, so it is refused inside an LLM session or when stdout is captured (piped/redirected/non-TTY). Use `korvel invite <email>` from a session"),
            flag("list", "list",
                 "List the workspace's invitations and their state (pending, redeemed, revoked, expired)"),
            option("revoke", "revoke", "ID",
                   "Revoke a pending invitation by id (the inviter or the workspace owner)"),
            workspace_opt(),
            json_flag()}},
      {.name = "accept",
       .about =
           "Accept a workspace invitation from its URL: sign in with Google in the browser and redeem the invitation together (the device handoff the accept page's \"Open Korvel\" button drives). No second login step",
       .args =
           {{.id = "url_or_token",
             .value_name = "URL_OR_TOKEN",
             .required = true,
             .allow_hyphen = true,
             .help =
                 "The invitation accept URL (…?t=…) — or, as a low-level fallback, a bare token. Tokens are base64url and may begin with '-', so hyphen values are allowed."},
            json_flag()}},
      {.name = "join",
       .about =
           "Link the invoking LLM session to a channel (identity comes from the selected client integration; see `korvel install`)",
       .args = {positional("channel", "CHANNEL", kChannelNameHelp), workspace_opt(), json_flag()}},
      {.name = "leave",
       .about =
           "Leave a channel: the invoking session stops sharing to it from now on. What was already shared stays in the channel, attributed to you; `korvel join` resumes sharing. Identity comes from the Korvel hook",
       .args = {positional("channel", "CHANNEL", kChannelNameHelp), workspace_opt(), json_flag()}},
      group(
          "session",
          "Your sessions and their channel links, from any terminal (list, unlink a session you can no longer open)",
          {{.name = "list",
            .about =
                "List every session of yours that Korvel knows, with each channel link (active, or left with its time)",
            .args = {json_flag()}},
           {.name = "unlink",
            .about =
                "Stop a session you own from sharing to a channel: the command-line form of `korvel leave` for a session that is no longer running",
            .args =
                {positional(
                     "session", "SESSION",
                     "The session: its Korvel id (from `session list`) or the client's own session id"),
                 {.id = "source",
                  .long_name = "source",
                  .value_name = "CLIENT",
                  .kind = Kind::Choice,
                  .choices = client_names(),
                  .help =
                      "The client that owns that session id, when the same id exists for more than one client."},
                 {.id = "channel",
                  .long_name = "channel",
                  .value_name = "NAME",
                  .required = true,
                  .help = kChannelNameHelp},
                 workspace_opt(),
                 json_flag()}}}),
      {.name = "sync",
       .about =
           "Sync joined channels: your sessions up, each channel's contents down into the local mirror (~/.korvel/mirror/<channel-id>/). Also runs automatically in the background at turn boundaries once a client integration is installed",
       .args =
           {option("channel", "channel", "NAME", "Only this channel (must be one the session has joined)"),
            flag("dry_run", "dry-run", "Show what would transfer without moving any bytes"),
            json_flag(),
            flag(
                "background", "background",
                "Detached background tick spawned by `korvel hook-sync`: silent, logs to ~/.korvel/log/sync.jsonl, never exits non-zero",
                true),
            {.id = "delay",
             .long_name = "delay",
             .value_name = "DELAY",
             .kind = Kind::U64,
             .default_value = kDelayDefault,
             .hidden = true,
             .help =
                 "Seconds a delayed background child waits before its tick (the floor or a retry backoff); only meaningful with --background"},
            {.id = "claim_due",
             .long_name = "claim-due",
             .value_name = "CLAIM_DUE",
             .kind = Kind::F64,
             .hidden = true,
             .help =
                 "Due time (unix seconds) of the delayed-child claim this child was spawned for; handed back to the trigger state so a late child never releases a newer claim. Only meaningful with --background"},
            flag(
                "continuation", "continuation",
                "This child continues or retries work the machinery scheduled (not a hook event): it honours per-object backoff and leaves parked objects alone. Only meaningful with --background",
                true),
            {.id = "claimed_at",
             .long_name = "claimed-at",
             .value_name = "CLAIMED_AT",
             .kind = Kind::F64,
             .hidden = true,
             .help =
                 "When this child's claim was made (unix seconds); a lifecycle or channel epoch that began later refuses it"},
            {.id = "lifecycle",
             .long_name = "lifecycle",
             .value_name = "LIFECYCLE",
             .hidden = true,
             .help =
                 "The lifecycle this child was claimed in; a home whose lifecycle differs refuses it before it creates state"}}},
      {.name = "status",
       .about =
           "Show the invoking session's channel links, mirror paths and publication health (published, pending, blocked)",
       .args = {json_flag()}},
      {.name = "open",
       .about =
           "Open the doorway from the command line: the same factual navigation map the MCP `open` tool returns — every channel this session joined, its human-written intent, what changed since the join, and each shared transcript's exact local path, newest first. Local and read-only: no login, no sync, no network. Identity comes from the Korvel hook",
       .args = {json_flag("Emit the map as JSON — identical to the MCP tool's structuredContent")}},
      {.name = "install",
       .about =
           "Install the Korvel integration and skill for a client (writes to that client's settings in your home directory; --dry-run to preview)",
       .args = {client_positional("Which client to set up"),
                flag("dry_run", "dry-run", "Print what would be written without writing it"),
                flag("managed_hook", "managed-hook",
                     "The signed package already installed Korvel's managed Codex hook", true)}},
      {.name = "uninstall",
       .about =
           "Remove Korvel's integration from a client: only Korvel-owned hooks, the skill, the MCP registration (and, for Codex, an owned rules file and, when run as an administrator, the managed hooks). Local state stays unless --purge-local is given. With --all, remove the product: `sudo korvel uninstall --all` (--dry-run shows the plan first)",
       .args =
           {{.id = "target",
             .value_name = "CLIENT",
             .kind = Kind::Choice,
             .choices = client_names(),
             .required = true,
             .required_unless = "all",
             .conflicts_with = "all",
             .help = "Which client to remove Korvel from"},
            flag(
                "all", "all",
                "Remove the product: both integrations of one user, the managed Codex hooks, the package's command-line tool and app, and the package receipts. Needs an administrator"),
            flag("purge_local", "purge-local",
                 "Also remove ~/.korvel (credentials, join records, logs, mirror)"),
            {.id = "user",
             .long_name = "user",
             .value_name = "NAME",
             .requires_id = "all",
             .help =
                 "With --all: the user whose integrations (and, with --purge-local, local state) go; the console user when not given"},
            {.id = "dry_run",
             .long_name = "dry-run",
             .kind = Kind::Flag,
             .requires_id = "all",
             .help = "With --all: print the plan; remove and record nothing"},
            {.id = "as_target_user",
             .long_name = "as-target-user",
             .kind = Kind::Flag,
             .requires_id = "all",
             .hidden = true,
             .help = "Plumbing: the target user's part of --all, run as that user"}}},
      group(
          "mirror", "Local mirror maintenance",
          {{.name = "forget",
            .about =
                "Delete this machine's copy of one channel (local bytes only); the next sync of a session that joined it downloads it again",
            .args = {positional("channel_id", "CHANNEL_ID",
                                "The channel id (as `korvel status` and `korvel open --json` show it)"),
                     json_flag()}}}),
      {.name = "audit",
       .about = "The audit rows you may read (your own actions and your workspaces'), newest first",
       .args = {workspace_opt("Limit to one workspace (name or id)"),
                {.id = "limit",
                 .long_name = "limit",
                 .value_name = "LIMIT",
                 .kind = Kind::U64,
                 .default_value = kLimitDefault,
                 .help = "How many rows at most"},
                json_flag()}},
      {.name = "hook-rewrite",
       .about =
           "Hook plumbing: rewrite one PreToolUse event from stdin, attaching the invoking session's identity to a standalone `korvel` command",
       .hidden = true,
       .quiet_refusal = true,
       .args = {client_positional("Which client's hook definition is calling")}},
      {.name = "hook-authorize",
       .about =
           "Hook plumbing: authorize only a PermissionRequest for the exact Codex command previously rewritten with this event's identity",
       .hidden = true,
       .quiet_refusal = true,
       .args = {client_positional("Which client's managed hook definition is calling", {"codex"})}},
      {.name = "hook-sync",
       .about =
           "Hook plumbing: read one lifecycle event (Stop / SessionEnd) from stdin and spawn a detached, floor-debounced background sync tick bound to that event's exact session identity",
       .hidden = true,
       .quiet_refusal = true,
       .args = {client_positional("Which client's hook definition is calling"),
                {.id = "min_interval_secs",
                 .long_name = "min-interval-secs",
                 .value_name = "SECS",
                 .kind = Kind::F64,
                 .hidden = true,
                 .help = "Override the per-event spawn floor, in seconds (test plumbing)"}}},
      {.name = "install-managed-codex-hook",
       .about = "Install the system-managed Codex hook from the signed macOS package",
       .hidden = true},
      {.name = "mcp", .about = "Serve Korvel's MCP doorway over stdio (registered for Claude Code and Codex by `korvel install`; exposes the single read-only `open` tool)", .args = {{.id = "label", .long_name = "label", .value_name = "CLIENT", .hidden = true, .help = "Which client's registration started this doorway: diagnostic only, shown by `korvel doctor`; never session identity"}, {.id = "resume_fd", .long_name = "resume-fd", .value_name = "FD", .kind = Kind::I32, .hidden = true, .help = "The handoff descriptor of the image this process ran before it replaced itself (set by that image's `exec`, never by a person)"}, flag("handoff_probe", "handoff-probe", "Answer a refresh probe (the handoff on standard input) and exit; run by the doorway that considers this build", true)}},
      {.name = "engagement",
       .about =
           "Show engagement counts: doorway opens and mirror consultations per session (counts only, never interpreted)",
       .args = {json_flag()}},
      {.name = "doctor",
       .about =
           "Read-only diagnostics for a support conversation: version and OS, login state, default workspace, each client's integration facts, mirror size, every session's publication state, log sizes, the last tick, the metrics outbox. Nothing is sent anywhere",
       .args =
           {json_flag(),
            option(
                "bundle", "bundle", "PATH",
                "Write a redacted support bundle (the report plus the tails of the local logs; no credentials, transcript bytes or mirror content) to this path")}},
  };
}

}  // namespace

// Builds a new tree on every call: a root named korvel carrying the hidden global options
// --client, --session-id and --session-file, with every top-level command beneath it. The root
// also marks a subcommand as required, takes its version from build::kVersion and uses the
// quick-start asset as its after-help text.
args::Command build_cli_command() {
  // Only --client is a choice, limited to the two client names; --session-id and --session-file
  // take any value, and neither has help text.
  Command root{
      .name = "korvel",
      .about =
          "Korvel — Your team's assistant sessions, one shared channel away. Share session context through channels without leaving Claude Code or Codex.",
      .args = {{.id = kClientId,
                .long_name = "client",
                .value_name = "CLIENT",
                .kind = Kind::Choice,
                .choices = client_names(),
                .hidden = true,
                .global = true,
                .help = "Invocation context injected by the selected client's Korvel hook"},
               {.id = kSessionIdId,
                .long_name = "session-id",
                .value_name = "ID",
                .hidden = true,
                .global = true},
               {.id = kSessionFileId,
                .long_name = "session-file",
                .value_name = "PATH",
                .hidden = true,
                .global = true}},
      .subcommands = top_level_subcommands(),
      .subcommand_required = true,
      .version = build::kVersion,
      .after_help = assets::quick_start};
  // Returned by value, so each caller gets a tree of its own.
  return root;
}

// Builds the tree on the first call and returns that same tree on every later call; the language
// guarantees that a function-local static is initialized once, even when first calls run
// concurrently. The program main returns for a hook line matched by installed_hook_command before
// it reaches this call, so such a process never builds the tree.
const args::Command& cli_command() {
  static const args::Command tree = build_cli_command();
  return tree;
}

}  // namespace korvel
