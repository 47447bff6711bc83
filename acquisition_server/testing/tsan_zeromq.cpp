// ThreadSanitizer sees only instrumented code: libzmq, as Debian builds it, is
// not, so the lock-free queues through which its threads hand messages over
// are invisible to it, and it takes the hand-over of a message (and the free
// of its memory on the receiving thread) for a race.  These reports are
// dropped; races in our own code, whose stacks hold no libzmq frame, are not.
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libzmq.so\n"
           "race:libzmq.so\n";
}
