#pragma once

// Request bodies, small replies and the failure reply of the workspace channel.

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroProtocol/WorkspaceRecords.hpp"

#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace wendro {

#define WENDRO_RECORD(Type)                       \
    bool operator==(const Type&) const = default; \
    void toJSON(Encoder& e) const;                \
    static Type fromJSON(const Decoder& d)

struct WorkspaceRequest {
    struct List {
        std::string path;
        std::optional<bool> hidden;
        WENDRO_RECORD(List);
    };
    struct Target {
        std::string path;
        WENDRO_RECORD(Target);
    };
    struct Write {
        std::string path;
        std::string content;  // standard Base64
        std::optional<WorkspaceFileStamp> expect;
        WENDRO_RECORD(Write);
    };
    struct Rename {
        std::string from;
        std::string to;
        WENDRO_RECORD(Rename);
    };
    struct UploadBegin {
        std::string dir;
        std::string name;
        std::int64_t size = 0;
        WENDRO_RECORD(UploadBegin);
    };
    struct UploadChunk {
        std::string uploadId;
        std::int64_t offset = 0;
        std::string bytes;  // standard Base64
        WENDRO_RECORD(UploadChunk);
    };
    struct UploadCommit {
        std::string uploadId;
        WENDRO_RECORD(UploadCommit);
    };
    struct Arm {
        bool on = false;
        WENDRO_RECORD(Arm);
    };
    struct TermCreate {
        std::string cwd;
        std::int64_t cols = 0;
        std::int64_t rows = 0;
        WENDRO_RECORD(TermCreate);
    };
    struct TermClose {
        std::string id;
        WENDRO_RECORD(TermClose);
    };
};

struct WorkspaceUploadStarted {
    std::string uploadId;
    WENDRO_RECORD(WorkspaceUploadStarted);
};

struct WorkspaceUploadProgress {
    std::int64_t received = 0;
    WENDRO_RECORD(WorkspaceUploadProgress);
};

struct WorkspaceCommitted {
    std::string path;
    WENDRO_RECORD(WorkspaceCommitted);
};

// The reply of operations that return nothing: {} out, any object in.
struct WorkspaceEmpty {
    WENDRO_RECORD(WorkspaceEmpty);
};

#undef WENDRO_RECORD

// Why a workspace operation did not succeed; thrown by host operations and carried in replies.
struct WorkspaceFailure : std::exception {
    enum class Code {
        notFound,
        notDirectory,
        exists,
        tooLarge,
        invalid,
        denied,
        tcc,
        timeout,
        locked,
        conflict,
        uploadGone,
        noTrash,
        failed
    };

    Code code = Code::failed;
    std::optional<std::string> detail;
    std::optional<WorkspaceFileStamp> current;

    WorkspaceFailure() = default;
    WorkspaceFailure(Code codeValue, std::optional<std::string> detailValue = std::nullopt,
                     std::optional<WorkspaceFileStamp> currentValue = std::nullopt)
        : code(codeValue), detail(std::move(detailValue)), current(currentValue) {}

    const char* what() const noexcept override;
    friend bool operator==(const WorkspaceFailure& a, const WorkspaceFailure& b) {
        return a.code == b.code && a.detail == b.detail && a.current == b.current;
    }
    void toJSON(Encoder& e) const;
    // An unknown code text reads as `failed`.
    static WorkspaceFailure fromJSON(const Decoder& d);
};

struct WorkspaceReply {
    // {"failure":{...}}; never fails.
    static std::string failureBody(const WorkspaceFailure& failure);

    // The reply as T, unless it names a failure: then that failure is thrown, also when the
    // bytes carry success keys besides. A malformed failure is still a failure.
    template <class T>
    static T decode(std::string_view bytes) {
        if (auto failure = probeFailure(bytes)) throw *failure;
        return ProtocolJSON::decode<T>(bytes);
    }

    static std::optional<WorkspaceFailure> probeFailure(std::string_view bytes);
};

template <>
struct EnumInfo<WorkspaceFailure::Code> {
    static constexpr std::string_view typeName = "Code";
    static constexpr std::array<std::string_view, 13> rawValues = {
        "notFound", "notDirectory", "exists",   "tooLarge",   "invalid", "denied", "tcc",
        "timeout",  "locked",       "conflict", "uploadGone", "noTrash", "failed"};
};

}  // namespace wendro
