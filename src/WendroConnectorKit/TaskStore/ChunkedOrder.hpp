#pragma once
// Entries kept in order as a row of small sorted arrays: a walk in order reads memory front to
// back instead of chasing a tree's nodes (which, past the cache's size, is a miss per entry),
// while an insert or an erase moves at most one array's entries.

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <utility>
#include <vector>

namespace wendro {

// Less compares entries, and an entry with a key (a type of its own, for lookups); no two
// entries may be equivalent.
template <class Entry, class Less, std::size_t ChunkSize = 256>
class ChunkedOrder {
    static_assert(ChunkSize >= 2);

public:
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    void insert(Entry entry) {
        if (chunks_.empty()) {  // no chunk is ever empty
            chunks_.emplace_back().reserve(ChunkSize);
            chunks_.back().push_back(std::move(entry));
            ++size_;
            return;
        }
        // The first chunk whose last entry is not before the new one, else the last chunk.
        auto chunk = std::partition_point(chunks_.begin(), chunks_.end(),
                                          [&](const std::vector<Entry>& c) { return less_(c.back(), entry); });
        if (chunk == chunks_.end()) --chunk;
        auto at = std::lower_bound(chunk->begin(), chunk->end(), entry, less_);
        chunk->insert(at, std::move(entry));
        ++size_;
        if (chunk->size() > ChunkSize) {
            std::vector<Entry> upper;
            upper.reserve(ChunkSize);
            const auto half = chunk->begin() + static_cast<std::ptrdiff_t>(chunk->size() / 2);
            upper.assign(std::make_move_iterator(half), std::make_move_iterator(chunk->end()));
            chunk->erase(half, chunk->end());
            chunks_.insert(std::next(chunk), std::move(upper));
        }
    }

    // Removes the entry equivalent to key; false when there is none.
    template <class Key>
    bool erase(const Key& key) {
        auto chunk = std::partition_point(chunks_.begin(), chunks_.end(),
                                          [&](const std::vector<Entry>& c) { return less_(c.back(), key); });
        if (chunk == chunks_.end()) return false;
        auto at = std::lower_bound(chunk->begin(), chunk->end(), key, less_);
        if (at == chunk->end() || less_(key, *at)) return false;
        chunk->erase(at);
        --size_;
        if (chunk->empty()) chunks_.erase(chunk);
        return true;
    }

    template <class Visit>
    void forEach(Visit&& visit) const {
        for (const auto& chunk : chunks_)
            for (const auto& entry : chunk) visit(entry);
    }
    // The same, calling `look` with the entry `ahead` places further on in its array first (none
    // for an array's last entries): a walk that reads what its entries point to can ask for it early.
    template <class Visit, class Look>
    void forEach(Visit&& visit, std::size_t ahead, Look&& look) const {
        for (const auto& chunk : chunks_)
            for (std::size_t i = 0; i < chunk.size(); ++i) {
                if (i + ahead < chunk.size()) look(chunk[i + ahead]);
                visit(chunk[i]);
            }
    }

private:
    std::vector<std::vector<Entry>> chunks_;
    std::size_t size_ = 0;
    [[no_unique_address]] Less less_;
};

}  // namespace wendro
