// The suite with TMPDIR as real machines have it. A link is resolved once,
// before any case, so that a link out of /tmp or into it is no reason to run
// unconfined and no reason for a confined run to fail; a directory that
// can't hold the cases' homes is named in one line before any case starts.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "child_environment.h"
#include "mount_probe.h"
#include "param_name.h"
#include "scratch_dir.h"
#include "suite_report.h"
#include "tool/confinement.h"
#include "tool/run_command.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::ScratchDir;

/// Two scratch directories: one under /tmp, which a confined run covers
/// with a fresh tmpfs, and one in the build tree, which it doesn't.
struct Scratch {
  ScratchDir in_tmp{"temp-dir-test-", "/tmp"};
  ScratchDir outside_tmp{"temp-dir-test-", SCRATCH_PARENT};
};

/// Where a row points TMPDIR, and where the Sandboxes must go.
struct Layout {
  std::string tmpdir;
  fs::path sandboxes;
};

enum class Mode { automatic, on, off };

struct Row {
  const char* name;
  std::function<Layout(const Scratch&)> lay_out;
  /// The OS error that the one line names; none when every case passes.
  std::optional<std::string> error = std::nullopt;
  /// What starts the suite, before its path.
  std::vector<std::string> launcher = {};
};

struct RowInMode {
  const Row* row;
  Mode mode;
};

void PrintTo(const RowInMode& param, std::ostream* out) { *out << param.row->name; }

const char* mode_word(Mode mode) {
  switch (mode) {
    case Mode::automatic: return "auto";
    case Mode::on: return "on";
    case Mode::off: return "off";
  }
  return "";
}

Layout link_to(const fs::path& link, const fs::path& target) {
  fs::create_directories(target);
  fs::create_symlink(target, link);
  return {link.native(), target};
}

// A bind mount of TMPDIR onto itself, made read-only, in a mount namespace
// of the suite's own.
const std::vector<std::string> kReadOnlyTmpdir = {
    "/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
    "mount --bind \"$TMPDIR\" \"$TMPDIR\" && mount -o remount,bind,ro \"$TMPDIR\" && exec \"$0\" \"$@\""};

const Row kRows[] = {
    {"a link outside /tmp to a directory outside it",
     [](const Scratch& s) { return link_to(s.outside_tmp.path() / "link", s.outside_tmp.path() / "real"); }},
    {"a link outside /tmp into /tmp",
     [](const Scratch& s) { return link_to(s.outside_tmp.path() / "link", s.in_tmp.path() / "real"); }},
    {"a link in /tmp to a directory outside it",
     [](const Scratch& s) { return link_to(s.in_tmp.path() / "link", s.outside_tmp.path() / "real"); }},
    {"a missing directory",
     [](const Scratch& s) { return Layout{(s.in_tmp.path() / "missing").native(), {}}; },
     "No such file or directory (errno 2)"},
    {"a missing directory with a line feed in its name",
     [](const Scratch& s) { return Layout{(s.in_tmp.path() / "miss\ning").native(), {}}; },
     "No such file or directory (errno 2)"},
    {"a file",
     [](const Scratch& s) {
       std::ofstream(s.in_tmp.path() / "file") << "x";
       return Layout{(s.in_tmp.path() / "file").native(), {}};
     },
     "Not a directory (errno 20)"},
    {"a read-only directory",
     [](const Scratch& s) {
       fs::create_directories(s.in_tmp.path() / "read-only");
       return Layout{(s.in_tmp.path() / "read-only").native(), {}};
     },
     "Read-only file system (errno 30)", kReadOnlyTmpdir},
};

bool can_confine() { return !tool::confinement_refusal(tool::Confinement{{"/tmp"}}).has_value(); }

class TempDirs : public ::testing::TestWithParam<RowInMode> {};

TEST_P(TempDirs, ALinkIsFollowedAndAnUnusableDirectoryIsNamedBeforeAnyCase) {
  const Row& row = *GetParam().row;
  const Mode mode = GetParam().mode;
  const bool confinable = can_confine();
  if (mode == Mode::on && !confinable) GTEST_SKIP() << "this machine refuses namespaces";
  if (!row.launcher.empty() && !test_support::can_unshare_mounts()) {
    GTEST_SKIP() << "needs root and `unshare --mount` to make a read-only mount";
  }
  const Scratch scratch;
  ASSERT_FALSE(scratch.in_tmp.path().empty() || scratch.outside_tmp.path().empty());
  const Layout layout = row.lay_out(scratch);

  tool::ToolCommand command;
  std::vector<std::string> argv = row.launcher;
  argv.push_back(FAKE_SUITE_EXE);
  command.program = argv.front();
  command.args.assign(argv.begin() + 1, argv.end());
  command.environment =
      test_support::environment_with({{"TMPDIR", layout.tmpdir}, {"KIV_SUITE_CONFINE", mode_word(mode)}});
  command.limit = 120s;
  const tool::RunResult result = tool::run_command(command);
  ASSERT_TRUE(result.output.has_value()) << result.error->text;
  const std::string& report = result.output->stdout_bytes;
  const std::string& errors = result.output->stderr_bytes;

  if (row.error) {
    EXPECT_EQ(result.output->exit_code, 101);
    EXPECT_EQ(report, "");
    // Escaped, as every path in a message: a line feed stays in the line.
    std::string shown = layout.tmpdir;
    if (const std::size_t at = shown.find('\n'); at != std::string::npos) shown.replace(at, 1, "\\n");
    EXPECT_EQ(errors, "error: TMPDIR is \"" + shown + "\", which can't hold the cases' homes: " + *row.error + "\n");
    return;
  }
  EXPECT_EQ(result.output->exit_code, 0) << report << errors;
  EXPECT_NE(report.find("test result: ok. 5 passed; 0 failed; 4 ignored;"), std::string::npos)
      << report << errors;
  if (mode == Mode::automatic && confinable) {
    EXPECT_EQ(errors.find("kiv runs unconfined"), std::string::npos) << errors;
  }
  EXPECT_TRUE(fs::is_symlink(layout.tmpdir));
  EXPECT_TRUE(fs::is_empty(layout.sandboxes)) << "the suite left entries in its TMPDIR";
}

std::vector<RowInMode> rows_in_their_modes() {
  std::vector<RowInMode> params;
  for (const Row& row : kRows) {
    // An unusable directory is refused before confinement is looked at.
    if (row.error) {
      params.push_back({&row, Mode::automatic});
      continue;
    }
    for (Mode mode : {Mode::automatic, Mode::on, Mode::off}) params.push_back({&row, mode});
  }
  return params;
}

INSTANTIATE_TEST_SUITE_P(Rows, TempDirs, ::testing::ValuesIn(rows_in_their_modes()),
                         [](const ::testing::TestParamInfo<RowInMode>& info) {
                           const std::string name =
                               std::string(info.param.row->name) + " " + mode_word(info.param.mode);
                           return test_support::param_name(name.c_str());
                         });

}  // namespace
