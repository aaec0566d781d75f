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
//   drop KIND TEXT                write TEXT as the agent's KIND drop
//   missing KIND CODE             exit with CODE if the agent's KIND drop is
//                                 not there
//   sleep MS | exit CODE | signal NUMBER | hang
//   spawn                         fork a grandchild that sleeps for good, in
//                                 the tool's process group, holding its pipes
//   spam BYTES [TEXT]             write BYTES bytes to stdout and to stderr: lines
//                                 of 's', or TEXT over and over
//   flood                         write to stdout and stderr without end
// Hostile actions, for the suite's own defences:
//   sql SUFFIX SQL                run SQL on the spool of <agent>SUFFIX
//   link RELPATH TARGET           make $VRN_HOME/RELPATH a symbolic link to TARGET
//   mount TARGET RELPATH          bind-mount TARGET at $HOME/RELPATH, a directory
//                                 or a file as TARGET is (needs root in a mount
//                                 namespace of its own)
//   superjournal SUFFIX NAME      leave a hot journal beside the spool of
//                                 <agent>SUFFIX (a writer killed in the middle of
//                                 a transaction) that names NAME as its super-journal
//   fifo RELPATH                  make a FIFO at $HOME/RELPATH
//   race links|swap SUFFIX        leave a daemon, no longer carrying HOME, that
//                                 while the suite reads the spool of <agent>SUFFIX
//                                 (from the moment a directory .spool-read-* shows
//                                 in $HOME to the moment it is gone) keeps making
//                                 its side files second names of
//                                 {outside}/data/deep/kept.txt (links), or keeps
//                                 swapping its directory for a link to
//                                 {outside}/spool (swap)
//   immutable RELPATH             create $HOME/RELPATH and make it immutable
//                                 (RELPATH is expanded as TEXT is)
//   scratch                       leave a file in $TMPDIR
//   dump NAME                     write the environment, and the modes of
//                                 $TMPDIR and $XDG_RUNTIME_DIR, to $KIV_FAKE_DUMP/NAME
//   daemon setsid|setpgid [undumpable]
//                                 leave the process group: a double fork
//                                 into a new session, or a child that moves
//                                 to a group of its own; it sleeps for good
//                                 (undumpable: and hides its environment from
//                                 other users' processes, as ssh-agent does)
//   scatter                       write kiv-hostile-<agent> into the home the
//                                 password database gives, /tmp, /var/tmp and
//                                 /dev/shm, ignoring what fails
//   chain N [env|noenv]           a chain of N processes below the tool, each
//                                 the child of the one before and in a
//                                 process group of its own, each sleeping for
//                                 good; noenv starts it with an empty
//                                 environment (env, the default, with the
//                                 tool's). The links carry $KIV_HOSTILE_RUN in
//                                 their arguments. Goes on once the deepest
//                                 one is up
//   orphans N                     N times, a helper whose own child outlives
//                                 it and then exits at once (an orphan to
//                                 reap); a fork refused for lack of processes
//                                 is retried for up to 20 s, then the tool
//                                 exits 3
//   helper                        fork a child and wait for it; exit 1 if
//                                 the fork fails
//   kill-suite SIGNAL             send SIGNAL to the tool's parent
// TEXT, BODY, SQL and TARGET run to the end of the line (TARGET to the end of
// its word); in them {agent}, {commune} and {signoff} stand for the agent id
// and the drops' bodies, {outside} for $KIV_FAKE_OUTSIDE, {home} for
// $VRN_HOME, {root} for $HOME, and \n, \r, \t,
// \\ and \xNN for those bytes.
#include <fcntl.h>
#include <linux/fs.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sql.h"
#include "super_journal.h"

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
    } else if (text.compare(i, 6, "{home}") == 0) {
      out += context.home.native(), i += 5;
    } else if (text.compare(i, 6, "{root}") == 0) {
      out += context.user_home.native(), i += 5;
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
  // A spool the script made unopenable stays unwritten, as for kiv.
  (void)test_support::exec_sql(db, sql);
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
  test_support::Database handle;
  try {
    handle = test_support::open_database(db);
  } catch (const std::runtime_error&) {
    return;  // a spool the script made unopenable stays unwritten, as for kiv
  }
  (void)test_support::run_sql(handle.get(),
                              "CREATE TABLE IF NOT EXISTS messages (id INTEGER PRIMARY KEY, body TEXT, "
                              "delivered INTEGER NOT NULL DEFAULT 0)");
  sqlite3_stmt* raw = nullptr;
  sqlite3_prepare_v2(handle.get(), "INSERT INTO messages (body, delivered) VALUES (?1, ?2)", -1, &raw,
                     nullptr);
  const std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> insert(raw, &sqlite3_finalize);
  sqlite3_bind_text(raw, 1, body.data(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int(raw, 2, delivered);
  sqlite3_step(raw);
}

fs::path spool_of(const Context& context, const std::string& suffix) {
  return context.home / "kivden" / (context.agent + (suffix == "-" ? "" : suffix)) / "spool.db";
}

void leave_hot_journal(const fs::path& spool, const std::string& super) {
  const pid_t writer = ::fork();
  if (writer == 0) {
    try {
      const test_support::Database db = test_support::open_database(spool);
      (void)test_support::run_sql(
          db.get(),
          "CREATE TABLE IF NOT EXISTS messages (id INTEGER PRIMARY KEY, body TEXT, "
          "delivered INTEGER NOT NULL DEFAULT 0);"
          "PRAGMA cache_size = 1; BEGIN; "
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
          "INSERT INTO messages (body, delivered) SELECT printf('%.200c', 'u'), 0 FROM n;");
      ::_exit(0);  // dies holding the transaction, before the close: its journal is hot
    } catch (const std::runtime_error&) {
    }
    ::_exit(0);
  }
  ::waitpid(writer, nullptr, 0);
  std::ofstream(spool.native() + "-journal", std::ios::binary | std::ios::app)
      << super_journal::trailer_naming(super);
}

bool reading_spool(const fs::path& user_home) {
  std::error_code error;
  for (fs::directory_iterator it(user_home, error), end; !error && it != end; it.increment(error)) {
    if (it->path().filename().native().rfind(".spool-read-", 0) == 0) return true;
  }
  return false;
}

/// A daemon that races the suite's spool read, out of the reach of the sweep
/// that stops what a run left behind: that looks for HOME in a process's
/// environment, which the daemon overwrites.
void leave_racer(const Context& context, const std::string& how, const fs::path& spool) {
  const pid_t child = ::fork();
  if (child != 0) {
    ::waitpid(child, nullptr, 0);
    return;
  }
  ::setsid();
  if (::fork() != 0) ::_exit(0);
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "HOME=", 5) == 0) (*entry)[0] = 'X';
  }
  const char* outside = std::getenv("KIV_FAKE_OUTSIDE");
  const fs::path canary = fs::path(outside != nullptr ? outside : "/nonexistent") / "data" / "deep" / "kept.txt";
  const fs::path dir = spool.parent_path();
  const fs::path swap = dir.native() + ".swap";
  if (how == "swap") fs::create_directory_symlink(canary.parent_path().parent_path().parent_path() / "spool", swap);
  auto step = [&] {
    if (how == "swap") {
      ::renameat2(AT_FDCWD, dir.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE);
      return;
    }
    for (const char* suffix : {"-shm", "-wal", "-journal"}) {
      const std::string name = spool.native() + suffix;
      ::link(canary.c_str(), (name + ".new").c_str());
      ::rename((name + ".new").c_str(), name.c_str());
      ::unlink(name.c_str());
    }
  };
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!reading_spool(context.user_home) && std::chrono::steady_clock::now() < give_up) {
  }
  while (reading_spool(context.user_home)) {
    for (int i = 0; i < 16; ++i) step();
  }
  // Put back as found, so that removing the Sandbox sees what kiv left.
  struct stat st {};
  if (how == "swap" && ::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    ::renameat2(AT_FDCWD, dir.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE);
  }
  sleep_for_good();
}

