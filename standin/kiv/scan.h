#pragma once

#include <filesystem>
#include <string_view>

/// What one scan queued.
struct ScanResult {
  int communes = 0;
  int signoffs = 0;
  bool found_any() const { return communes + signoffs > 0; }
};

/// One listener scan: for each of `agent`'s drops in `drop_dir`, communes
/// before signoffs, queues a file-drop event in the spool at `spool` and
/// deletes the drop once the insert has committed. Throws KivError on the
/// first drop it can't read or queue; that drop stays pending.
ScanResult queue_pending_drops(const std::filesystem::path& drop_dir, std::string_view agent,
                               const std::filesystem::path& spool);
