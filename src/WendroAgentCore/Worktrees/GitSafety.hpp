#pragma once

// How the host runs git in a folder it did not make: never a program the repository names. In
// front of every command: no fsmonitor program, no external diff, no pager, no transport; and
// from what the configuration names, every filter (clean, smudge, process) and merge driver
// switched off. The workspace's marks and the worktrees both run git this way.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wendro {

struct GitSafety {
    using Arguments = std::vector<std::string>;

    struct Drivers {
        std::vector<std::string> filters;   // filter.<name>.*
        std::vector<std::string> required;  // of those, the ones set filter.<name>.required=true
        std::vector<std::string> merges;    // merge.<name>.*
        bool operator==(const Drivers&) const = default;
    };

    static const Arguments& commonOptions();
    // "config", "-z", "--get-regexp" for the filter and merge driver keys; exit status 1 means none.
    static const Arguments& driverQuery();
    // The drivers of that query's output; none when one of them cannot be switched off safely:
    // a name git could read as more than a name, or more than 32 names of one kind.
    static std::optional<Drivers> drivers(std::string_view configOutput);
    // The "-c" arguments that switch them off. A merge driver is replaced by `false`, so a file
    // both sides changed is a conflict rather than a silently kept side.
    static Arguments overrides(const Drivers& drivers);
    // The filter names that `filter=<name>` lines of gitattributes text set.
    static std::vector<std::string> filtersSetBy(std::string_view attributes);
};

}  // namespace wendro
