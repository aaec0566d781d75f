// A programmable kiv for the suite's own tests. It behaves correctly unless
// the environment variable KIV_FAKE_SCRIPT says otherwise for the case that
// runs it. Cases are told apart by the prefix of the agent id (scan1, sgnf,
// psdl, psdl2, stalesig); a script line is
//
//   <prefix> <action> [<argument>...]
//
// and the lines of one prefix replace that prefix's correct behaviour.
// Actions, run in order:
//   out TEXT | err TEXT           write TEXT to stdout / stderr
//   spool SUFFIX DELIVERED BODY   queue BODY in $VRN_HOME/kivden/<agent>SUFFIX/spool.db
//                                 (SUFFIX "-psyche", or "-" for the agent's own spool)
//   context TEXT                  write the live context file
//   write RELPATH TEXT            write $VRN_HOME/RELPATH
//   delete KIND                   delete the agent's KIND drop
//   sleep MS | exit CODE | signal NUMBER | hang
//   spawn                         fork a grandchild that sleeps for good, in
//                                 the tool's process group, holding its pipes
//   spam BYTES                    write BYTES bytes to stdout and to stderr
//   flood                         write to stdout and stderr without end
// Hostile actions, for the suite's own defences:
//   sql SUFFIX SQL                run SQL on the spool of <agent>SUFFIX
//   link RELPATH TARGET           make $VRN_HOME/RELPATH a symbolic link to TARGET
//   mount TARGET RELPATH          bind-mount TARGET at $HOME/RELPATH (needs root
//                                 in a mount namespace of its own)
//   immutable RELPATH             create $HOME/RELPATH and make it immutable
//   scratch                       leave a file in $TMPDIR
//   dump NAME                     write the environment, and the modes of
//                                 $TMPDIR and $XDG_RUNTIME_DIR, to $KIV_FAKE_DUMP/NAME
//   daemon setsid|setpgid|nodump  leave the process group: a double fork
//                                 into a new session, or a child that moves
//                                 to a group of its own; it sleeps for good
//                                 (nodump: setsid, then non-dumpable, so
//                                 that its environment can't be read)
//   scatter                       write kiv-hostile-<agent> into the home the
//                                 password database gives, /tmp, /var/tmp and
//                                 /dev/shm, ignoring what fails
//   chain N env|noenv             a chain of N processes, each the child of
//                                 the one before and in a process group of
//                                 its own, each sleeping for good; noenv
//                                 starts it with an empty environment. The
//                                 links carry $KIV_HOSTILE_RUN in their
//                                 arguments. Goes on once the last exists.
//   orphans N                     N times, a grandchild that ends at once
//                                 after its parent has
//   helper                        fork a child and wait for it; exit 1 if
//                                 the fork fails
// TEXT, BODY, SQL and TARGET run to the end of the line (TARGET to the end of
// its word); in them {agent}, {commune} and {signoff} stand for the agent id
// and the drops' bodies, {outside} for $KIV_FAKE_OUTSIDE, and \n, \r, \t,
// \\ and \xNN for those bytes.
#include <fcntl.h>
#include <linux/fs.h>
#include <pwd.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr const char* kCorrect = R"(scan1 spool -psyche 0 <kiv_event type="file_drop" kind="commune" agent="{agent}">{commune}</kiv_event>
scan1 delete commune
scan1 exit 0
sgnf spool -psyche 0 <kiv_event type="file_drop" kind="signoff" agent="{agent}">{signoff}</kiv_event>
sgnf delete signoff
sgnf err kiv: signoff dropped for {agent}\n
sgnf exit 0
psdl out ## Pending Commune (written 2026-12-15T02:56:53Z)\n\n{commune}\n
psdl context ## Pending Commune (written 2026-12-15T02:56:53Z)\n\n{commune}\n
psdl delete commune
psdl exit 0
psdl2 out ## Pending Commune (written 2026-12-15T02:56:53Z)\n\n{commune}\n\n## Pending Signoff (written 2026-12-15T02:56:54Z)\n\n{signoff}\n
psdl2 context ## Pending Commune (written 2026-12-15T02:56:53Z)\n\n{commune}\n\n## Pending Signoff (written 2026-12-15T02:56:54Z)\n\n{signoff}\n
psdl2 delete commune
psdl2 delete signoff
psdl2 exit 0
stalesig out <kiv_pending_signoff id="{agent}" written="2026-12-15T02:56:53Z">\n{signoff}\n</kiv_pending_signoff>\n
stalesig delete signoff
stalesig exit 0
)";

