#include "WendroProtocol/WorkingChanges.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"

#include <utility>

namespace wendro {

void ChangedFile::toJSON(Encoder& e) const {
    e.field("path", path);
    e.field("oldPath", oldPath);
    e.field("status", status);
    e.field("added", added);
    e.field("removed", removed);
    e.field("binary", binary);
    e.field("patch", patch);
    e.field("truncated", truncated);
}

ChangedFile ChangedFile::fromJSON(const Decoder& d) {
    ChangedFile r;
    d.required("path", r.path);
    d.optional("oldPath", r.oldPath);
    d.required("status", r.status);
    d.optional("added", r.added);
    d.optional("removed", r.removed);
    d.optional("binary", r.binary);
    d.optional("patch", r.patch);
    d.optional("truncated", r.truncated);
    return r;
}

WorkingChanges::WorkingChanges(std::string directoryValue, std::optional<std::string> branchValue, std::string generatedAtValue,
                               std::vector<ChangedFile> filesValue, std::optional<std::int64_t> totalFilesValue,
                               std::optional<std::string> mergeTargetValue)
    : directory(std::move(directoryValue)), branch(std::move(branchValue)), generatedAt(std::move(generatedAtValue)),
      files(std::move(filesValue)), totalFiles(totalFilesValue.value_or(static_cast<std::int64_t>(this->files.size()))),
      mergeTarget(std::move(mergeTargetValue)) {}

void WorkingChanges::toJSON(Encoder& e) const {
    e.field("directory", directory);
    e.field("branch", branch);
    e.field("generatedAt", generatedAt);
    e.field("files", files);
    e.field("totalFiles", totalFiles);
    e.field("mergeTarget", mergeTarget);
}

WorkingChanges WorkingChanges::fromJSON(const Decoder& d) {
    WorkingChanges r;
    d.required("directory", r.directory);
    d.optional("branch", r.branch);
    d.required("generatedAt", r.generatedAt);
    d.required("files", r.files);
    d.required("totalFiles", r.totalFiles);
    d.optional("mergeTarget", r.mergeTarget);
    return r;
}

}  // namespace wendro
