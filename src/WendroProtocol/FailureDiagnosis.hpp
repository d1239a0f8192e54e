#pragma once
// Why an agent failed, in a form the phone can act on. Both enumerations are open: an unfamiliar
// text is held and written back unchanged, so decoding never fails on one.

#include "WendroProtocol/ProtocolCoding.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace wendro {

struct FailureDiagnosis {
    enum class KindCase {
        folderAccessDenied,
        agentNotInstalled,
        notSignedIn,
        signInExpired,
        usageLimit,
        projectMissing,
        unknown
    };
    enum class FolderCase { desktop, documents, downloads, iCloudDrive, removableVolume, networkVolume, other, unknown };
    using Kind = OpenEnum<KindCase>;
    using Folder = OpenEnum<FolderCase>;

    Kind kind{};
    std::optional<Folder> folder{};         // set for folderAccessDenied
    std::optional<std::string> resetsAt{};  // free text, set for usageLimit

    static FailureDiagnosis folderAccessDenied(std::optional<Folder> folder) {
        return {KindCase::folderAccessDenied, std::move(folder), std::nullopt};
    }
    static FailureDiagnosis usageLimit(std::optional<std::string> resetsAt) {
        return {KindCase::usageLimit, std::nullopt, std::move(resetsAt)};
    }
    static FailureDiagnosis agentNotInstalled() { return {KindCase::agentNotInstalled, std::nullopt, std::nullopt}; }
    static FailureDiagnosis notSignedIn() { return {KindCase::notSignedIn, std::nullopt, std::nullopt}; }
    static FailureDiagnosis signInExpired() { return {KindCase::signInExpired, std::nullopt, std::nullopt}; }
    static FailureDiagnosis projectMissing() { return {KindCase::projectMissing, std::nullopt, std::nullopt}; }

    bool operator==(const FailureDiagnosis&) const = default;
    void toJSON(Encoder& e) const;
    static FailureDiagnosis fromJSON(const Decoder& d);
};

template <>
struct EnumInfo<FailureDiagnosis::KindCase> {
    static constexpr std::string_view typeName = "Kind";
    static constexpr std::array<std::string_view, 6> rawValues = {"folderAccessDenied", "agentNotInstalled", "notSignedIn",
                                                                  "signInExpired",      "usageLimit",        "projectMissing"};
    static constexpr FailureDiagnosis::KindCase catchAll = FailureDiagnosis::KindCase::unknown;
};

template <>
struct EnumInfo<FailureDiagnosis::FolderCase> {
    static constexpr std::string_view typeName = "Folder";
    static constexpr std::array<std::string_view, 7> rawValues = {
        "desktop", "documents", "downloads", "iCloudDrive", "removableVolume", "networkVolume", "other"};
    static constexpr FailureDiagnosis::FolderCase catchAll = FailureDiagnosis::FolderCase::unknown;
};

}  // namespace wendro