struct Context {
  std::string agent;
  fs::path drops;
  fs::path home;       // VRN_HOME
  fs::path user_home;  // HOME
  std::map<std::string, std::string> bodies;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string expand(const std::string& text, const Context& context) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      const char next = text[++i];
      if (next == 'n') {
        out += '\n';
      } else if (next == 't') {
        out += '\t';
      } else if (next == 'r') {
        out += '\r';
      } else if (next == 'x' && i + 2 < text.size()) {
        out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        out += next;
      }
    } else if (text.compare(i, 7, "{agent}") == 0) {
      out += context.agent, i += 6;
    } else if (text.compare(i, 9, "{commune}") == 0) {
      out += context.bodies.at("commune"), i += 8;
    } else if (text.compare(i, 9, "{signoff}") == 0) {
      out += context.bodies.at("signoff"), i += 8;
    } else if (text.compare(i, 9, "{outside}") == 0) {
      const char* outside = std::getenv("KIV_FAKE_OUTSIDE");
      out += outside != nullptr ? outside : "", i += 8;
    } else {
      out += text[i];
    }
  }
  return out;
}

void write_fd(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void run_sql(const Context& context, const std::string& suffix, const std::string& sql) {
  const fs::path db = context.home / "kivden" / (context.agent + (suffix == "-" ? "" : suffix)) / "spool.db";
  fs::create_directories(db.parent_path());
  sqlite3* handle = nullptr;
  sqlite3_open(db.c_str(), &handle);
  sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, nullptr);
  sqlite3_close(handle);
}

std::string mode_of(const char* variable) {
  const char* path = std::getenv(variable);
  struct stat st {};
  if (path == nullptr || ::stat(path, &st) != 0 || !S_ISDIR(st.st_mode)) return "none";
  char mode[8];
  std::snprintf(mode, sizeof mode, "%o", st.st_mode & 07777);
  return mode;
}

[[noreturn]] void sleep_for_good() {
  for (;;) ::pause();
}

void wait_for_byte(int fd) {
  char byte = 0;
  while (::read(fd, &byte, 1) < 0 && errno == EINTR) {
  }
}

/// A link of a chain: argv is "chain-link", the links still to make, the
/// readiness descriptor and the run's marker. Forks the rest of the chain,
/// one link per process, each in a group of its own.
[[noreturn]] void chain_link(int remaining, int ready) {
  for (; remaining > 0; --remaining) {
    const pid_t child = ::fork();
    if (child < 0) break;
    if (child > 0) sleep_for_good();
    ::setpgid(0, 0);
  }
  write_fd(ready, "r");
  ::close(ready);
  sleep_for_good();
}

void start_chain(int length, bool keep_environment) {
  int ready[2];
  if (::pipe(ready) != 0) return;
  const pid_t first = ::fork();
  if (first == 0) {
    ::close(ready[0]);
    ::setpgid(0, 0);
    const char* marker = std::getenv("KIV_HOSTILE_RUN");
    const std::string remaining = std::to_string(length - 1);
    const std::string fd = std::to_string(ready[1]);
    const std::string mark = std::string("KIV_HOSTILE_RUN=") + (marker != nullptr ? marker : "");
    const char* argv[] = {"chain-link", remaining.c_str(), fd.c_str(), mark.c_str(), nullptr};
    char* no_environment[] = {nullptr};
    ::execve("/proc/self/exe", const_cast<char* const*>(argv),
             keep_environment ? environ : no_environment);
    ::_exit(127);
  }
  ::close(ready[1]);
  wait_for_byte(ready[0]);
  ::close(ready[0]);
}

