#pragma once
// Texts as Unicode text: canonical equivalence, order by the scalar values of the NFC form, and
// lengths in user-perceived characters (extended grapheme clusters), all through ICU. Every
// function has an ASCII fast path, since identifiers and timestamps are ASCII in practice.
// Ill-formed UTF-8 is read as U+FFFD.

#include <compare>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace wendro::UnicodeText {

// The NFC form.
std::string normalized(std::string_view text);

// Canonically equivalent ("é" precomposed equals "e" + U+0301).
bool equals(std::string_view a, std::string_view b);

// Lexicographic by Unicode scalar values of the NFC forms (for ASCII: byte order).
std::strong_ordering compare(std::string_view a, std::string_view b);

// Lower case by Unicode's default (locale-independent) mapping.
std::string lowercased(std::string_view text);

// "A" to "Z" lowered, every other byte kept: for the ASCII words of formats and protocols
// (schemes, header names, extensions, content types), whatever else the text holds.
std::string asciiLowercased(std::string_view text);

// The order of names in a list as people expect it: the current locale's, case and width
// ignored, digit runs by value ("agent 9" before "Agent 10"). Zero for names that differ only in
// case or width.
int compareLocalized(std::string_view a, std::string_view b);

// The number of user-perceived characters: a base with its combining marks is one, CR LF is one.
std::size_t characterCount(std::string_view text);

// The first `count` characters of the text (all of it when it has fewer).
std::string_view characterPrefix(std::string_view text, std::size_t count);

// Trimming. `trimmed` is the rule everywhere a text is "trimmed of white space and line breaks".
// The two variants exist only where the text's own format says which blanks surround it.

// Without the white-space and line-break characters at both ends: tab, U+000A to U+000D, U+0085,
// and the categories Zs, Zl and Zp.
std::string_view trimmed(std::string_view text);

// Without tabs and space separators (category Zs) at both ends; line breaks stay. The relay's
// version texts are trimmed so: a line break there makes the version unreadable, not blank.
std::string_view trimmedOfSpaces(std::string_view text);

// Without ASCII spaces and tabs at both ends: the blanks of HTTP header values, git's "gitdir:"
// lines, data-URL headers and help-text columns. Any other character, a non-ASCII space or a
// carriage return included, belongs to the value there (a path may end in U+00A0).
std::string_view trimmedOfSpacesAndTabs(std::string_view text);

// Every run of those characters replaced by one space, none at the ends.
std::string collapsedWhiteSpace(std::string_view text);

// The columns a terminal gives the text: two for wide and full-width characters (CJK), none for
// combining marks and format characters, one for everything else (East Asian ambiguous ones
// too, as terminals outside CJK locales draw them).
std::size_t terminalColumns(std::string_view text);

// The text cut into lines of at most `columns` terminal columns: between words, or between two
// characters of which one is wide (CJK text breaks anywhere), or inside a word too long for a
// line. A blank at a break is dropped.
std::vector<std::string> wrapToColumns(std::string_view text, std::size_t columns);

// For a terminal: every C0 control, DEL and C1 control (and every byte of ill-formed UTF-8)
// replaced by U+FFFD, so that outside text cannot move the cursor, recolour or retitle it.
std::string printable(std::string_view text);

}  // namespace wendro::UnicodeText
