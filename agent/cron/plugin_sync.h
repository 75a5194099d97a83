#pragma once
// The plugin-list sync and the plugin statistics export.
namespace agent::cron {

// Starts both tasks and returns. Not part of this build yet: logs that once
// and starts nothing.
void SyncMinePlugins();

}  // namespace agent::cron
