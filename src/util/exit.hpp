#pragma once
// The process's quick end: no static destructor runs, so threads that still use the
// drivers' state (the bus, the database clients) are not pulled from under.

namespace wren::process {

// The status of a process that leaked: LeakSanitizer's own.
inline constexpr int kLeakStatus = 23;

// Ends the process with `status` at once. In a build under AddressSanitizer it first looks
// for leaks (the quick end skips the sanitizer's own look at exit); a leak is reported on
// standard error and ends the process with kLeakStatus instead.
[[noreturn]] void ExitNow(int status);

}  // namespace wren::process
