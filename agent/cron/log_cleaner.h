#pragma once
// The log cleaner task.
namespace agent::cron {

// Task body, started on a task of its own at start-up. Not part of this
// build yet: logs that once and returns; no file is removed.
void CleanLog();

}  // namespace agent::cron
