#pragma once

#include <filesystem>
#include <string_view>

/// Creates the spool at `db` if it is missing: its directories, the database
/// in WAL mode and the table messages(id, body, delivered). Throws KivError
/// naming `db` on failure.
void prepare_spool(const std::filesystem::path& db);

/// Queues `body` as an undelivered message in the spool at `db`, preparing
/// the spool first. Returns once the insert is committed to disk. Waits up to
/// 5 s for another process holding the spool; throws KivError naming `db` on
/// failure.
void enqueue_message(const std::filesystem::path& db, std::string_view body);
