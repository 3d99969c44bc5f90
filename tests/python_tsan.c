/* The Python interpreter with ThreadSanitizer's runtime in its executable, for
 * running the Python tests against a module built with -fsanitize=thread
 * (scripts/tsan). The sanitizer's runtime cannot be preloaded into an
 * interpreter built without it; linked into this executable, it serves the
 * module's instrumented code, while the interpreter itself stays unchecked. */
#include <Python.h>

int main(int argc, char** argv) { return Py_BytesMain(argc, argv); }
