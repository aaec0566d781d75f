#pragma once

#include <string_view>

#include "fixtures/drop_file.h"

namespace spool {

/// True when `body` holds both type="file_drop" and kind="<kind word>",
/// anywhere and in either order (a plain, case-sensitive byte search).
bool is_file_drop_event(std::string_view body, fixtures::DropKind kind);

}  // namespace spool