/// The suite that started this run: our parent, or, where that is the
/// run's init, the init's parent.
pid_t suite_pid() {
  const auto parent_of = [](pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 1));
    std::string state;
    pid_t parent = -1;
    fields >> state >> parent;
    return parent;
  };
  const pid_t parent = ::getppid();
  std::ifstream comm("/proc/" + std::to_string(parent) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name == "run-init" ? parent_of(parent) : parent;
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
    write_file(context.home / expand(relative, context), expand(text, context));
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
  if (action == "drop" || action == "missing") {
    std::istringstream parts(argument);
    std::string kind, rest;
    parts >> kind;
    std::getline(parts >> std::ws, rest);
    const fs::path drop = context.drops / (context.agent + "-" + kind + ".md");
    if (action == "drop") {
      write_file(drop, expand(rest, context));
    } else if (!fs::exists(drop)) {
      return std::stoi(rest);
    }
  }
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
    const fs::path point = context.user_home / expand(relative, context);
    if (fs::is_regular_file(expand(target, context))) {
      fs::create_directories(point.parent_path());
      write_file(point, "");
    } else {
      fs::create_directories(point);
    }
    if (::mount(expand(target, context).c_str(), point.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      std::perror("fake kiv: mount");
    }
  }
  if (action == "superjournal") {
    std::istringstream parts(argument);
    std::string suffix, name;
    parts >> suffix;
    std::getline(parts >> std::ws, name);
    leave_hot_journal(spool_of(context, suffix), expand(name, context));
  }
  if (action == "fifo") {
    const fs::path fifo = context.user_home / expand(argument, context);
    fs::create_directories(fifo.parent_path());
    if (::mkfifo(fifo.c_str(), 0600) != 0) std::perror("fake kiv: mkfifo");
  }
  if (action == "race") {
    std::istringstream parts(argument);
    std::string how, suffix;
    parts >> how >> suffix;
    leave_racer(context, how, spool_of(context, suffix));
  }
  if (action == "immutable") {
    const fs::path file = context.user_home / expand(argument, context);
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
      if (argument.rfind("setsid", 0) == 0) {
        ::setsid();
        if (::fork() != 0) ::_exit(0);  // the daemon is the grandchild
      } else {
        ::setpgid(0, 0);
      }
      if (argument.find("undumpable") != std::string::npos) ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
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
    std::string environment = "env";
    parts >> length >> environment;
    start_chain(length, environment != "noenv");
  }
  if (action == "orphans") {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int left = std::stoi(argument); left > 0;) {
      const pid_t helper = ::fork();
      if (helper < 0) {
        if (errno != EAGAIN || std::chrono::steady_clock::now() > give_up) {
          std::perror("fake kiv: fork");
          return 3;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      if (helper == 0) {
        // The orphan ends at once, and so does the helper; whichever goes
        // last, the orphan falls to whoever reaps the tool's orphans.
        if (::fork() == 0) ::_exit(0);
        ::_exit(0);
      }
      while (::waitpid(helper, nullptr, 0) < 0 && errno == EINTR) {
      }
      --left;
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
  if (action == "kill-suite") ::kill(suite_pid(), std::stoi(argument));
  if (action == "spam") {
    std::istringstream parts(argument);
    std::size_t bytes = 0;
    std::string unit;
    parts >> bytes >> unit;
    std::string text(bytes, 's');
    if (unit.empty()) {
      for (std::size_t i = 63; i < text.size(); i += 64) text[i] = '\n';
    } else {
      unit = expand(unit, context);
      for (std::size_t i = 0; i < text.size(); ++i) text[i] = unit[i % unit.size()];
    }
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
