// Leak-check defaults of test programs that make Qt GUI applications and
// OpenGL contexts in the test process: Qt's platform plugin, its per-thread
// OpenGL state and the drivers keep some allocations until the process ends.
// The full unwinder lets the suppressions see past Qt's frames.

extern "C" const char* __lsan_default_options() {
    return "fast_unwind_on_malloc=0:print_suppressions=0";
}

extern "C" const char* __lsan_default_suppressions() {
    return "leak:QGuiApplicationPrivate::createPlatformIntegration\n"
           "leak:QOpenGLContextPrivate::setCurrentContext\n"
           "leak:libqoffscreen.so\n"
           "leak:libqxcb.so\n"
           "leak:libxcb\n"
           "leak:libGLX_mesa.so\n"
           "leak:libgallium\n"
           "leak:swrast_dri.so\n"
           "leak:libLLVM\n"
           "leak:libfontconfig.so\n"
           "leak:libdbus-1.so\n";
}
