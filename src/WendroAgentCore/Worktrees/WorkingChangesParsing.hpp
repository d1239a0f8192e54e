#pragma once

// git's "-z" output of the change review turned into the changed files the phone shows, the
// untracked files rendered as all-added diffs, and the cut of patches to the document's limits.
// Plain functions that never fail: malformed records are skipped, invalid UTF-8 is replaced.

#include "WendroProtocol/WorkingChanges.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wendro::WorkingChangesParsing {

inline constexpr std::size_t maxUntrackedBytes = 1000000;
inline constexpr std::size_t binaryScanBytes = 8000;
inline constexpr std::size_t maxFilterNames = 32;

// The NUL-separated records, empty ones dropped.
std::vector<std::string> splitNulRecords(std::string_view bytes);

// For the output of `git config -z --get-regexp ^filter\.`: the arguments that switch every
// configured filter off, or nothing when they cannot be switched off safely (more than 32
// filters, or a name with "=").
std::optional<std::vector<std::string>> filterOverrides(std::string_view bytes);
std::vector<std::string> filterOverrideArguments(std::string_view name);
// The driver names a configuration's keys give in `section` ("filter." or "merge."): for
// section.<name>.<variable>, everything up to the last period; each once, in the order seen.
std::vector<std::string> driverNames(std::string_view bytes, std::string_view section);

// Joins `diff --numstat -z` with `diff --name-status -z`: one file per name-status entry.
std::vector<ChangedFile> parseChangedFiles(std::string_view numstat, std::string_view nameStatus);

// Sets each file's patch from a unified diff (hunks only, without the headers).
void attachPatches(std::string_view diff, std::vector<ChangedFile>& files);

// An untracked file at `path` below `directory` as an added file.
ChangedFile renderUntracked(const std::string& path, const std::string& directory);

// Cuts patches to 200,000 bytes each (at a line end) and drops those beyond 4,000,000 in all.
std::vector<ChangedFile> applyPatchBudget(std::vector<ChangedFile> files);

}  // namespace wendro::WorkingChangesParsing
