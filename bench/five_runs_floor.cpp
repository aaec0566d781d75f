// The floor for a whole run of the suite: the same five runs of the tool,
// each in a fresh temporary home seeded with the same files and drops, with
// the same arguments and environment, on the same number of worker threads,
// and nothing else: no harness, no output capture routing, no checks beyond
// the exit status, no time limit.
//
//   bench_five_runs TOOL THREADS
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// Worker threads claim jobs from a fixed table through one atomic counter. For each job, run_job
// seeds a temporary home, spawns the tool there with an edited copy of the environment, drains
// both output pipes to their end and only then reaps the child. A failure travels as an exception
// to the worker loop, which keeps the first message and goes on to the next job; main turns a kept
// message into exit status 1.
extern char** environ;

namespace {

struct Drop {
  const char* kind;
  const char* body;
};

// The failure message in run_job reads args[0] and args[1], so a job needs at least two arguments.
struct Job {
  const char* prefix;
  std::vector<const char*> args;  // "@" stands for the agent id
  std::vector<Drop> drops;
};

// The suite's five active cases, in the order it starts them.
const std::vector<Job> jobs = {
    {"psdl2", {"live", "psyche-download", "@"},
     {{"commune", "commune body one"}, {"signoff", "signoff body two"}}},
    {"psdl", {"live", "psyche-download", "@"}, {{"commune", "delta content for SC6"}}},
    {"scan1",
     {"poll", "@", "listen", "--setup", "--timeout", "800", "--pulse-interval", "3"},
     {{"commune", "phase 30 scan-emit test body"}}},
    {"sgnf", {"poll", "@", "listen", "--setup", "--timeout", "800"},
     {{"signoff", "phase 30 e2e signoff body"}}},
    {"stalesig", {"live", "start", "@", "--period", "60"},
     {{"signoff", "gen42-stale-signoff-body-marker-XYZ"}}},
};

// Takes the error number as an argument because posix_spawn returns its error instead of setting
// errno, and a cleanup call may overwrite errno before the throw.
[[noreturn]] void throw_os_error(const std::string& what, int error_number) {
  throw std::runtime_error(what + ": " + std::strerror(error_number));
}

/// Removes the temporary home however the job ends.
struct Home {
  std::string path;
  ~Home() {
    // With an error_code, remove_all does not throw on a filesystem error; an exception leaving a
    // destructor would end the process.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

void write_file(const std::string& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw_os_error("creating " + path, errno);
  const bool whole = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // Saved before close, which may change errno.
  const int error_number = errno;
  ::close(fd);
  if (!whole) throw_os_error("writing " + path, error_number);
}

void make_dir(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) != 0) throw_os_error("creating " + path, errno);
}

// Joins prefix, process id and nanoseconds since the epoch, as in
// "scan1-4242-1700000000000000005". Workers share the process id, so the prefix and the time keep
// their ids apart.
std::string agent_id(const char* prefix) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return std::string(prefix) + "-" + std::to_string(::getpid()) + "-" +
         std::to_string(static_cast<unsigned long long>(now.tv_sec) * 1000000000ULL +
                        static_cast<unsigned long long>(now.tv_nsec));
}

