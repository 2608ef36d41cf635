// The fault library is preloaded ahead of the sanitizer's runtime, which
// then must not insist on coming first. Read by the runtime at start; unused
// in builds without it.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
    return "verify_asan_link_order=0";
}
