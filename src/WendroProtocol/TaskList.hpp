#pragma once
// The tasks of a snapshot as shared, immutable records: a store hands out a snapshot of many tasks
// without copying one. It reads as a vector of records; writing to a record that others share
// copies that record first.

#include "WendroProtocol/TaskRecord.hpp"

#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <vector>

namespace wendro {

class Encoder;
class Decoder;

class TaskList {
public:
    using Shared = std::shared_ptr<const TaskRecord>;
    using value_type = TaskRecord;
    using size_type = std::size_t;
    using difference_type = std::ptrdiff_t;
    using reference = TaskRecord&;
    using const_reference = const TaskRecord&;

    template <class Slot, class Ref>
    class Iterator {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = TaskRecord;
        using difference_type = std::ptrdiff_t;
        using reference = Ref;
        using pointer = std::remove_reference_t<Ref>*;

        Iterator() = default;
        explicit Iterator(Slot slot) : slot_(slot) {}
        template <class S, class R>
        requires std::is_convertible_v<S, Slot> Iterator(const Iterator<S, R>& other)
            : slot_(other.slot()) {}  // NOLINT: iterator to const_iterator

        Ref operator*() const { return deref(*slot_); }
        pointer operator->() const { return &deref(*slot_); }
        Ref operator[](difference_type n) const { return deref(slot_[n]); }
        Iterator& operator++() {
            ++slot_;
            return *this;
        }
        Iterator operator++(int) {
            auto old = *this;
            ++slot_;
            return old;
        }
        Iterator& operator--() {
            --slot_;
            return *this;
        }
        Iterator operator--(int) {
            auto old = *this;
            --slot_;
            return old;
        }
        Iterator& operator+=(difference_type n) {
            slot_ += n;
            return *this;
        }
        Iterator& operator-=(difference_type n) {
            slot_ -= n;
            return *this;
        }
        friend Iterator operator+(Iterator it, difference_type n) { return it += n; }
        friend Iterator operator+(difference_type n, Iterator it) { return it += n; }
        friend Iterator operator-(Iterator it, difference_type n) { return it -= n; }
        friend difference_type operator-(const Iterator& a, const Iterator& b) { return a.slot_ - b.slot_; }
        friend bool operator==(const Iterator& a, const Iterator& b) { return a.slot_ == b.slot_; }
        friend auto operator<=>(const Iterator& a, const Iterator& b) { return a.slot_ <=> b.slot_; }
        Slot slot() const { return slot_; }

    private:
        static Ref deref(const Shared& record) requires std::is_const_v<std::remove_reference_t<Ref>> { return *record; }
        static Ref deref(Shared& record) requires(!std::is_const_v<std::remove_reference_t<Ref>>) { return own(record); }
        Slot slot_{};
    };
    using iterator = Iterator<std::vector<Shared>::iterator, TaskRecord&>;
    using const_iterator = Iterator<std::vector<Shared>::const_iterator, const TaskRecord&>;

    TaskList() = default;
    TaskList(std::vector<TaskRecord> records);  // NOLINT: a list of records reads as one
    TaskList(std::initializer_list<TaskRecord> records) : TaskList(std::vector<TaskRecord>(records)) {}
    // Records that are shared already; none of them may be null.
    static TaskList sharing(std::vector<Shared> records) {
        TaskList list;
        list.records_ = std::move(records);
        return list;
    }

    std::size_t size() const { return records_.size(); }
    bool empty() const { return records_.empty(); }
    void reserve(std::size_t n) { records_.reserve(n); }
    void clear() { records_.clear(); }
    void push_back(TaskRecord record) { records_.push_back(std::make_shared<const TaskRecord>(std::move(record))); }
    void push_back(Shared record) { records_.push_back(std::move(record)); }

    const_iterator begin() const { return const_iterator(records_.cbegin()); }
    const_iterator end() const { return const_iterator(records_.cend()); }
    const_iterator cbegin() const { return begin(); }
    const_iterator cend() const { return end(); }
    iterator begin() { return iterator(records_.begin()); }
    iterator end() { return iterator(records_.end()); }
    const TaskRecord& operator[](std::size_t i) const { return *records_[i]; }
    TaskRecord& operator[](std::size_t i) { return own(records_[i]); }
    const TaskRecord& front() const { return *records_.front(); }
    const TaskRecord& back() const { return *records_.back(); }
    const std::vector<Shared>& shared() const { return records_; }

    // Equal records in the same order, shared or not.
    friend bool operator==(const TaskList& a, const TaskList& b);
    friend bool operator==(const TaskList& a, const std::vector<TaskRecord>& b);

    // The same JSON as a vector of records.
    void encodeJSONValue(Encoder& encoder) const;
    static TaskList decodeJSONValue(const Decoder& decoder);

private:
    // The record for writing: copied first when another holder shares it.
    static TaskRecord& own(Shared& record) {
        if (record.use_count() != 1) record = std::make_shared<const TaskRecord>(*record);
        // Made by make_shared as a plain record here or in push_back, so writing to it is allowed.
        return const_cast<TaskRecord&>(*record);
    }

    std::vector<Shared> records_;
};

}  // namespace wendro
