#pragma once
// The local HTTP API.
namespace agent::http {

// Task body: runs the API listeners until one fails. The API is not part of
// this build yet: logs that once and returns; nothing listens.
void StartHttp();

}  // namespace agent::http
