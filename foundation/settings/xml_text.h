#pragma once
// Texts for XML files. Names come from disks and archives as bytes: they may
// not be UTF-8 (a Latin-1 member name) and may hold control characters, which
// no XML file can carry. Every text written into an XML file goes through
// toXmlText, so every file stays well-formed, escapes look as they do in the
// log, and no two names are written alike.
#include <string>
#include <string_view>

namespace kavrin {

// Valid UTF-8 without a character XML forbids (controls other than tab, line
// feed and carriage return; U+FFFE, U+FFFF).
bool isXmlText(std::string_view text);

// Whether toXmlText writes the text as it stands: XML text in which no
// backslash comes before another backslash or an "x".
bool isPlainXmlText(std::string_view text);

// The text unchanged when isPlainXmlText holds, so nearly every text reads
// the same to other programs. Otherwise each byte that is not part of valid
// UTF-8 and each byte of a forbidden character becomes "\xNN" (two
// upper-case hex digits), and a backslash that would read as the start of
// such an escape (before "x", before another backslash, before an escaped
// byte) becomes "\\", as the log writes it: "caf\xE9.bin" is the Latin-1
// name, "caf\\xE9.bin" the name holding those very characters.
std::string toXmlText(std::string_view text);

// Undoes toXmlText: each "\\" becomes a backslash and each "\xNN" (two hex
// digits, either case) its byte; any other backslash stays as it is. Also
// reads files of earlier versions, which wrote a backslash before "x" as
// "\x5C".
std::string fromXmlText(std::string_view text);

}  // namespace kavrin
