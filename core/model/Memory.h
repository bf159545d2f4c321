#pragma once

namespace spendlark {

// Gives the memory the allocator holds free back to the system. A large answer leaves tens of
// MB free behind it that the allocator would keep for reuse, below thresholds that freeing
// large buffers raises; nothing small that follows needs them.
void releaseFreedMemory();

}  // namespace spendlark
