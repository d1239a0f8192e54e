#pragma once

#include <string>

namespace wendro {

// The page a phone app's web view loads to watch and drive a computer's screen. It talks only
// to the origin that served it and seals every request under the remote-control key that the
// app injects as window.__wendro before the page loads. The Linux host serves no screen, so
// nothing here serves the page; it stays beside the protocol's other data.
struct RemoteControlPage {
    // A complete UTF-8 HTML document, with the host's remote-control markers built in.
    static const std::string& html();
};

}  // namespace wendro
