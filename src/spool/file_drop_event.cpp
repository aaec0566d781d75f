#include "spool/file_drop_event.h"

#include <string>

namespace spool {

bool is_file_drop_event(std::string_view body, fixtures::DropKind kind) {
  if (body.find(R"(type="file_drop")") == std::string_view::npos) return false;
  std::string kind_marker = "kind=\"";
  kind_marker += fixtures::drop_kind_word(kind);
  kind_marker += '"';
  return body.find(kind_marker) != std::string_view::npos;
}

}  // namespace spool
