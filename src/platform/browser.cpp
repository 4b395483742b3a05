/*
 * Opens a URL in a browser without waiting for it. On macOS it sends Objective-C messages straight
 * to NSWorkspace: it looks up the application that opens an https URL, falls back to the one with
 * the Safari bundle identifier, and opens the URL asynchronously inside an autorelease pool.
 * Elsewhere it spawns $BROWSER or xdg-open with the URL as its one argument. The child runs in its
 * own process group with its standard streams on /dev/null, and a detached thread reaps it.
 */
#include "platform/browser.hpp"

#ifdef __APPLE__
#include <objc/message.h>
#include <objc/runtime.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

extern char** environ;  // NOLINT(readability-redundant-declaration): in no macOS header
#endif

namespace korvel {

#ifdef __APPLE__

// Bracket the work in open_in_browser, so autoreleased objects such as the NSURLs are freed before
// it returns.
extern "C" void* objc_autoreleasePoolPush(void);
extern "C" void objc_autoreleasePoolPop(void*);

namespace {

// One Objective-C message send with a fixed signature.
template <typename R, typename... Args>
R msg(id receiver, const char* selector, Args... args) {
  using Fn = R (*)(id, SEL, Args...);
  // objc_msgSend is called through a cast to the method's exact signature, so R and Args must
  // match the selector's real types.
  return reinterpret_cast<Fn>(objc_msgSend)(receiver, sel_registerName(selector), args...);
}

id cls(const char* name) { return reinterpret_cast<id>(objc_getClass(name)); }

// An owned NSString, released by the caller.
id new_string(const char* text) {
  return msg<id>(msg<id>(cls("NSString"), "alloc"), "initWithUTF8String:", text);
}

// An autoreleased NSURL, or nil.
id url_from(const char* text) {
  id s = new_string(text);
  if (!s) return nil;
  // URLWithString: gives an autoreleased URL, so only the string made above is released here.
  id url = msg<id>(cls("NSURL"), "URLWithString:", s);
  msg<void>(s, "release");
  return url;
}

}  // namespace

void open_in_browser(const std::string& url) {
  void* pool = objc_autoreleasePoolPush();
  // cls yields nil when the class is absent; a nil workspace opens nothing.
  id workspace = cls("NSWorkspace") ? msg<id>(cls("NSWorkspace"), "sharedWorkspace") : nil;
  id app = nil;
  if (workspace) {
    if (id probe = url_from("https://")) app = msg<id>(workspace, "URLForApplicationToOpenURL:", probe);
    if (!app) {
      id safari = new_string("com.apple.Safari");
      app = msg<id>(workspace, "URLForApplicationWithBundleIdentifier:", safari);
      msg<void>(safari, "release");
    }
  }
  // With no application, or a URL that NSURL rejects, nothing is opened.
  id target = app ? url_from(url.c_str()) : nil;
  if (target) {
    // initWithObjects:count: takes a C array, and &target is an array of one.
    id list = msg<id>(msg<id>(cls("NSArray"), "alloc"), "initWithObjects:count:", &target, 1UL);
    id configuration = msg<id>(cls("NSDictionary"), "new");
    const unsigned long kAsyncLaunch = 0x10000;
    // The BOOL result is dropped and no error object is asked for: failure goes unreported.
    msg<signed char>(workspace, "openURLs:withApplicationAtURL:options:configuration:error:", list, app,
                     kAsyncLaunch, configuration, static_cast<id*>(nullptr));
    msg<void>(configuration, "release");
    msg<void>(list, "release");
  }
  objc_autoreleasePoolPop(pool);
}

#else

void open_in_browser(const std::string& url) {
  std::string program = "xdg-open";
  // An empty $BROWSER counts as unset.
  if (const char* browser = std::getenv("BROWSER"); browser && *browser) program = browser;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Stream 0 is reopened read-only and streams 1 and 2 write-only on /dev/null in the child, so
  // the browser never touches the caller's terminal or pipes.
  for (int fd = 0; fd <= 2; ++fd)
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The program ignores SIGPIPE for itself only.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
  // Group 0 gives the child a process group of its own, so signals sent to the caller's group do
  // not reach it.
  posix_spawnattr_setpgroup(&attr, 0);

  // argv needs non-const char*, so the URL is copied into a buffer that can be passed.
  std::string arg = url;
  char* argv[] = {program.data(), arg.data(), nullptr};
  pid_t pid = -1;
  // posix_spawnp searches PATH for the program and passes the URL as a single argument, with no
  // shell involved.
  int rc = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return;
  // Reaped in the background: the sign-in does not wait for the browser.
  std::thread([pid] {
    int status = 0;
    // Retried on EINTR; the exit status is not used.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

#endif

}  // namespace korvel
