/*
 * Builds the text forms of a drop: two elements for a host agent or the spool, and one Markdown
 * section. The elements pass the agent and the body through escape_markup, while the section keeps
 * the body as it is.
 */
#include "render.h"

#include "rfc3339.h"

std::string escape_markup(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  // Each input character is looked at once, so the & of an entity just written isn't escaped
  // again: <& becomes &lt;&amp;.
  for (const char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

std::string file_drop_event(std::string_view agent, const Drop& drop) {
  return "<kiv_event type=\"file_drop\" kind=\"" + std::string(kind_word(drop.kind)) +
         "\" agent=\"" + escape_markup(agent) + "\" written=\"" + rfc3339_utc(drop.written) +
         "\">" + escape_markup(drop.body) + "</kiv_event>";
}

std::string pending_signoff_element(std::string_view agent, const Drop& drop) {
  return "<kiv_pending_signoff id=\"" + escape_markup(agent) + "\" written=\"" +
         rfc3339_utc(drop.written) + "\">\n" + escape_markup(drop.body) +
         "\n</kiv_pending_signoff>\n";
}

std::string context_section(const Drop& drop) {
  std::string section = "## Pending " + std::string(kind_title(drop.kind)) + " (written " +
                        rfc3339_utc(drop.written) + ")\n\n" + drop.body;
  // The body gets a line end only if it lacks one, so "a" and "a\n" both end as "a\n\n".
  if (!section.ends_with('\n')) section += '\n';
  section += '\n';
  return section;
}
