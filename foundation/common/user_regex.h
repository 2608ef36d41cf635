#pragma once
// Regular expressions typed by users (machine filters, unneeded masks).
// Matched by PCRE2 with bounds on work and depth: a name of any length or an
// expression that backtracks without end yields an error for that name,
// never a stack overflow or a hang. The syntax is the ECMAScript-like one
// users know (PCRE2 with JavaScript escapes, "$" at the very end only);
// names are matched byte by byte, so names that are not UTF-8 still match.
#include <memory>
#include <string>
#include <string_view>

namespace kavrin {

class UserRegex {
public:
    // An expression that matches nothing until compiled.
    UserRegex() = default;
    // Compiles at once; see valid() and errorText().
    explicit UserRegex(std::string_view expression) { compile(expression); }

    // False, with errorText() saying why, for an expression that does not
    // compile; the former expression is then gone too.
    bool compile(std::string_view expression);
    bool valid() const { return code_ != nullptr; }
    // Why the last compile failed (empty after a success).
    const std::string& errorText() const { return error_; }
    const std::string& expression() const { return expression_; }

    // True when the expression matches the whole text. False when it does
    // not, or when the engine gives up (a work or depth limit, no memory):
    // then `failure` (when given) holds the reason, and is empty otherwise.
    bool fullMatch(std::string_view text, std::string* failure = nullptr) const;

private:
    struct Code;
    // Compiled code is only read while matching, so copies share it across threads.
    std::shared_ptr<const Code> code_;
    std::string expression_;
    std::string error_;
};

}  // namespace kavrin
