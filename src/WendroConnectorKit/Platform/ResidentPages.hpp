#pragma once

// Pages of the program's code and constants, and of its libraries', stay mapped once used, also
// those only start-up needed (and the neighbours the kernel maps around each one it reads in).
// An idle process can hand them back: they are clean copies of files, which the page cache keeps.

#include <cstddef>

namespace wendro {

struct ResidentPages {
    // Unmaps the resident pages of every read-only file mapping of this process that holds no
    // private copy of a page; a page used again maps back in from the page cache, unchanged.
    // Returns the kB unmapped.
    static std::size_t releaseUnchangedFilePages();
};

}  // namespace wendro