void queue(const Context& context, const std::string& suffix, int delivered,
           const std::string& body) {
  const fs::path db = context.home / "kivden" / (context.agent + (suffix == "-" ? "" : suffix)) / "spool.db";
  fs::create_directories(db.parent_path());
  sqlite3* handle = nullptr;
  sqlite3_open(db.c_str(), &handle);
  sqlite3_exec(handle,
               "CREATE TABLE IF NOT EXISTS messages (id INTEGER PRIMARY KEY, body TEXT, "
               "delivered INTEGER NOT NULL DEFAULT 0)",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(handle, "INSERT INTO messages (body, delivered) VALUES (?1, ?2)", -1, &insert,
                     nullptr);
  sqlite3_bind_text(insert, 1, body.data(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int(insert, 2, delivered);
  sqlite3_step(insert);
  sqlite3_finalize(insert);
  sqlite3_close(handle);
}

int perform(const std::string& action, std::istringstream& rest, Context& context) {
  std::string argument;
  std::getline(rest >> std::ws, argument);
  if (action == "out") write_fd(1, expand(argument, context));
  if (action == "err") write_fd(2, expand(argument, context));
  if (action == "context") {
    write_file(context.home / "psyches" / "tracked" / "agents" / context.agent / "live_context.md",
               expand(argument, context));
  }
  if (action == "write") {
    std::istringstream parts(argument);
    std::string relative, text;
    parts >> relative;
    std::getline(parts >> std::ws, text);
    write_file(context.home / relative, expand(text, context));
  }
  if (action == "spool") {
    std::istringstream parts(argument);
    std::string suffix, body;
    int delivered = 0;
    parts >> suffix >> delivered;
    std::getline(parts >> std::ws, body);
    queue(context, suffix, delivered, expand(body, context));
  }
  if (action == "delete") fs::remove(context.drops / (context.agent + "-" + argument + ".md"));
  if (action == "sleep") std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(argument)));
  if (action == "exit") return std::stoi(argument);
  if (action == "signal") {
    // Its default action, even where a sanitizer handles faults.
    ::signal(std::stoi(argument), SIG_DFL);
    ::raise(std::stoi(argument));
  }
  if (action == "hang") sleep_for_good();
  if (action == "spawn" && ::fork() == 0) sleep_for_good();
  if (action == "flood") {
    const std::string block(64 * 1024, 'f');
    for (;;) {
      write_fd(1, block);
      write_fd(2, block);
    }
  }
  if (action == "sql") {
    std::istringstream parts(argument);
    std::string suffix, sql;
    parts >> suffix;
    std::getline(parts >> std::ws, sql);
    run_sql(context, suffix, expand(sql, context));
  }
  if (action == "link") {
    std::istringstream parts(argument);
    std::string relative, target;
    parts >> relative >> target;
    const fs::path link = context.home / expand(relative, context);
    fs::create_directories(link.parent_path());
    fs::create_symlink(expand(target, context), link);
  }
  if (action == "mount") {
    std::istringstream parts(argument);
    std::string target, relative;
    parts >> target >> relative;
    const fs::path point = context.user_home / relative;
    fs::create_directories(point);
    if (::mount(expand(target, context).c_str(), point.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      std::perror("fake kiv: mount");
    }
  }
  if (action == "immutable") {
    const fs::path file = context.user_home / argument;
    fs::create_directories(file.parent_path());
    write_file(file, "stuck");
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    int flags = 0;
    if (fd < 0 || ::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) std::perror("fake kiv: getflags");
    flags |= FS_IMMUTABLE_FL;
    if (fd >= 0 && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) std::perror("fake kiv: setflags");
    if (fd >= 0) ::close(fd);
  }
  if (action == "scratch") {
    const char* tmpdir = std::getenv("TMPDIR");
    write_file(fs::path(tmpdir != nullptr ? tmpdir : "/tmp") / ("kiv-scratch-" + context.agent),
               "scratch");
  }
  if (action == "dump") {
    std::string text;
    for (char** entry = environ; *entry != nullptr; ++entry) text += std::string(*entry) + "\n";
    text += "mode TMPDIR " + mode_of("TMPDIR") + "\n";
    text += "mode XDG_RUNTIME_DIR " + mode_of("XDG_RUNTIME_DIR") + "\n";
    const char* dump = std::getenv("KIV_FAKE_DUMP");
    write_file(fs::path(dump != nullptr ? dump : ".") / argument, text);
  }
  if (action == "daemon") {
    // The tool goes on only once the daemon has left its group, so the
    // suite sees a daemon that escaped, not one it killed on the way out.
    int ready[2];
    if (::pipe(ready) != 0) return 3;
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(ready[0]);
      if (argument == "setsid" || argument == "nodump") {
        ::setsid();
        if (::fork() != 0) ::_exit(0);  // the daemon is the grandchild
        if (argument == "nodump") ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
      } else {
        ::setpgid(0, 0);
      }
      write_fd(ready[1], "r");
      ::close(ready[1]);
      sleep_for_good();
    }
    ::close(ready[1]);
    char byte = 0;
    while (::read(ready[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(ready[0]);
  }
  if (action == "scatter") {
    const passwd* entry = ::getpwuid(::getuid());
    std::vector<fs::path> places = {"/tmp", "/var/tmp", "/dev/shm"};
    if (entry != nullptr && entry->pw_dir != nullptr) places.emplace_back(entry->pw_dir);
    for (const fs::path& place : places) {
      std::ofstream(place / ("kiv-hostile-" + context.agent)) << "escaped";
    }
  }
  if (action == "chain") {
    std::istringstream parts(argument);
    int length = 0;
    std::string environment;
    parts >> length >> environment;
    start_chain(length, environment != "noenv");
  }
  if (action == "orphans") {
    for (int i = std::stoi(argument); i > 0; --i) {
      const pid_t child = ::fork();
      if (child == 0) {
        if (::fork() == 0) {
          ::usleep(1000);  // ends after its parent: an orphan
          ::_exit(0);
        }
        ::_exit(0);
      }
      if (child > 0) ::waitpid(child, nullptr, 0);
    }
  }
  if (action == "helper") {
    const pid_t child = ::fork();
    if (child < 0) {
      std::perror("fake kiv: fork");
      return 1;
    }
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
  }
  if (action == "spam") {
    std::string text(std::stoul(argument), 's');
    for (std::size_t i = 63; i < text.size(); i += 64) text[i] = '\n';
    write_fd(1, text);
    write_fd(2, text);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  if (args.size() == 4 && args[0] == "chain-link") chain_link(std::stoi(args[1]), std::stoi(args[2]));
  Context context;
  if (args.size() > 2 && args[1] == "poll") context.agent = args[2];
  if (args.size() > 3 && args[1] == "live") context.agent = args[3];
  if (context.agent.empty()) {
    std::fprintf(stderr, "fake kiv: no agent in the arguments\n");
    return 2;
  }
  const char* home = std::getenv("VRN_HOME");
  context.home = home != nullptr ? home : "";
  const char* user_home = std::getenv("HOME");
  context.user_home = user_home != nullptr ? user_home : "";
  context.drops = fs::current_path() / ".claude";
  for (const char* kind : {"commune", "signoff"}) {
    context.bodies[kind] = read_file(context.drops / (context.agent + "-" + kind + ".md"));
  }
  const std::string prefix = context.agent.substr(0, context.agent.find('-'));

  const char* custom = std::getenv("KIV_FAKE_SCRIPT");
  std::string script;
  for (const std::string& source : {std::string(custom != nullptr ? custom : ""), std::string(kCorrect)}) {
    std::istringstream lines(source);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind(prefix + " ", 0) == 0) script += line + "\n";
    }
    if (!script.empty()) break;  // the custom lines replace the correct ones
  }

  std::istringstream lines(script);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string ignored_prefix, action;
    words >> ignored_prefix >> action;
    const int code = perform(action, words, context);
    if (code >= 0) return code;
  }
  return 0;
}
