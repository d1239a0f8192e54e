#include "WendroAgentCore/Artifacts/IndexFile.hpp"

#include "WendroProtocol/ProtocolJSON.hpp"
#include "WendroConnectorKit/Platform/AtomicFile.hpp"
#include "WendroConnectorKit/Platform/ExceptionText.hpp"

namespace wendro {

std::optional<IndexFile> IndexFile::read(const std::filesystem::path& path, const PlatformLogger& log) {
    auto text = AtomicFile::read(path);
    if (!text) return std::nullopt;
    IndexFile file;
    try {
        auto document = nlohmann::json::parse(*text);
        if (!document.is_object()) throw std::runtime_error("not a JSON object");
        if (auto version = document.find("version"); version != document.end() && version->is_number_integer())
            file.version = version->get<std::int64_t>();
        if (auto entries = document.find("entries"); entries != document.end() && entries->is_object())
            file.entries = std::move(*entries);
    } catch (const std::exception& error) {
        log.error(logPublic(path.filename().string()), " 解析失败，忽略：", logPublic(describeException(error)));
        return std::nullopt;
    }
    return file;
}

void IndexFile::write(const std::filesystem::path& path, std::int64_t version, nlohmann::json entries,
                      const PlatformLogger& log) {
    try {
        AtomicFile::write(path, ProtocolJSON::encode(nlohmann::json{{"entries", std::move(entries)}, {"version", version}}));
    } catch (const std::exception& error) {
        log.error("写 ", logPublic(path.filename().string()), " 失败：", logPublic(describeException(error)));
    }
}

}  // namespace wendro
