/*
 * Takes the agent's pending drops, kind by kind in kDropKinds order, and puts each one as the same
 * Markdown section on stdout and at the end of the live context file.
 */
#include <unistd.h>

#include "commands.h"
#include "drop_box.h"
#include "durable_append.h"
#include "render.h"
#include "tool_home.h"
#include "write_all.h"

ExitStatus psyche_download(const PsycheDownload& command) {
  const auto context = live_context_path(tool_home(), command.agent);
  const auto drops = drop_dir();
  int downloaded = 0;
  if (auto box = DropBox::open_locked(drops)) {
    for (const DropKind kind : kDropKinds) {
      while (auto claimed = box->take(command.agent, kind)) {
        claimed->deliver([&](const Drop& drop) {
          const std::string section = context_section(drop);
          // Stdout goes first: if it fails, the exception skips the append, so a later run that
          // takes the drop again doesn't add its section twice.
          write_all(STDOUT_FILENO, section, "stdout");
          append_durably(context, section);
        });
        ++downloaded;
      }
    }
  }
  // Nothing pending is not an error: the context is already up to date.
  if (downloaded == 0) note("no pending drops for " + command.agent + " in " + drops.string());
  return ExitStatus::ok;
}
