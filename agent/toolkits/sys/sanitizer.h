#pragma once
// AGENT_SANITIZER_ALLOCATOR is 1 in a build whose sanitizer brings its own
// allocator (address, thread or memory): that allocator must stay the only
// one, and memory figures measure its bookkeeping more than ours. GCC says
// so through __SANITIZE_ADDRESS__ and __SANITIZE_THREAD__, clang only
// through __has_feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define AGENT_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define AGENT_SANITIZER_ALLOCATOR 1
#endif
#endif
#ifndef AGENT_SANITIZER_ALLOCATOR
#define AGENT_SANITIZER_ALLOCATOR 0
#endif
