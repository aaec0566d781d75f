/*
 * Moves an agent's pending drops into its spool as file-drop events and counts them by kind;
 * without a drop box both counts stay zero.
 */
#include "scan.h"

#include "drop_box.h"
#include "render.h"
#include "spool.h"

ScanResult queue_pending_drops(const std::filesystem::path& drop_dir, std::string_view agent,
                               const std::filesystem::path& spool) {
  ScanResult result;
  auto box = DropBox::open_locked(drop_dir);
  if (!box) return result;
  for (const DropKind kind : kDropKinds) {
    while (auto claimed = box->take(agent, kind)) {
      claimed->deliver(
          [&](const Drop& drop) { enqueue_message(spool, file_drop_event(agent, drop)); });
      // Not reached when deliver throws, so a drop that failed isn't counted.
      ++(kind == DropKind::commune ? result.communes : result.signoffs);
    }
  }
  return result;
}
