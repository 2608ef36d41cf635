#pragma once
// Texts for XML files. Names come from disks and archives as bytes: they may
// not be UTF-8 (a Latin-1 member name) and may hold control characters, which
// no XML file can carry. Every text written into an XML file goes through
// toXmlText, so every file stays well-formed and escapes look alike.
#include <string>
#include <string_view>

namespace kavrin {

// Valid UTF-8 without a character XML forbids (controls other than tab, line
// feed and carriage return; U+FFFE, U+FFFF).
bool isXmlText(std::string_view text);

// The text unchanged when isXmlText holds, so good texts read back as they
// were. Otherwise each byte that is not part of valid UTF-8 and each byte of
// a forbidden character becomes "\xNN" (two upper-case hex digits), and each
// backslash followed by "x" becomes "\x5C", so an escaped text reads back
// byte for byte: "caf\xE9.bin", "a.bin\x00.txt".
std::string toXmlText(std::string_view text);

// Undoes toXmlText for texts read back from the project's own files: each
// "\xNN" (two hex digits, either case) becomes its byte, and the decoded
// text is answered only when it is not XML text, which is exactly when
// toXmlText escaped it; any other text comes back unchanged, so a good name
// holding a literal "\x41" stays as it is. One text is ambiguous: a name
// that really holds backslash-x-hex sequences which decode to something that
// is not XML text (a datfile naming a rom "caf\xE9.bin" in those very
// characters) reads as the decoded bytes.
std::string fromXmlText(std::string_view text);

}  // namespace kavrin
