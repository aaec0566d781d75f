/*
 * Matches raw text without parsing it; the closing quote in the marker keeps kind "sign" from
 * matching kind="signoff".
 */
#include "spool/file_drop_event.h"

#include <string>

namespace spool {

bool is_file_drop_event(std::string_view body, std::string_view kind) {
  if (body.find(R"(type="file_drop")") == std::string_view::npos) return false;
  std::string kind_marker = "kind=\"";
  kind_marker += kind;
  kind_marker += '"';
  return body.find(kind_marker) != std::string_view::npos;
}

}  // namespace spool
