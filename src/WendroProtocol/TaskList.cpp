#include "WendroProtocol/TaskList.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"

#include <algorithm>

namespace wendro {

TaskList::TaskList(std::vector<TaskRecord> records) {
    records_.reserve(records.size());
    for (auto& record : records) records_.push_back(std::make_shared<const TaskRecord>(std::move(record)));
}

bool operator==(const TaskList& a, const TaskList& b) {
    return std::equal(a.records_.begin(), a.records_.end(), b.records_.begin(), b.records_.end(),
                      [](const TaskList::Shared& x, const TaskList::Shared& y) { return x == y || *x == *y; });
}

bool operator==(const TaskList& a, const std::vector<TaskRecord>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

void TaskList::encodeJSONValue(Encoder& encoder) const {
    encoder.beginArray();
    for (const auto& record : records_) {
        encoder.beginElement();
        encodeValue(encoder, *record);
        encoder.endElement();
    }
    encoder.endArray();
}

TaskList TaskList::decodeJSONValue(const Decoder& decoder) {
    std::vector<TaskRecord> records;
    decodeValue(decoder, records);
    return TaskList(std::move(records));
}

}  // namespace wendro
