#pragma once

#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wendro {

// Splits a byte stream into lines at LF only (U+2028 is valid inside a JSON string; a CR before
// the LF stays in the line). A line that arrives whole is never cut, whatever its length; what is
// left of an unfinished line after a feed is kept up to `maxLineBytes` and dropped past it. With
// `skipToLineFeed` the rest of that line is skipped up to its LF too, and reported then with its
// size and first bytes; `skipReportingEachLimit` skips the same way and reports `dropped` again
// each time the bytes skipped since the last report pass the limit (for a reader that says so
// once for each limit's worth it throws away); with `dropUnfinished` its later bytes start a
// line of their own.
class LineSplitter {
public:
    enum class Overlong { dropUnfinished, skipToLineFeed, skipReportingEachLimit };

    struct SkippedLine {
        std::size_t bytes = 0;
        std::string head;
        bool operator==(const SkippedLine&) const = default;
    };

    struct Fed {
        std::optional<SkippedLine> skipped;  // the over-long line these bytes ended, before their lines
        std::size_t dropped = 0;             // unfinished bytes these bytes pushed past the limit
    };

    LineSplitter(std::size_t maxLineBytes, Overlong overlong, std::size_t headBytes = 0)
        : maxLineBytes_(maxLineBytes), overlong_(overlong), headBytes_(headBytes) {}

    // Calls `onLine(std::string_view)` for each line these bytes complete, in order, without its
    // LF. The view lasts for the call only; `onLine` must not feed this splitter.
    template <class OnLine>
    Fed feed(std::string_view bytes, OnLine&& onLine) {
        Fed fed;
        if (skipping_) {
            const auto lf = bytes.find('\n');
            if (lf == std::string_view::npos) {
                skipped_ += bytes.size();
                if (overlong_ == Overlong::skipReportingEachLimit && (sinceReport_ += bytes.size()) > maxLineBytes_)
                    fed.dropped = std::exchange(sinceReport_, 0);
                return fed;
            }
            fed.skipped = SkippedLine{skipped_ + lf, std::move(skippedHead_)};
            skipping_ = false;
            skipped_ = 0;
            sinceReport_ = 0;
            skippedHead_.clear();
            bytes.remove_prefix(lf + 1);
        }
        buffer_.append(bytes);
        std::size_t start = 0;
        std::size_t scan = scanned_;  // the unfinished line kept from before holds no LF
        for (;;) {
            const void* found = std::memchr(buffer_.data() + scan, '\n', buffer_.size() - scan);
            if (!found) break;
            const auto end = static_cast<std::size_t>(static_cast<const char*>(found) - buffer_.data());
            onLine(std::string_view(buffer_.data() + start, end - start));
            start = scan = end + 1;
        }
        buffer_.erase(0, start);
        scanned_ = buffer_.size();
        if (buffer_.size() > maxLineBytes_) {
            fed.dropped = buffer_.size();
            if (overlong_ != Overlong::dropUnfinished) {
                skipping_ = true;
                skipped_ = buffer_.size();
                skippedHead_ = buffer_.substr(0, headBytes_);
            }
            buffer_.clear();
            buffer_.shrink_to_fit();
            scanned_ = 0;
        }
        return fed;
    }

    // At the end of the stream: the over-long line that never got its LF.
    std::optional<SkippedLine> unfinishedSkip() const {
        if (!skipping_) return std::nullopt;
        return SkippedLine{skipped_, skippedHead_};
    }

    // The unfinished last line kept so far, taken out.
    std::string takeRest() {
        scanned_ = 0;
        return std::exchange(buffer_, {});
    }

private:
    std::size_t maxLineBytes_;
    Overlong overlong_;
    std::size_t headBytes_;
    std::string buffer_;
    std::size_t scanned_ = 0;
    bool skipping_ = false;
    std::size_t skipped_ = 0;
    std::size_t sinceReport_ = 0;
    std::string skippedHead_;
};

// A whole text's pieces between LFs, the piece after the last LF (empty when the text ends with
// one) included. The views point into `text`.
inline std::vector<std::string_view> splitAtLineFeeds(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (std::size_t lf; (lf = text.find('\n', start)) != std::string_view::npos; start = lf + 1)
        pieces.push_back(text.substr(start, lf - start));
    pieces.push_back(text.substr(start));
    return pieces;
}

}  // namespace wendro
