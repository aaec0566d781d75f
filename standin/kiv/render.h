#pragma once

#include <string>
#include <string_view>

#include "drop_box.h"

/// `text` with &, <, > and " written as entities, so that a drop's body can
/// neither close the element that carries it nor forge the element's
/// attributes (type="file_drop", kind="...") for a reader that searches for them.
std::string escape_markup(std::string_view text);

/// The spool message for a drop: a kiv_event element with type="file_drop",
/// the kind, the agent and the time written, the escaped body as its text.
std::string file_drop_event(std::string_view agent, const Drop& drop);

/// The start-up notice of a stale signoff:
/// <kiv_pending_signoff id="<agent>" written="<time>">, a line end, the
/// escaped body, a line end and </kiv_pending_signoff>, then a line end.
std::string pending_signoff_element(std::string_view agent, const Drop& drop);

/// A live-context section: "## Pending <Kind> (written <time>)", an empty
/// line, the body as Markdown, and an empty line that separates it from the next.
std::string context_section(const Drop& drop);
