#pragma once

namespace spendlark {

// Gives the memory the allocator holds free back to the system. A large answer or snapshot
// leaves tens of MB free behind it that the allocator keeps for reuse. Called once a piece of
// work is over (a pass of refreshes, a failed fetch), never at each drop: the next large
// reading would pay to fault all those pages in again.
void releaseFreedMemory();

}  // namespace spendlark
