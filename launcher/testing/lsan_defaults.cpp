// Leak-check defaults of the launcher's unit tests, which make Qt applications
// in the test process: Qt's platform plugin keeps some allocations until the
// process ends.  The full unwinder lets the suppressions see past Qt's frames.

extern "C" const char* __lsan_default_options()
{
    return "fast_unwind_on_malloc=0:print_suppressions=0";
}

extern "C" const char* __lsan_default_suppressions()
{
    return "leak:QGuiApplicationPrivate::createPlatformIntegration\n"
           "leak:libqoffscreen.so\n"
           "leak:libqxcb.so\n"
           "leak:libGLX_mesa.so\n"
           "leak:libLLVM\n"
           "leak:libfontconfig.so\n";
}
