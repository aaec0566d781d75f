#pragma once

namespace harness {

/// Ends the run's reporting for good, for a process that is being stopped
/// by a signal: from here on no case starts, no outcome, summary or note is
/// written, and a running case's failure report goes nowhere, since a case
/// cut short says nothing about the code it tests. The run's thread then
/// waits for the process to end: whoever calls this must end it.
/// Thread-safe, never blocks; the first call is the one that counts.
void interrupt_run() noexcept;

/// Whether interrupt_run() has been called.
bool run_interrupted() noexcept;

}  // namespace harness
