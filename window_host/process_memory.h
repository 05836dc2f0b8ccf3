#pragma once

namespace velmora::host {

// How this process's allocator holds memory it no longer uses. Called first thing in main,
// before any thread starts: blocks of 1 MiB and more (decoded pictures, file blocks) come from
// the system and go back to it when freed; an arena keeps at most 4 MiB free at its end; and
// threads share at most four arenas. Without the last, every decoder and streaming thread of a
// preview makes an arena of its own, whose free end the allocator never hands back, so that
// each preview left megabytes behind per thread it ran.
void limitRetainedMemory();

// Hands the free memory inside every arena back to the system; after a large teardown.
void returnFreedMemory();

}  // namespace velmora::host
