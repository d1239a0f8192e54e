#pragma once

// Encoding the screen for the phone's remote control. This computer streams no screen: no
// encoder is ever made, starting fails at once and the rest does nothing.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace wendro {

class ScreenStreamEncoder {
public:
    struct Configuration {
        std::uint32_t displayID = 0;
        std::int64_t width = 0;
        std::int64_t framesPerSecond = 0;
        std::int64_t bitrate = 0;

        bool operator==(const Configuration&) const = default;
    };

    struct Packet {
        struct ParameterSets {
            std::vector<std::uint8_t> bytes;
            std::string codec;
            std::int64_t width = 0;
            std::int64_t height = 0;
            bool operator==(const ParameterSets&) const = default;
        };
        struct Frame {
            std::vector<std::uint8_t> bytes;
            bool isKeyframe = false;
            bool operator==(const Frame&) const = default;
        };
        std::variant<ParameterSets, Frame> value;

        bool operator==(const Packet&) const = default;
    };

    class Failure : public std::runtime_error {
    public:
        enum class Kind { encoderUnavailable, displayUnavailable };
        static Failure encoderUnavailable(std::int32_t code) { return Failure(Kind::encoderUnavailable, code); }
        static Failure displayUnavailable() { return Failure(Kind::displayUnavailable, 0); }
        Kind kind;
        std::int32_t code;  // the encoder's status, for encoderUnavailable

    private:
        Failure(Kind kindValue, std::int32_t codeValue)
            : std::runtime_error(kindValue == Kind::displayUnavailable
                                     ? "displayUnavailable"
                                     : "encoderUnavailable(" + std::to_string(codeValue) + ")"),
              kind(kindValue), code(codeValue) {}
    };

    // Fails with displayUnavailable: there is no display to capture here.
    void start(const Configuration& configuration);
    void stop() {}
    void requestKeyframe() {}
    std::vector<Packet> drain() { return {}; }
};

}  // namespace wendro
