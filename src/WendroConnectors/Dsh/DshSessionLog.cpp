#include "WendroConnectors/Dsh/DshSessionLog.hpp"

#include "WendroConnectorKit/AgentContract/ConnectorError.hpp"
#include "WendroConnectorKit/AgentEnvironment/AgentBinary.hpp"
#include "WendroConnectorKit/Platform/PlatformPath.hpp"
#include "WendroConnectorKit/Platform/PlatformProcess.hpp"
#include "WendroConnectorKit/Platform/ProgramOutput.hpp"
#include "WendroConnectorKit/Platform/UniqueFd.hpp"
#include "WendroConnectorKit/Runtime/BlockingPool.hpp"

#include <cerrno>
#include <charconv>
#include <set>
#include <system_error>
#include <fcntl.h>
#include <unistd.h>

namespace wendro {

namespace DshSessionFiles {

std::optional<Generation> generation(std::string_view name) {
    std::string_view base = name;
    const bool compressed = name.ends_with(".jsonl.zstd");
    if (compressed) base.remove_suffix(5);
    if (!base.starts_with("session.") || !base.ends_with(".jsonl")) return std::nullopt;
    if (base == "session.jsonl") return Generation{0, compressed, std::string(name)};
    std::string_view middle = base.substr(8, base.size() - 8 - 6);
    if (!middle.starts_with('v')) return std::nullopt;
    middle.remove_prefix(1);
    std::int64_t number = 0;
    const auto [end, error] = std::from_chars(middle.data(), middle.data() + middle.size(), number);
    if (middle.empty() || error != std::errc() || end != middle.data() + middle.size() || number < 1) return std::nullopt;
    return Generation{number, compressed, std::string(name)};
}

std::optional<std::string> logFile(const std::string& folder) {
    const auto names = FileSystemAccess::standard().contentsOfDirectory(folder);
    if (!names) return std::nullopt;
    std::optional<Generation> best;
    for (const auto& name : *names) {
        auto candidate = generation(name);
        if (!candidate) continue;
        if (!best || candidate->generation > best->generation ||
            (candidate->generation == best->generation && candidate->compressed && !best->compressed)) {
            best = std::move(candidate);
        }
    }
    if (!best) return std::nullopt;
    return PlatformPath::join(folder, best->name);
}

}  // namespace DshSessionFiles

namespace {

const ConnectorError unreadableLog("读不到会话记录文件");
const ConnectorError undecodableLog("解不开 DeepSeek Harness 的会话记录");

[[noreturn]] void throwSystemError(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// Up to `count` bytes from `offset`; fewer at the end of the file.
std::string readAt(int fd, std::int64_t offset, std::size_t count) {
    if (::lseek(fd, offset, SEEK_SET) < 0) throwSystemError("seek");
    std::string bytes;
    bytes.resize(count);
    std::size_t filled = 0;
    while (filled < count) {
        const ssize_t got = ::read(fd, bytes.data() + filled, count - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throwSystemError("read");
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    bytes.resize(filled);
    return bytes;
}

std::optional<DshSessionHeader> headerOfLine(std::string_view line) {
    const auto json = JSONValue::tryParse(line);
    return json ? DshSessionHeader::decode(*json) : std::nullopt;
}

void appendEvents(std::string_view text, std::vector<DshSessionEvent>& events) {
    while (!text.empty()) {
        const auto at = text.find('\n');
        const std::string_view line = text.substr(0, at);
        if (!line.empty()) {
            if (const auto json = JSONValue::tryParse(line)) {
                if (auto event = DshSessionEvent::decode(*json)) events.push_back(std::move(*event));
            }
        }
        if (at == std::string_view::npos) break;
        text.remove_prefix(at + 1);
    }
}

bool isCompressed(std::string_view path) { return path.ends_with(".zstd"); }

}  // namespace

// Frames are walked from the start and decompressed one at a time, from the end backwards until
// the requested tail is covered; an incomplete last frame (a log being written) is left out.
const std::string_view DshTranscriptDecoder::script = R"JS('use strict';
const fs = require('fs'), zlib = require('zlib');
const [mode, ...rest] = process.argv.slice(1);
function frames(b) {
  const out = []; let o = 0;
  while (b.length - o >= 4) {
    const m = b.readUInt32LE(o);
    if (((m & 0xFFFFFFF0) >>> 0) === 0x184D2A50) { if (b.length - o < 8) break; o += 8 + b.readUInt32LE(o + 4); continue; }
    if (m !== 0xFD2FB528) throw new Error('bad magic');
    if (b.length - o < 5) break;
    const start = o; let p = o + 4; const d = b[p++];
    const fcs = d >> 6, single = (d >> 5) & 1, checksum = (d >> 2) & 1, dict = d & 3;
    if (!single) p += 1;
    p += [0, 1, 2, 4][dict];
    p += fcs === 0 ? (single ? 1 : 0) : [0, 2, 4, 8][fcs];
    let complete = false;
    while (b.length - p >= 3) {
      const h = b[p] | (b[p + 1] << 8) | (b[p + 2] << 16); p += 3;
      const type = (h >> 1) & 3, size = h >>> 3;
      p += type === 1 ? 1 : size;
      if (p > b.length) break;
      if (h & 1) { complete = true; break; }
    }
    if (!complete) break;
    if (checksum) p += 4;
    if (p > b.length) break;
    out.push(b.subarray(start, p)); o = p;
  }
  return out;
}
const firstLine = (buf) => { const t = buf.toString('utf8'); const n = t.indexOf('\n'); return n < 0 ? t : t.slice(0, n); };
if (mode === 'headers') {
  const lines = rest.map((file) => {
    let header = null;
    try { const fr = frames(fs.readFileSync(file)); if (fr.length) header = JSON.parse(firstLine(zlib.zstdDecompressSync(fr[0]))); } catch (e) { header = null; }
    return JSON.stringify({ file, header });
  });
  process.stdout.write(lines.join('\n') + '\n');
} else if (mode === 'decode') {
  let tail = Number(rest[1]); if (!Number.isFinite(tail) || tail < 0) tail = 0;
  const fr = frames(fs.readFileSync(rest[0]));
  if (!fr.length) { process.stdout.write('{"truncated":false}\n\n'); process.exit(0); }
  const cache = new Map();
  const dec = (i) => { if (!cache.has(i)) cache.set(i, zlib.zstdDecompressSync(fr[i])); return cache.get(i); };
  const header = firstLine(dec(0));
  const parts = []; let taken = 0, k = fr.length;
  while (k > 0 && (tail === 0 || taken < tail)) { k--; const d = dec(k); parts.unshift(d); taken += d.length; }
  let text = Buffer.concat(parts);
  if (k > 0) { const prev = dec(k - 1); if (prev.length && prev[prev.length - 1] !== 10) { const n = text.indexOf(10); text = n < 0 ? Buffer.alloc(0) : text.subarray(n + 1); } }
  process.stdout.write(JSON.stringify({ truncated: k > 0 }) + '\n' + header + '\n');
  process.stdout.write(text);
} else {
  process.exit(2);
}
)JS";

DshSessionLog DshTranscriptDecoder::readPlain(const std::string& path, std::int64_t maxBytes) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) throw unreadableLog;
    const off_t end = ::lseek(fd.get(), 0, SEEK_END);
    const std::int64_t size = end < 0 ? 0 : static_cast<std::int64_t>(end);
    DshSessionLog log;
    const std::string head = readAt(fd.get(), 0, static_cast<std::size_t>(std::min<std::int64_t>(size, headChunk)));
    log.header = headerOfLine(std::string_view(head).substr(0, head.find('\n')));
    if (maxBytes <= 0) {
        log.truncated = size != 0;
        return log;
    }
    const std::int64_t start = std::max<std::int64_t>(size - maxBytes, 0);
    std::string tail = readAt(fd.get(), start, static_cast<std::size_t>(size - start));
    if (start > 0) {
        // The tail began inside a line unless the byte before it ends one.
        if (readAt(fd.get(), start - 1, 1) != "\n") {
            const auto at = tail.find('\n');
            tail.erase(0, at == std::string::npos ? tail.size() : at + 1);
        }
    }
    appendEvents(tail, log.events);
    log.truncated = start > 0;
    return log;
}

boost::asio::awaitable<DshSessionLog> DshTranscriptDecoder::read(std::string path, std::int64_t maxBytes) const {
    if (!isCompressed(path)) co_return readPlain(path, maxBytes);
    if (!node) throw ConnectorError("没找到能解 DeepSeek Harness 会话记录的 node（需要 22.15 以上）");
    std::vector<std::string> arguments{
        "-e", std::string(script), "--", "decode", path, std::to_string(std::max<std::int64_t>(maxBytes, 0))};
    const std::string output = co_await runner(*node, std::move(arguments), timeout);
    std::string_view text = output;
    const auto firstEnd = text.find('\n');
    const auto status = JSONValue::tryParse(text.substr(0, firstEnd));
    const JSONValue* truncated = status && status->objectValue() != nullptr ? (*status)["truncated"] : nullptr;
    if (truncated == nullptr || !truncated->boolValue()) throw undecodableLog;
    DshSessionLog log;
    log.truncated = *truncated->boolValue();
    if (firstEnd == std::string_view::npos) co_return log;
    text.remove_prefix(firstEnd + 1);
    const auto headerEnd = text.find('\n');
    log.header = headerOfLine(text.substr(0, headerEnd));
    if (headerEnd != std::string_view::npos) appendEvents(text.substr(headerEnd + 1), log.events);
    co_return log;
}

boost::asio::awaitable<std::map<std::string, DshSessionHeader>> DshTranscriptDecoder::headers(
    std::vector<std::string> paths) const {
    std::map<std::string, DshSessionHeader> result;
    std::vector<std::string> compressed;
    for (auto& path : paths) {
        if (isCompressed(path)) {
            compressed.push_back(path);
            continue;
        }
        try {
            if (auto header = readPlain(path, 0).header) result.emplace(path, std::move(*header));
        } catch (const std::exception&) {
        }
    }
    if (compressed.empty() || !node) co_return result;
    std::vector<std::string> arguments{"-e", std::string(script), "--", "headers"};
    arguments.insert(arguments.end(), compressed.begin(), compressed.end());
    std::string output;
    try {
        output = co_await runner(*node, std::move(arguments), timeout);
    } catch (const std::exception&) {
        co_return result;
    }
    const std::set<std::string> asked(compressed.begin(), compressed.end());
    std::string_view text = output;
    while (!text.empty()) {
        const auto at = text.find('\n');
        const std::string_view line = text.substr(0, at);
        text.remove_prefix(at == std::string_view::npos ? text.size() : at + 1);
        const auto json = JSONValue::tryParse(line);
        if (!json) continue;
        const auto* file = (*json)["file"];
        const auto* header = (*json)["header"];
        if (file == nullptr || file->stringValue() == nullptr || header == nullptr || !asked.contains(*file->stringValue()))
            continue;
        if (auto decoded = DshSessionHeader::decode(*header)) result.emplace(*file->stringValue(), std::move(*decoded));
    }
    co_return result;
}

namespace {

boost::asio::awaitable<std::string> runDecoder(std::shared_ptr<BlockingPool> pool, std::string executable,
                                               std::vector<std::string> arguments, double timeoutSeconds) {
    SpawnOptions options;
    options.executable = executable;
    options.arguments = std::move(arguments);
    options.environment = AgentBinary::launchEnvironment(executable, {}, PlatformProcess::currentEnvironment());
    options.stdinMode = ChildStdio::null();
    options.stderrMode = ChildStdio::null();
    const auto limit = std::chrono::milliseconds(static_cast<std::int64_t>(timeoutSeconds * 1000));
    auto job = [options, limit] { return ProgramOutput::run(options, limit, DshTranscriptDecoder::maxOutputBytes, SIGKILL); };
    ProgramOutput run;
    try {
        run = co_await pool->run(std::move(job));
    } catch (const SpawnError& error) {
        throw ConnectorError("起不了 node：" + std::string(error.what()));
    }
    if (!run.exit || !run.exit->exited) throw ConnectorError("解会话记录超时");
    if (run.exit->code != 0) throw undecodableLog;
    co_return std::move(run.output);
}

}  // namespace

DshTranscriptDecoder::Runner DshTranscriptDecoder::defaultRunner(std::shared_ptr<BlockingPool> pool) {
    return [pool](std::string executable, std::vector<std::string> arguments, double timeoutSeconds) {
        return runDecoder(pool, std::move(executable), std::move(arguments), timeoutSeconds);
    };
}

}  // namespace wendro
