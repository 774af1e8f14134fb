// Linked into the programs and tests of a checked build only. Their
// sanitizers write every report into the build's report directory and stop
// at the first one, however the program was started: a super-server, socket
// activation or a mail transfer agent hands it an environment of its own.
// Options in the environment still come on top of these.
#ifndef QUERN_SANITIZER_REPORTS
#error "QUERN_SANITIZER_REPORTS must name the report directory"
#endif

// One place for all: a runtime may read its neighbours' options too.
#define QUERN_REPORTS "log_path=" QUERN_SANITIZER_REPORTS "/report"

extern "C" {

[[gnu::used, gnu::visibility("default")]] const char* __asan_default_options()
{
    return QUERN_REPORTS ":halt_on_error=1:detect_leaks=1:strict_string_checks=1";
}

[[gnu::used, gnu::visibility("default")]] const char* __ubsan_default_options()
{
    return QUERN_REPORTS ":halt_on_error=1:print_stacktrace=1";
}

[[gnu::used, gnu::visibility("default")]] const char* __tsan_default_options()
{
    return QUERN_REPORTS ":halt_on_error=1:second_deadlock_stack=1";
}

} // extern "C"
