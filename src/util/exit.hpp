#pragma once
// The process's quick end: no static destructor runs, so threads that still use the
// drivers' state (the bus, the database clients) are not pulled from under.

namespace wren::process {

// Ends the process with `status` at once. In a build under AddressSanitizer it first looks
// for leaks (the quick end skips the sanitizer's own look at exit), and a leak ends the
// process with LeakSanitizer's report and its exit code instead (23 unless LSAN_OPTIONS
// says otherwise).
[[noreturn]] void ExitNow(int status);

}  // namespace wren::process
