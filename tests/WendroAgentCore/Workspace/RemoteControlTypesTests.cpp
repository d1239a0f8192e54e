#include "WendroProtocol/DecodeHelpers.hpp"
#include "WendroConnectorKit/Runtime/Clock.hpp"
#include "WendroAgentCore/Workspace/RemoteAccessibility.hpp"
#include "WendroAgentCore/Workspace/RemoteInput.hpp"
#include "WendroAgentCore/Workspace/ScreenStreamEncoder.hpp"
#include "WendroAgentCore/Workspace/WorkspaceArm.hpp"
#include "WendroAgentCore/Workspace/WorkspaceScreen.hpp"

#include "Support/RunAwaitable.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace wendro {
namespace {

using K = DecodingError::Kind;
using test::expectRefused;
using test::roundTrip;
namespace RA = RemoteAccessibility;

TEST(RemoteAccessibility, FocusCoding) {
    EXPECT_EQ(
        ProtocolJSON::encode(RA::Focus{}),
        R"({"focused":false,"isSecure":false,"isTextField":false,"role":"","secureInput":false,"subrole":"","title":"","trusted":false})");
    auto focus = roundTrip<RA::Focus>(
        R"({"trusted":true,"focused":true,"role":"AXTextField","subrole":"AXSecureTextField","title":"密码","isTextField":true,"isSecure":true,"secureInput":true,"frame":{"x":-20,"y":5,"width":300,"height":24}})",
        R"({"focused":true,"frame":{"height":24,"width":300,"x":-20,"y":5},"isSecure":true,"isTextField":true,"role":"AXTextField","secureInput":true,"subrole":"AXSecureTextField","title":"密码","trusted":true})");
    EXPECT_EQ(focus.frame, (RA::Focus::Rect{-20, 5, 300, 24}));
    auto noFrame = ProtocolJSON::decode<RA::Focus>(
        R"({"trusted":true,"focused":false,"role":"","subrole":"","title":"","isTextField":false,"isSecure":false,"secureInput":false})");
    EXPECT_FALSE(noFrame.frame);
    expectRefused<RA::Focus>(
        R"({"focused":false,"role":"","subrole":"","title":"","isTextField":false,"isSecure":false,"secureInput":false})",
        K::missingKey);
    expectRefused<RA::Focus>(
        R"({"trusted":true,"focused":false,"role":"","subrole":"","title":"","isTextField":false,"isSecure":false,"secureInput":false,"frame":{"x":0,"y":0,"width":1}})",
        K::missingKey);
}

TEST(RemoteAccessibility, WindowAndElementCoding) {
    auto window = roundTrip<RA::Window>(
        R"({"trusted":true,"app":"Terminal","title":"~","elements":[{"role":"AXButton","subrole":"","label":"OK","x":1,"y":2,"width":3,"height":4}]})",
        R"({"app":"Terminal","elements":[{"height":4,"label":"OK","role":"AXButton","subrole":"","width":3,"x":1,"y":2}],"title":"~","trusted":true})");
    ASSERT_EQ(window.elements.size(), 1u);
    EXPECT_EQ(window.elements[0].label, "OK");
    expectRefused<RA::Window>(R"({"trusted":true,"app":"a","title":"t"})", K::missingKey);
    expectRefused<RA::Element>(R"({"role":"r","subrole":"","label":"l","x":1.5,"y":0,"width":0,"height":0})");
}

TEST(RemoteAccessibility, RawValuesAndFixedAnswers) {
    EXPECT_EQ(fromRawValue<RA::PressResult>("pressed"), RA::PressResult::pressed);
    EXPECT_EQ(fromRawValue<RA::PressResult>("clicked"), RA::PressResult::clicked);
    EXPECT_EQ(fromRawValue<RA::PressResult>("untrusted"), RA::PressResult::untrusted);
    for (const char* other : {"", "Pressed", "press", "untrusted "})
        EXPECT_FALSE(fromRawValue<RA::PressResult>(other)) << other;
    EXPECT_EQ(rawValue(RA::PressResult::clicked), "clicked");

    EXPECT_EQ(fromRawValue<RemoteInput::MouseButton>("left"), RemoteInput::MouseButton::left);
    EXPECT_EQ(fromRawValue<RemoteInput::MouseButton>("right"), RemoteInput::MouseButton::right);
    for (const char* other : {"", "middle", "Left"}) EXPECT_FALSE(fromRawValue<RemoteInput::MouseButton>(other)) << other;

    EXPECT_EQ(RA::focusedElement(), RA::Focus{});
    EXPECT_FALSE(RA::focusedElement().frame);
    EXPECT_EQ(RA::frontWindow(), RA::Window{});
    EXPECT_EQ(RA::press(RA::Element{}), RA::PressResult::untrusted);
    EXPECT_FALSE(RemoteInput::click(1, 2, RemoteInput::MouseButton::left, {}));
    EXPECT_FALSE(RemoteInput::typeText("hi"));
}

TEST(RemoteInput, ModifiersAreASetOfFourBits) {
    using M = RemoteInput::Modifiers;
    EXPECT_EQ(M::shift.rawValue, 1);
    EXPECT_EQ(M::control.rawValue, 2);
    EXPECT_EQ(M::alt.rawValue, 4);
    EXPECT_EQ(M::super.rawValue, 8);
    M both{M::shift, M::super};
    EXPECT_EQ(both.rawValue, 9);
    EXPECT_TRUE(both.contains(M::super));
    EXPECT_FALSE(both.contains(M::control));
    EXPECT_EQ(both.subtracting(M::shift), M::super);
    EXPECT_EQ(both & M::shift, M::shift);
    EXPECT_TRUE(M{}.isEmpty());
    EXPECT_EQ(M(15), (M{M::shift, M::control, M::alt, M::super}));
}

TEST(ScreenStreamEncoder, NeverStartsHere) {
    ScreenStreamEncoder encoder;
    ScreenStreamEncoder::Configuration configuration{
        .displayID = 1, .width = 1280, .framesPerSecond = 30, .bitrate = 4'000'000};
    configuration.width = 640;
    try {
        encoder.start(configuration);
        ADD_FAILURE() << "started";
    } catch (const ScreenStreamEncoder::Failure& failure) {
        EXPECT_EQ(failure.kind, ScreenStreamEncoder::Failure::Kind::displayUnavailable);
    }
    encoder.requestKeyframe();
    EXPECT_TRUE(encoder.drain().empty());
    encoder.stop();
    ScreenStreamEncoder::Packet sets{ScreenStreamEncoder::Packet::ParameterSets{{1, 2}, "h264", 640, 360}};
    ScreenStreamEncoder::Packet frame{ScreenStreamEncoder::Packet::Frame{{3}, true}};
    EXPECT_NE(sets, frame);
    EXPECT_EQ(ScreenStreamEncoder::Failure::encoderUnavailable(-12902).code, -12902);
}

TEST(RemoteControlServer, AnswersButNeverStarts) {
    boost::asio::io_context io;
    ManualClock clock;
    auto arm = std::make_shared<WorkspaceArm>(clock);
    RemoteControlServer server(nullptr, arm);
    EXPECT_EQ(server.status(), RemoteControlStatus{});
    EXPECT_FALSE(server.port());
    testsupport::runAwaitable(io, server.stop());
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            testsupport::runAwaitable(io, server.start());
            ADD_FAILURE() << "started";
        } catch (const RemoteControlServer::Failure& failure) {
            EXPECT_EQ(failure.kind, RemoteControlServer::Failure::Kind::listenerFailed);
            EXPECT_EQ(failure.text, "not available on this platform");
        }
    }
    testsupport::runAwaitable(io, server.stop());
    EXPECT_FALSE(server.port());

    arm->set(true);
    RemoteControlStatus armed;
    armed.armed = true;
    EXPECT_EQ(server.status(), armed);
    EXPECT_EQ(
        ProtocolJSON::encode(server.status()),
        R"({"accessibility":false,"armed":true,"displays":[],"frontmost":"","screenCapture":false,"secureInput":false,"streaming":false})");
    clock.advance(WorkspaceArm::window);
    EXPECT_FALSE(server.status().armed);
    EXPECT_EQ(RemoteControlServer::Failure::noPortAssigned().kind, RemoteControlServer::Failure::Kind::noPortAssigned);
    roundTrip<RemoteControlStatus>(
        R"({"accessibility":true,"screenCapture":true,"secureInput":false,"armed":false,"streaming":true,"frontmost":"Finder","displays":[{"id":1,"x":0,"y":0,"width":10,"height":20}]})",
        R"({"accessibility":true,"armed":false,"displays":[{"height":20,"id":1,"width":10,"x":0,"y":0}],"frontmost":"Finder","screenCapture":true,"secureInput":false,"streaming":true})");
}

}  // namespace
}  // namespace wendro
