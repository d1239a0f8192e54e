#include "WendroProtocol/Sealing/SealedSnapshotFrame.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroProtocol/Sealing/Base64URL.hpp"
#include "WendroProtocol/Sealing/SealingContext.hpp"

#include <algorithm>
#include <charconv>

namespace wendro {
namespace {

template <class T>
void appendEncoded(std::string& out, const T& value) {
    Encoder e;
    encodeValue(e, value);
    out += e.text();
}

}  // namespace

SealedTaskWriter::SealedTaskWriter(const Sealer& sealer) : sealer_(sealer), json_(std::make_unique<Encoder>()) {}

SealedTaskWriter::~SealedTaskWriter() = default;

// The members in key order: agentId, id, sealed, updatedAt.
void SealedTaskWriter::append(std::string& out, const TaskRecord& task) {
    json_->clear();
    encodeValue(*json_, task);
    const std::string_view plaintext = json_->text();
    const std::size_t size = Sealer::overhead + plaintext.size();
    if (size > capacity_) {
        capacity_ = std::max(size, capacity_ * 2);
        envelope_.reset(new std::uint8_t[capacity_]);
    }
    sealer_.sealInto(asBytes(plaintext), SealingContext::task(task.agentId, task.id), envelope_.get());

    out += R"({"agentId":)";
    ProtocolJSON::writeString(out, task.agentId);
    out += R"(,"id":)";
    ProtocolJSON::writeString(out, task.id);
    // Base64URL needs no escaping in a JSON string.
    out += R"(,"sealed":")";
    const std::size_t at = out.size();
    out.resize(at + Base64URL::encodedLength(size));
    Base64URL::encode(ByteView(envelope_.get(), size), out.data() + at);
    out += R"(","updatedAt":)";
    ProtocolJSON::writeString(out, task.updatedAt);
    out += '}';
}

// {"event":{"kind":"snapshot","snapshot":{…}},"type":"event"}, the snapshot's members in key order.
void SnapshotFrameText::appendHead(std::string& out, const SealedSnapshot& snapshot) {
    out += R"({"event":{"kind":"snapshot","snapshot":{"agents":)";
    appendEncoded(out, snapshot.agents);
    out += R"(,"generatedAt":)";
    ProtocolJSON::writeString(out, snapshot.generatedAt);
    out += R"(,"projects":)";
    appendEncoded(out, snapshot.projects);
    out += R"(,"recentMessages":)";
    appendEncoded(out, snapshot.recentMessages);
    out += R"(,"recentResults":)";
    appendEncoded(out, snapshot.recentResults);
    out += R"(,"seq":)";
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, snapshot.seq).ptr);
    out += R"(,"tasks":[)";
}

void SnapshotFrameText::appendTail(std::string& out) { out += R"(]}},"type":"event"})"; }

}  // namespace wendro
