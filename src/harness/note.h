#pragma once

#include <string>

namespace harness {

/// Adds the line "note: <text>" to the end of the running case's output,
/// after its failure report and after the note on its outcome, whichever way
/// the case ends. For what a reader of a failure needs last, such as where
/// the case left something to inspect.
///
/// Call it on the case's own thread while the case runs; a destructor that
/// runs while a failure unwinds the case counts. The line goes into the
/// case's captured output, or, with capture off, to stderr when the case
/// ends. On any other thread the line goes to stderr at once. Lines keep the
/// order of the calls. Never throws, so destructors may call it; a line that
/// can't be stored for lack of memory is lost.
void note_at_end(std::string text) noexcept;

/// For what a person must learn whatever the case's outcome, such as where
/// a case that passed kept its files: a case that does not pass gets the
/// line "note: <text>" at the end of its output, after those of
/// note_at_end; one that passes, whose output is shown only on request,
/// has "note: <case>: <text>" written to stderr as it ends instead. Called
/// as note_at_end is; off a case's thread the line goes to stderr at once.
void note_whatever_the_outcome(std::string text) noexcept;

}  // namespace harness
