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

std::size_t std::hash<wendro::ManagedWorktree>::operator()(const wendro::ManagedWorktree& w) const noexcept {
    std::size_t seed = 0;
    for (const std::string* part : {&w.path, &w.repository, &w.branch, &w.baseBranch, &w.baseCommit}) {
        seed ^= std::hash<std::string>{}(*part) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    }
    return seed;
}