void run_job(const Job& job, const std::string& tool) {
  const char* tmpdir = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp replaces the X's in place, so this string must be
  // writable and afterwards holds the real path.
  std::string made = std::string(tmpdir != nullptr && *tmpdir ? tmpdir : "/tmp") + "/.tmpXXXXXX";
  if (::mkdtemp(made.data()) == nullptr) throw_os_error("mkdtemp", errno);
  // Takes ownership before anything is seeded, so a throw from any later step still removes the
  // directory.
  const Home owner{made};
  const std::string& home = owner.path;
  make_dir(home + "/.claude");
  make_dir(home + "/.claude/plugins");
  write_file(home + "/.claude/settings.json",
             R"({"env":{"KIV":")" + tool + R"(","LIVE":")" + tool + R"( live"},"hooks":{}})");
  write_file(home + "/.claude/LIVE_AGENT_IDS.json", R"({"ids":[],"last_used":""})");
  const std::string agent = agent_id(job.prefix);
  const std::string work = home + "/work";
  make_dir(work);
  make_dir(work + "/.claude");
  for (const Drop& drop : job.drops) {
    write_file(work + "/.claude/" + agent + "-" + drop.kind + ".md", drop.body);
  }

  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view e(*entry);
    // Without a '=' find gives npos, and the whole entry becomes the name.
    const std::string_view name = e.substr(0, e.find('='));
    if (name != "HOME" && name != "USERPROFILE" && name != "VRN_HOME" &&
        name != "VRN_TRAMPOLINE_GUARD") {
      env.emplace_back(e);
    }
  }
  env.push_back("HOME=" + home);
  env.push_back("USERPROFILE=" + home);
  env.push_back("VRN_HOME=" + home + "/.vrn");
  env.push_back("VRN_TRAMPOLINE_GUARD=1");
  // These pointers refer into the strings of env, which must not grow or change until the spawn is
  // done; argv depends on args in the same way.
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args{tool};
  for (const char* arg : job.args) args.emplace_back(std::strcmp(arg, "@") == 0 ? agent : arg);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int in[2], out[2], err[2];
  // Close-on-exec keeps these ends out of children that other workers spawn meanwhile; a write end
  // inherited there would delay end of file here. The dup2 copies on 0, 1 and 2 lack the flag, so
  // the child keeps them.
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) {
    throw_os_error("pipe2", errno);
  }
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  ::posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  ::posix_spawn_file_actions_addchdir_np(&actions, work.c_str());
  posix_spawnattr_t attributes;
  ::posix_spawnattr_init(&attributes);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  ::posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, tool.c_str(), &actions, &attributes, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  if (rc != 0) throw_os_error("starting " + tool, rc);
  ::close(in[0]);
  ::close(in[1]);
  ::close(out[1]);
  ::close(err[1]);

  // One poll loop drains both streams: the least a runner can do.
  std::string captured[2];
  // End of file comes only when every write end is closed, hence the parent's copies are closed
  // first.
  pollfd watch[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_streams = 2;
  char buffer[65536];
  while (open_streams > 0) {
    if (::poll(watch, 2, -1) < 0) {
      if (errno == EINTR) continue;
      throw_os_error("poll", errno);
    }
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, since a hangup can arrive without POLLIN and the read then
      // returns 0.
      if (watch[i].fd < 0 || watch[i].revents == 0) continue;
      const ssize_t n = ::read(watch[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        captured[i].append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(watch[i].fd);
        // poll skips negative descriptors, so the other stream keeps its index.
        watch[i].fd = -1;
        --open_streams;
      }
    }
  }
  int status = 0;
  // Waiting before the drain could hang: a child blocked on a full pipe never exits.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw_os_error("waitpid", errno);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(std::string(job.args[0]) + " " + job.args[1] +
                             " did not exit with 0; its stderr: " + captured[1]);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_five_runs TOOL THREADS\n");
    return 2;
  }
  const std::string tool = argv[1];
  // atoi gives 0 for text that is no number, which becomes one worker.
  const int threads = std::max(1, std::atoi(argv[2]));
  std::atomic<std::size_t> next{0};
  std::mutex error_mutex;
  std::string first_error;
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i) {
    workers.emplace_back([&] {
      // fetch_add returns the old value, so each index goes to one worker. With five jobs and
      // eight threads, at least three threads draw 5 or more at once and leave.
      for (std::size_t at; (at = next.fetch_add(1)) < jobs.size();) {
        try {
          run_job(jobs[at], tool);
        } catch (const std::exception& error) {
          std::lock_guard lock(error_mutex);
          if (first_error.empty()) first_error = error.what();
        }
      }
    });
  }
  // After the joins no worker is left, so first_error is read without the lock.
  for (std::thread& worker : workers) worker.join();
  if (!first_error.empty()) {
    std::fprintf(stderr, "bench_five_runs: %s\n", first_error.c_str());
    return 1;
  }
  return 0;
}
