#pragma once

#include "arguments.h"
#include "exit_status.h"
#include "note.h"

/// Each command throws KivError for a failure it reports with status 1.

/// Scans for `agent`'s drops at start and at every pulse until one is queued
/// or the timeout passes.
ExitStatus poll_listen(const PollListen& command);

/// Prints each pending drop as a context section and appends it to the
/// agent's live context, deleting the drop once the context is flushed.
ExitStatus psyche_download(const PsycheDownload& command);

/// Surfaces and removes a stale signoff drop, then listens every period.
ExitStatus live_start(const LiveStart& command);
