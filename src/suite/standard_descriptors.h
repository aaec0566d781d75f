#pragma once

namespace suite {

/// Opens /dev/null on any of descriptors 0, 1 and 2 that is closed, so that
/// no file the suite opens later takes its number: the report would go to
/// it. 1 and 2 are opened read-only, so a write to them still fails with
/// EBADF, exactly as if they were closed. Call first thing in main.
void open_missing_standard_descriptors() noexcept;

}  // namespace suite
