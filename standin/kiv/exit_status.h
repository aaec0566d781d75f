#pragma once

/// kiv's exit statuses, as documented in README.md and the usage text.
enum class ExitStatus : int {
  ok = 0,         // the command did its work (or had nothing to do)
  failure = 1,    // something could not be read, stored or deleted; reported on stderr
  usage = 2,      // the command line was refused; nothing was touched
  timed_out = 3,  // the listener's timeout passed without a drop
};
