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

}  // namespace kavrin
