#include "WendroConnectorKit/TaskStore/ManagedWorktree.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"

namespace wendro {

void ManagedWorktree::toJSON(Encoder& e) const {
    e.field("path", path);
    e.field("repository", repository);
    e.field("branch", branch);
    e.field("baseBranch", baseBranch);
    e.field("baseCommit", baseCommit);
}

ManagedWorktree ManagedWorktree::fromJSON(const Decoder& d) {
    ManagedWorktree w;
    d.required("path", w.path);
    d.required("repository", w.repository);
    d.required("branch", w.branch);
    d.required("baseBranch", w.baseBranch);
    d.required("baseCommit", w.baseCommit);
    return w;
}

}  // namespace wendro
