#pragma once

#include <string_view>

namespace spool {

/// True when `body` holds both type="file_drop" and kind="<kind>" (`kind`
/// being a drop kind's word, "commune" or "signoff"), anywhere and in
/// either order (a plain, case-sensitive byte search).
bool is_file_drop_event(std::string_view body, std::string_view kind);

}  // namespace spool
