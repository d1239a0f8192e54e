#pragma once

#include <exception>

namespace wendro {

// The input does not fit a version-40 symbol at the requested level. Callers
// decide what to show; the error itself carries only the two counts.
class QRCodeError : public std::exception {
public:
    enum class Kind { dataTooLong };

    static QRCodeError dataTooLong(int bytes, int maxBytes) { return QRCodeError(bytes, maxBytes); }

    Kind kind() const noexcept { return Kind::dataTooLong; }
    int bytes() const noexcept { return bytes_; }
    int maxBytes() const noexcept { return maxBytes_; }

    const char* what() const noexcept override { return "dataTooLong"; }

    friend bool operator==(const QRCodeError& a, const QRCodeError& b) noexcept {
        return a.bytes_ == b.bytes_ && a.maxBytes_ == b.maxBytes_;
    }

private:
    QRCodeError(int bytes, int maxBytes) : bytes_(bytes), maxBytes_(maxBytes) {}

    int bytes_;
    int maxBytes_;
};

}  // namespace wendro
