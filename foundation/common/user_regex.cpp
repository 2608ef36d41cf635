#include "foundation/common/user_regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <fmt/format.h>

namespace kavrin {

namespace {

// Bounds of one match: backtracking steps, nested backtracking frames, and
// the heap the interpreter may use for them (KiB). Far above what a sane
// expression needs on a 65,535-byte name, far below a hang.
constexpr std::uint32_t matchLimit = 10'000'000;
constexpr std::uint32_t depthLimit = 250'000;
constexpr std::uint32_t heapLimitKiB = 128 * 1024;
constexpr std::size_t jitStackStart = 32 * 1024;
constexpr std::size_t jitStackMax = 4 * 1024 * 1024;

std::string pcre2Message(int code) {
    PCRE2_UCHAR buffer[256];
    if (pcre2_get_error_message(code, buffer, sizeof buffer) < 0) return fmt::format("PCRE2 error {}", code);
    return reinterpret_cast<const char*>(buffer);
}

// What one thread needs to match: the limits, a JIT stack of its own and the
// match data. Made on first use, freed when the thread ends.
struct MatchResources {
    pcre2_match_context* context = nullptr;
    pcre2_jit_stack* jitStack = nullptr;
    pcre2_match_data* data = nullptr;

    MatchResources() {
        context = pcre2_match_context_create(nullptr);
        data = pcre2_match_data_create(1, nullptr);
        if (!context) return;
        pcre2_set_match_limit(context, matchLimit);
        pcre2_set_depth_limit(context, depthLimit);
        pcre2_set_heap_limit(context, heapLimitKiB);
        jitStack = pcre2_jit_stack_create(jitStackStart, jitStackMax, nullptr);
        if (jitStack) pcre2_jit_stack_assign(context, nullptr, jitStack);
    }
    ~MatchResources() {
        pcre2_match_data_free(data);
        pcre2_jit_stack_free(jitStack);
        pcre2_match_context_free(context);
    }
    MatchResources(const MatchResources&) = delete;
    MatchResources& operator=(const MatchResources&) = delete;
};

}  // namespace

struct UserRegex::Code {
    pcre2_code* code = nullptr;
    ~Code() { pcre2_code_free(code); }
};

bool UserRegex::compile(std::string_view expression) {
    code_.reset();
    expression_ = std::string(expression);
    error_.clear();

    pcre2_compile_context* context = pcre2_compile_context_create(nullptr);
    if (!context) {
        error_ = "no memory";
        return false;
    }
    // "." stops at CR and LF alike, as in ECMAScript.
    pcre2_set_newline(context, PCRE2_NEWLINE_ANYCRLF);
    // Whole-name matches: anchored at both ends when compiled, which keeps
    // the JIT usable (anchoring options given to a match would not).
    std::uint32_t options = PCRE2_ANCHORED | PCRE2_ENDANCHORED | PCRE2_ALT_BSUX | PCRE2_MATCH_UNSET_BACKREF |
                            PCRE2_DOLLAR_ENDONLY | PCRE2_ALLOW_EMPTY_CLASS;
    int errorCode = 0;
    PCRE2_SIZE errorOffset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expression.data()), expression.size(), options,
                                     &errorCode, &errorOffset, context);
    pcre2_compile_context_free(context);
    if (!code) {
        error_ = fmt::format("{} at offset {}", pcre2Message(errorCode), errorOffset);
        return false;
    }
    // Without JIT (not built, or no executable memory) the interpreter runs,
    // bounded the same way and on the heap.
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
    auto compiled = std::make_shared<Code>();
    compiled->code = code;
    code_ = std::move(compiled);
    return true;
}

bool UserRegex::fullMatch(std::string_view text, std::string* failure) const {
    if (failure) failure->clear();
    if (!code_) return false;
    thread_local MatchResources resources;
    if (!resources.context || !resources.data) {
        if (failure) *failure = "no memory";
        return false;
    }
    int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, resources.data,
                         resources.context);
    if (rc >= 0) return true;
    if (rc != PCRE2_ERROR_NOMATCH && failure) *failure = pcre2Message(rc);
    return false;
}

}  // namespace kavrin
