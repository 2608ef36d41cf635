#pragma once
// A fix that can't make a change says so twice: an error line where it
// failed, and a failed change counted for it, so that the run ends with
// "N of the fix's changes failed" and exit code 7. The harnesses that run
// fixes check both on every fix: error lines while the fix changed files
// only with failed changes, failed changes only with error lines.
#include <string>
#include <vector>

#include "foundation/run/run_outcome.h"
#include "support/capture_sink.h"

namespace kavrin::test {

// Log lines as "level: text" (see logLines) of captured records.
std::vector<std::string> levelLines(const std::vector<CapturedRecord>& records);

// The error lines logged between "fix process start" and "fix process end"
// (the log's end when the run stopped between them); none without a fix.
std::vector<std::string> fixErrorLines(const std::vector<std::string>& lines);

// A run of the console program: exit code 0 with no error line of its fix,
// 7 with at least one. Other codes (a stop, an unwritten result) are not
// about the fix's changes.
void expectFixErrorsCounted(const std::vector<std::string>& lines, int code);

// A run of the engine, by its outcome, as the console program's code.
void expectFixErrorsCounted(const std::vector<CapturedRecord>& records, RunOutcome outcome);

// The fix actions alone: the records they logged and the failed changes
// they counted.
void expectFixActionErrorsCounted(const std::vector<CapturedRecord>& records, std::size_t failedChanges);

}  // namespace kavrin::test
