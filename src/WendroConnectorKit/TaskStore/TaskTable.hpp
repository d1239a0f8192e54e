#pragma once

// The task store's records, by id and in the snapshot's order. Each record is immutable once
// stored, so that a snapshot shares it instead of copying it; a change stores a new record.
// Part of the task store: used on its executor only.

#include "WendroProtocol/TaskList.hpp"
#include "WendroProtocol/TaskRecord.hpp"
#include "WendroConnectorKit/Runtime/Prefetch.hpp"
#include "WendroConnectorKit/TaskStore/ChunkedOrder.hpp"

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

namespace wendro {

class TaskTable {
public:
    using Map = std::unordered_map<std::string, TaskList::Shared>;

    // An entry of the snapshot's order (updatedAt descending, then id). It carries what a
    // snapshot filters and counts by, so that a walk touches no record beyond sharing it.
    struct Ordered {
        TaskList::Shared record;
        TaskSource source;
        bool hasConnectorId;
        explicit Ordered(TaskList::Shared r)
            : record(std::move(r)), source(record->source), hasConnectorId(record->connectorId.has_value()) {}
    };

    // The records read as (id, record) pairs. Written out rather than a transform view, which
    // clang 14 (the fuzzing build) cannot compile over the standard library's containers.
    class Records {
    public:
        struct iterator {
            Map::const_iterator at;
            std::pair<const std::string&, const TaskRecord&> operator*() const { return {at->first, *at->second}; }
            iterator& operator++() {
                ++at;
                return *this;
            }
            bool operator!=(const iterator& other) const { return at != other.at; }
        };
        explicit Records(const Map& map) : map_(map) {}
        iterator begin() const { return {map_.begin()}; }
        iterator end() const { return {map_.end()}; }

    private:
        const Map& map_;
    };

    Records records() const { return Records(tasks_); }
    const TaskRecord* find(const std::string& taskId) const {
        auto it = tasks_.find(taskId);
        return it == tasks_.end() ? nullptr : it->second.get();
    }
    bool contains(const std::string& taskId) const { return tasks_.count(taskId) > 0; }
    std::size_t size() const { return tasks_.size(); }

    // The records change only through these two, so that the order follows them.
    void store(const TaskRecord& record);
    // The record moved in; the stored one stays readable through the pointer answered.
    std::shared_ptr<const TaskRecord> store(TaskRecord&& record);
    bool erase(const std::string& taskId);

    // Calls `visit` with each entry, newest first.
    template <class Visit>
    void forEachNewestFirst(Visit&& visit) const {
        // Past the cache's size each record is a miss; its count (which a walk that shares the
        // records changes) lies beside it, made as they are with make_shared.
        newestFirst_.forEach(std::forward<Visit>(visit), 8, [](const Ordered& later) { prefetch(later.record.get()); });
    }

private:
    struct NewestFirst {
        using is_transparent = void;
        static bool before(const TaskRecord& a, const TaskRecord& b) {
            if (a.updatedAt != b.updatedAt) return a.updatedAt > b.updatedAt;
            return a.id < b.id;
        }
        bool operator()(const Ordered& a, const Ordered& b) const { return before(*a.record, *b.record); }
        bool operator()(const Ordered& a, const TaskRecord& b) const { return before(*a.record, b); }
        bool operator()(const TaskRecord& a, const Ordered& b) const { return before(a, *b.record); }
    };

    Map tasks_;
    ChunkedOrder<Ordered, NewestFirst> newestFirst_;
};

}  // namespace wendro
