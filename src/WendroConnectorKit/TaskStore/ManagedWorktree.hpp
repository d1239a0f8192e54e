#pragma once

// A git worktree the host created for a phone task, and what creating and merging one gives.

#include "WendroProtocol/ProtocolCoding.hpp"

#include <string>

namespace wendro {

struct ManagedWorktree {
    std::string path{};        // the worktree's folder
    std::string repository{};  // the repository it belongs to
    std::string branch{};      // its own branch
    std::string baseBranch{};  // created from, merged back into
    std::string baseCommit{};  // the commit it was created at

    bool operator==(const ManagedWorktree&) const = default;
    void toJSON(Encoder& e) const;
    // All five keys are required strings; other keys are ignored.
    static ManagedWorktree fromJSON(const Decoder& d);
};

struct WorktreeCreation {
    std::string workingDirectory{};  // the folder the task must run in
    ManagedWorktree worktree{};

    bool operator==(const WorktreeCreation&) const = default;
};

enum class WorktreeMergeOutcome {
    merged,         // in the base branch, worktree removed
    mergedButKept,  // merged, but the worktree or its branch stays
};

}  // namespace wendro
